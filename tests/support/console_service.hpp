#pragma once
// The service program in console mode on temporary folders, driven through the pipe client, and
// what the tests that run it need around it: an identity from the provisioning tool, a trust file,
// the fake signaling server's usual scripts.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bin/orvik_remote_service/service_entry.hpp"
#include "service/presence.hpp"
#include "support/test_support.hpp"

namespace orvik::test {

// What a stop of the whole service may take once it has been asked for: a second, whatever state
// the stop finds it in. It may have to wait out two fixed polls: the body tests its stop flag
// every STOP_POLL_INTERVAL, and presence, told only once the pipe server has stopped, tests its
// own after each PRESENCE_POLL_INTERVAL pause. Where the stop lands in those polls is chance, so a
// stop takes anything up to their sum. The rest is the stop's own work (the pipe server's and the
// signaling client's ends, the threads joined, the process ended), a few milliseconds on Linux and
// some tens under Wine; the allowance for it keeps a whole stop within the second.
inline constexpr std::chrono::milliseconds SERVICE_STOP_PROMISE{1000};
inline constexpr std::chrono::milliseconds SERVICE_STOP_POLLS =
    service_program::STOP_POLL_INTERVAL + service::PRESENCE_POLL_INTERVAL;
inline constexpr std::chrono::milliseconds SERVICE_STOP_WORK_ALLOWANCE{400};
// The polls come from the service's own intervals, so a build that lengthened either would
// lengthen the bound with it: it must not build instead.
static_assert(SERVICE_STOP_POLLS + SERVICE_STOP_WORK_ALLOWANCE <= SERVICE_STOP_PROMISE,
              "the stop's fixed polls (the body's stop poll and presence's pass) and the allowance for its own work "
              "no longer fit in the second a whole stop may take");

std::string trimmed(std::string s);
std::size_t occurrences(const std::string& text, const std::string& what);

// Fake signaling scripts. Every connection: register, one challenge answered, registered.
nlohmann::json registering_scripts();
// Every connection closed at once by the server: the client keeps pausing between attempts.
nlohmann::json refusing_scripts();

// Gives the data folder a new identity with the provisioning tool; returns the public key it printed.
std::string provision(const std::string& folder, const EnvChanges& env = {});

// A trust file in `folder` with the switch as given and one trusted device of this key.
void write_trust(const std::string& folder, bool enabled, const std::string& trusted_key);

// Linux stand-in only: a utmp file in `dir` with one logged-in session whose id is `pid`, for
// ORVIK_UTMP_FILE, so that the service finds an interactive user session. None where the stand-in
// is not in use (Windows) or utmpdump is missing.
std::optional<std::string> utmp_with_session(const TempDir& dir, int pid);

class ConsoleService {
public:
    // The service's signaling URL and any further environment changes.
    explicit ConsoleService(const std::string& url, EnvChanges extra = {});
    ~ConsoleService();
    ConsoleService(const ConsoleService&) = delete;
    ConsoleService& operator=(const ConsoleService&) = delete;

    std::string data_folder() const;
    // Puts the fake session host where the service looks for OrvikSessionHost.
    void install_fake_session_host() const;
    std::string file(const std::string& name) const { return base_.file(name); }
    const EnvChanges& env() const { return env_; }
    std::string log() const;
    bool wait_log(const std::string& line, std::size_t n = 1,
                  std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;

    // Starts the program and waits until its pipe answers.
    void start();
    ChildProcess& process() { return *service_; }

    // One request through the pipe client; its printed response.
    std::string ask(const std::string& request) const;

    // SIGTERM (the stand-in for STOP); the milliseconds until the process had ended.
    long long stop();

private:
    TempDir base_;
    EnvChanges env_;
    std::unique_ptr<ChildProcess> service_;
};

}  // namespace orvik::test
