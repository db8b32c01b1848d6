// The service's pipe end to end: OrvikRemoteService in console mode with a temporary data folder,
// spoken to only through the pipe client (over the named pipe on Windows, the socket stand-in on
// Linux). The stop while a client holds the pipe is a row of service_stop_test.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "service/ipc/server.hpp"
#include "support/test_support.hpp"

using namespace orvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Reply {
    int code = -1;
    std::string out;
    std::string err;
};

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

const std::string DEFAULT_STATUS =
    R"({"type":"status","request_id":"s","status":{"service_running":true,"unattended_enabled":false,)"
    R"("trust_count":0,"trust_generation":1,"active_sessions":0,"helper_running":false,"presence_owner":"none",)"
    R"("sas_available":false,"secure_desktop_available":false,"service_version":"0.1.0"}})";

const std::string DEVICE =
    R"({"public_key_b64":"AAAA","device_id":"d1","display_id":"123 456","label":"Office","screen_view":true,)"
    R"("screen_control":true,"clipboard":false,"created_unix":1700000000})";
const std::string DEVICE_LISTED =
    R"({"public_key_b64":"AAAA","device_id":"d1","display_id":"123 456","label":"Office","screen_view":true,)"
    R"("screen_control":true,"clipboard":false,"file_send":false,"file_receive":false,"created_unix":1700000000})";

// The service in console mode on a data folder of its own.
class PipeService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        base_ = new test::TempDir();
        service_ = new test::ChildProcess(test::program_path("OrvikRemoteService"), {"run-console"}, env());
        ASSERT_TRUE(service_->started()) << service_->start_error();
        // Ready once it answers.
        ASSERT_TRUE(test::wait_until([] { return ask(R"({"type":"get_status","request_id":"s"})").code == 0; }, 60s,
                                     50ms));
    }
    static void TearDownTestSuite() {
        delete service_;
        delete base_;
    }

    static test::EnvChanges env() {
        return {{"ProgramData", base_->path()}, {"ProgramFiles", base_->path()}, {"RUST_LOG", "debug"}};
    }
    static std::string data_folder() { return test::path_text(test::fs_path(base_->path()) / "Orvik Remote"); }

    // Runs the pipe client with these arguments.
    static Reply client(const std::vector<std::string>& args) {
        test::ChildProcess p(test::program_path("orvik-pipe-client"), args, env());
        auto code = p.wait_for(60s);
        return {code.value_or(-1), trimmed(p.stdout_text()), p.stderr_text()};
    }
    static Reply ask(const std::string& request) { return client({"--timeout", "5000", request}); }
    static Reply send_file(const std::string& name, const std::string& bytes) {
        const std::string path = base_->file(name);
        test::write_text(path, bytes);
        return client({"--timeout", "10000", "--frame-file", path});
    }

    static test::TempDir* base_;
    static test::ChildProcess* service_;
};

test::TempDir* PipeService::base_ = nullptr;
test::ChildProcess* PipeService::service_ = nullptr;

}  // namespace

TEST_F(PipeService, HelloAndStatus) {
    auto hello = ask(R"({"type":"hello","version":1,"client_kind":"interactive_app"})");
    EXPECT_EQ(hello.code, 0) << hello.err;
    EXPECT_EQ(hello.out, R"({"type":"hello_ok","version":1,"service_build":"0.1.0"})");
    auto old = ask(R"({"type":"hello","version":2,"client_kind":"interactive_app"})");
    EXPECT_EQ(old.out, R"({"type":"error","request_id":"","code":"version","message":"unsupported ipc version 2"})");
}

TEST_F(PipeService, UnattendedSwitchAndTrustedDevices) {
    const std::string trust_file = data_folder() + "/unattended_trust.json";
    // A fresh data folder: the defaults.
    EXPECT_EQ(ask(R"({"type":"get_status","request_id":"s"})").out, DEFAULT_STATUS);
    EXPECT_FALSE(std::filesystem::exists(test::fs_path(trust_file)));

    EXPECT_EQ(ask(R"({"type":"set_unattended","request_id":"1","enabled":false})").out,
              R"({"type":"ok","request_id":"1"})");
    EXPECT_EQ(ask(R"({"type":"set_unattended","request_id":"2","enabled":true})").out,
              R"({"type":"ok","request_id":"2"})");
    EXPECT_EQ(ask(R"({"type":"add_trusted","request_id":"3","device":)" + DEVICE + "}").out,
              R"({"type":"ok","request_id":"3"})");
    EXPECT_EQ(ask(R"({"type":"list_trusted","request_id":"4"})").out,
              R"({"type":"trusted_list","request_id":"4","devices":[)" + DEVICE_LISTED + "]}");
    EXPECT_EQ(ask(R"({"type":"get_status","request_id":"5"})").out,
              R"({"type":"status","request_id":"5","status":{"service_running":true,"unattended_enabled":true,)"
              R"("trust_count":1,"trust_generation":3,"active_sessions":0,"helper_running":false,)"
              R"("presence_owner":"service","sas_available":false,"secure_desktop_available":false,)"
              R"("service_version":"0.1.0"}})");
    EXPECT_EQ(ask(R"({"type":"remove_trusted","request_id":"6","public_key_b64":"BBBB"})").out,
              R"({"type":"error","request_id":"6","code":"trust","message":"not found"})");
    EXPECT_EQ(ask(R"({"type":"remove_trusted","request_id":"7","public_key_b64":"AAAA"})").out,
              R"({"type":"ok","request_id":"7"})");
    EXPECT_EQ(ask(R"({"type":"list_trusted","request_id":"8"})").out,
              R"({"type":"trusted_list","request_id":"8","devices":[]})");
    // Switched back off for the other tests of this service.
    EXPECT_EQ(ask(R"({"type":"set_unattended","request_id":"9","enabled":false})").out,
              R"({"type":"ok","request_id":"9"})");

    // The file was written where the service keeps it, and each change was logged.
    const std::string file = test::read_text(trust_file);
    EXPECT_NE(file.find("\"trust_generation\": 5"), std::string::npos) << file;
    const std::string log = test::read_text(data_folder() + "/service.log");
    for (const char* line : {" INFO unattended toggled enabled=false\n", " INFO unattended toggled enabled=true\n",
                             " INFO trusted device added\n", " INFO trusted device removed\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

TEST_F(PipeService, MalformedAndUnansweredMessages) {
    const std::string status = R"({"type":"get_status","request_id":"s"})";
    auto bad_magic = send_file("bad_magic", "XIPC" + test::ipc_frame_with_length(status, status.size()).substr(4));
    EXPECT_EQ(bad_magic.code, 0) << bad_magic.err;
    EXPECT_EQ(bad_magic.out, R"({"type":"error","request_id":"","code":"malformed","message":"bad ipc magic"})");

    auto bad_json = send_file("bad_json", test::ipc_frame_with_length("{\"type\":\"get_status\",}", 22));
    EXPECT_EQ(bad_json.code, 0) << bad_json.err;
    EXPECT_EQ(bad_json.out,
              R"({"type":"error","request_id":"","code":"malformed","message":"trailing comma at line 1 column 22"})");

    // Nine bytes, and 65547 bytes (one more than the largest frame): no reply at all.
    auto nine = send_file("nine", std::string("OIPC\x01\x00\x00\x00\x00", 9));
    EXPECT_EQ(nine.code, 3) << nine.out << nine.err;
    EXPECT_EQ(nine.out, "");
    const std::string largest = status + std::string(65536 - status.size(), ' ');
    auto too_long = send_file("too_long", test::ipc_frame_with_length(largest, 65536) + "x");
    EXPECT_EQ(too_long.code, 3) << too_long.out << too_long.err;
    auto just_fits = send_file("just_fits", test::ipc_frame_with_length(largest, 65536));
    EXPECT_TRUE(just_fits.out.starts_with(R"({"type":"status","request_id":"s","status":{)")) << just_fits.out;

    // The refusals are logged at DEBUG.
    const std::string log = test::read_text(data_folder() + "/service.log");
    EXPECT_NE(log.find(" DEBUG ipc reject malformed error=bad ipc magic\n"), std::string::npos) << log;
}

TEST_F(PipeService, SilentClientIsDroppedAfterFiveSecondsAndTheNextServed) {
    const auto start = Clock::now();
    test::ChildProcess silent(test::program_path("orvik-pipe-client"), {"--timeout", "20000", "--hold"}, env());
    ASSERT_TRUE(test::wait_until([&] { return silent.stdout_text().starts_with("connected"); }, 20s));
    // While it holds the pipe, another client asks; it is served once the silent one is gone.
    auto second = client({"--timeout", "20000", R"({"type":"hello","version":1,"client_kind":"session_host"})"});
    const auto second_done = Clock::now() - start;
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out, R"({"type":"hello_ok","version":1,"service_build":"0.1.0"})");

    auto code = silent.wait_for(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << silent.stderr_text();
    const std::string held = trimmed(silent.stdout_text());
    const auto at = held.find("disconnected after ");
    ASSERT_NE(at, std::string::npos) << held;
    const long ms = std::stol(held.substr(at + std::string("disconnected after ").size()));
    std::printf("the silent client was held %ld ms; the second client was answered %lld ms after the first started\n",
                ms, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(second_done).count()));
    // The service's limit for a request, and the time to notice it and let the client go, which
    // takes a few milliseconds on Linux and under Wine.
    const long limit = static_cast<long>(service::ipc::REQUEST_WAIT_LIMIT.count());
    EXPECT_GE(ms, limit - 100) << held;
    EXPECT_LT(ms, limit + 3000) << held;
    // The second client had to wait for the silent one to be dropped, and not much longer: its own
    // program's start and exchange after that, about a tenth of a second under Wine.
    EXPECT_GE(second_done, std::chrono::milliseconds(ms - 500));
    EXPECT_LT(second_done, std::chrono::milliseconds(ms + 5000));
}

#ifndef _WIN32
// On Linux the pipe is a socket file in the data folder, and a socket's address holds only 107
// bytes of path, far less than a checkout or a home folder may put in front of it. The whole
// service, with a data folder over 250 bytes deep, serves its pipe there and removes its socket
// when it stops. (On Windows the pipe is a name, whatever the folder.)
TEST(PipeServiceInADeepFolder, AnswersItsStatusAndRemovesItsSocketAtStop) {
    test::TempDir base;
    const std::string program_data = test::make_folder_of_length_at_least(base.path(), 240);
    const std::string folder = program_data + "/Orvik Remote";
    const std::string socket = folder + "/orvik-remote-service-v1.sock";
    ASSERT_GT(folder.size(), 250u);
    const test::EnvChanges env = {{"ProgramData", program_data}, {"ProgramFiles", base.path()}, {"RUST_LOG", "debug"}};
    const std::string log_file = folder + "/service.log";

    test::ChildProcess service(test::program_path("OrvikRemoteService"), {"run-console"}, env);
    ASSERT_TRUE(service.started()) << service.start_error();
    Reply status;
    auto ask = [&] {
        test::ChildProcess p(test::program_path("orvik-pipe-client"),
                             {"--timeout", "5000", R"({"type":"get_status","request_id":"s"})"}, env);
        const auto code = p.wait_for(60s);
        status = {code.value_or(-1), trimmed(p.stdout_text()), p.stderr_text()};
        return status.code == 0;
    };
    // Answered, or the pipe refused: a pipe that cannot be made is logged at once and again every
    // half second, so there is no need to wait out the whole minute.
    const bool settled = test::wait_until(
        [&] { return ask() || test::read_text(log_file).find("create pipe failed") != std::string::npos; }, 60s, 50ms);
    const std::string log = test::read_text(log_file);
    EXPECT_EQ(log.find("create pipe failed"), std::string::npos) << log;
    ASSERT_TRUE(settled) << status.err << service.stderr_text();
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(status.out, DEFAULT_STATUS);
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0) << socket;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);

    service.terminate();
    EXPECT_EQ(service.wait_for(30s), 0) << service.stderr_text();
    EXPECT_NE(::stat(socket.c_str(), &st), 0) << "the socket is still there after the stop";
}
#endif

// The service takes its folders as UTF-8 and hands them to the system's wide calls, so a data
// folder whose name holds spaces and letters beyond ASCII, as a machine's or a user's folders
// often do, serves like any other: the service makes it under exactly that name, saves a change
// there and answers on the pipe. (Runs after the fixture's service has ended: under Wine one
// service at a time owns the pipe's name.)
TEST(PipeServiceFolders, ADataFolderNamedBeyondAsciiIsMadeUsedAndServed) {
    const std::string names[] = {
        "Dätä Ürün",  // letters of the Windows ANSI code page, which a narrow path would turn into others
        "Дата 数据",  // letters outside it, which a narrow path cannot hold at all
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        test::TempDir base;
        const std::string program_data = base.file(name);
        const test::EnvChanges env = {
            {"ProgramData", program_data}, {"ProgramFiles", program_data}, {"RUST_LOG", std::nullopt}};
        test::ChildProcess service(test::program_path("OrvikRemoteService"), {"run-console"}, env);
        ASSERT_TRUE(service.started()) << service.start_error();
        const auto ask = [&](const std::string& request) {
            test::ChildProcess p(test::program_path("orvik-pipe-client"), {"--timeout", "5000", request}, env);
            const auto code = p.wait_for(60s);
            return Reply{code.value_or(-1), trimmed(p.stdout_text()), p.stderr_text()};
        };
        ASSERT_TRUE(test::wait_until([&] { return ask(R"({"type":"get_status","request_id":"s"})").code == 0; }, 60s,
                                     50ms))
            << service.stderr_text();

        const Reply added = ask(R"({"type":"add_trusted","request_id":"1","device":)" + DEVICE + "}");
        EXPECT_EQ(added.out, R"({"type":"ok","request_id":"1"})") << added.err;
        EXPECT_EQ(ask(R"({"type":"list_trusted","request_id":"2"})").out,
                  R"({"type":"trusted_list","request_id":"2","devices":[)" + DEVICE_LISTED + "]}");

        // The folder bears the very name it was given, and the change and the log are in it.
        std::vector<std::string> listed;
        for (const auto& entry : std::filesystem::directory_iterator(test::fs_path(base.path())))
            listed.push_back(test::path_text(entry.path().filename()));
        EXPECT_EQ(listed, std::vector<std::string>{name});
        const std::string data_folder = test::path_text(test::fs_path(program_data) / "Orvik Remote");
        const auto in_data_folder = [&](const char* file) { return test::path_text(test::fs_path(data_folder) / file); };
        const std::string trust = test::read_text(in_data_folder("unattended_trust.json"));
        EXPECT_NE(trust.find(R"("public_key_b64": "AAAA")"), std::string::npos) << trust;
        const std::string log = test::read_text(in_data_folder("service.log"));
        EXPECT_NE(log.find(" INFO trusted device added\n"), std::string::npos) << log;
    }
}
