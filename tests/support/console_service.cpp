/*
 * Runs OrvikRemoteService in console mode for the tests, in an environment of its own: ProgramData
 * and ProgramFiles point into a temporary folder, the signaling URL is the test's, and a few
 * variables are cleared. start launches "run-console" and waits until the pipe client gets a JSON
 * reply to get_status. ask sends one request through orvik-pipe-client with the same environment.
 * wait_log polls service.log in the data folder, and stop terminates the service and times its
 * exit. Free helpers build signaling scripts, provision an identity, and write trust settings and
 * a utmp file.
 */
#include "support/console_service.hpp"

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/path.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "service/trust_store.hpp"

namespace orvik::test {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Strips only trailing CR and LF, for example "abc\r\n" becomes "abc".
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Each search resumes past the previous match, so matches never overlap: "aa" occurs once in
    // "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

Json registering_scripts() {
    // A single script: wait for register, send challenge c1, wait for auth_response, then report
    // registered.
    const Json script = Json::array({Json{{"wait_for", {{"type", "register"}}}}, Json{{"challenge", {{"id", "c1"}}}},
                                     Json{{"wait_for", {{"type", "auth_response"}}}}, Json{{"registered", true}}});
    return Json{{"scripts", Json::array({script})}};
}

// A single script that only closes the connection with code 1011.
Json refusing_scripts() { return Json{{"scripts", Json::array({Json::array({Json{{"close", 1011}}})})}}; }

std::string provision(const std::string& folder, const EnvChanges& env) {
    ChildProcess tool(program_path("orvik-provision-identity"),
                      {"--data-dir", folder, "--device-id", "dev-under-test", "--display-id", "500 600 700"}, env);
    const auto code = tool.wait_for(60s);
    // A nonzero exit or a timeout is a test failure, but the trimmed output is still returned.
    EXPECT_EQ(code, 0) << tool.stderr_text();
    return trimmed(tool.stdout_text());
}

void write_trust(const std::string& folder, bool enabled, const std::string& trusted_key) {
    service::UnattendedConfig config;
    config.enabled = enabled;
    service::TrustedDevice device;
    device.public_key_b64 = trusted_key;
    device.device_id = "peer-dev";
    device.display_id = "987 654 321";
    device.screen_view = true;
    device.screen_control = true;
    config.devices.push_back(device);
    // ASSERT in a void function returns early; the caller must check for fatal failure itself.
    ASSERT_TRUE(service::save_trust_config(join_path(folder, "unattended_trust.json"), config).has_value());
}

std::optional<std::string> utmp_with_session(const TempDir& dir, int pid) {
    const auto utmpdump = platform::find_program("utmpdump");
    // Only where utmpdump exists and the separator is '/'. Elsewhere it returns nullopt.
    if (!utmpdump || platform::PATH_SEPARATOR != '/') return std::nullopt;
    const std::string text_path = dir.file("utmp.txt");
    const std::string bin_path = dir.file("utmp");
    char id[16];
    // The pid is padded to five digits, for example 42 becomes "00042".
    std::snprintf(id, sizeof id, "%05d", pid);  // utmpdump reads the field at its fixed width
    write_text(text_path, "[7] [" + std::string(id) +
                              "] [ts/1] [orvik-test-user] [pts/7       ] [                    ] "
                              "[0.0.0.0        ] [2024-01-01T00:00:00,000000+00:00]\n");
    // utmpdump and both files are passed as $0, $1 and $2, so paths with spaces stay whole through
    // the redirections.
    ChildProcess dump("/bin/sh", {"-c", "\"$0\" -r < \"$1\" > \"$2\"", *utmpdump, text_path, bin_path});
    const auto code = dump.wait_for(30s);
    EXPECT_EQ(code, 0) << dump.stderr_text();
    if (code != 0) return std::nullopt;
    return bin_path;
}

ConsoleService::ConsoleService(const std::string& url, EnvChanges extra) {
    env_ = {{"ProgramData", base_.file("data")},
            {"ProgramFiles", base_.file("files")},
            {"ORVIK_SIGNALING_URL", url},
            {"ORVIK_ENV", std::nullopt},
            {"ORVIK_ALLOW_LOCAL_SIGNALING", std::nullopt},
            {"RUST_LOG", std::nullopt}};
    // Extra changes come after the defaults, so they are applied after them.
    for (auto& e : extra) env_.push_back(std::move(e));
    // The data folder is created before start.
    std::filesystem::create_directories(fs_path(data_folder()));
}

ConsoleService::~ConsoleService() {
    if (service_) service_->kill();
}

std::string ConsoleService::data_folder() const { return join_path(base_.file("data"), "Orvik Remote"); }

void ConsoleService::install_fake_session_host() const {
    const std::string installed = join_path(base_.file("files"), "Orvik Remote", "OrvikSessionHost.exe");
    std::filesystem::create_directories(fs_path(parent_path(installed)));
    std::filesystem::copy_file(fs_path(program_path("fake_session_host")), fs_path(installed),
                               std::filesystem::copy_options::overwrite_existing);
}

std::string ConsoleService::log() const { return read_text(join_path(data_folder(), "service.log")); }

// True once the line occurs at least n times, checked every 20 ms until the deadline.
bool ConsoleService::wait_log(const std::string& line, std::size_t n, std::chrono::milliseconds deadline) const {
    return wait_until([&] { return occurrences(log(), line) >= n; }, deadline, 20ms);
}

void ConsoleService::start() {
    service_ = std::make_unique<ChildProcess>(program_path("OrvikRemoteService"), std::vector<std::string>{"run-console"},
                                              env_);
    ASSERT_TRUE(service_->started()) << service_->start_error();
    // The service counts as ready once a reply begins with "{".
    ASSERT_TRUE(wait_until([&] { return ask(R"({"type":"get_status","request_id":"s"})").rfind("{", 0) == 0; }, 60s, 50ms))
        << service_->stderr_text();
}

// The result of the wait is ignored; only the trimmed output is returned.
std::string ConsoleService::ask(const std::string& request) const {
    ChildProcess p(program_path("orvik-pipe-client"), {"--timeout", "5000", request}, env_);
    (void)p.wait_for(60s);
    return trimmed(p.stdout_text());
}

// Returns the milliseconds from terminate to exit and expects exit code 0. It needs start to have
// run, since service_ is used without a check.
long long ConsoleService::stop() {
    const auto start = Clock::now();
    service_->terminate();
    const auto code = service_->wait_for(30s);
    const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(code, 0) << service_->stderr_text();
    return took;
}

}  // namespace orvik::test
