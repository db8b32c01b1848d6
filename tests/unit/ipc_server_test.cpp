// The pipe server over the real pipe (a named pipe on Windows, the socket stand-in on Linux), each
// test on a pipe of its own: one exchange per connection, the messages that get no reply, the
// bounded waits, and a stop that ends every wait at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "common/log.hpp"
#include "platform/fs.hpp"
#include "platform/pipe.hpp"
#include "platform/paths.hpp"
#include "service/ipc/server.hpp"
#include "support/test_support.hpp"

using namespace orvik;
using namespace orvik::service::ipc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Whether a stop comes in time: the server's waits all watch the stop, so it ends at once.
constexpr auto STOP_BOUND = 100ms;

std::string unique_pipe(const test::TempDir& dir) {
    std::random_device rd;
    const std::string name = "\\\\.\\pipe\\orvik-test-" + std::to_string(rd()) + std::to_string(rd());
    return platform::pipe_path(name, dir.path());
}

std::string framed(std::string_view body) { return encode_ipc_frame(body); }

const std::string STATUS = R"({"type":"get_status","request_id":"r"})";

// Answers every request with Ok carrying the request's tag, and counts the calls.
struct Recorder {
    std::atomic<int> calls{0};
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::chrono::milliseconds delay{0};

    std::shared_ptr<const IpcRequestHandler> handler() {
        return std::make_shared<const IpcRequestHandler>([this](IpcRequest&& r) {
            if (inside.fetch_add(1) != 0) overlapped = true;
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
            ++calls;
            inside.fetch_sub(1);
            return IpcResponse{IpcResponse::Ok{std::string(request_tag(r))}};
        });
    }
};

struct Exchange {
    std::optional<std::string> reply;  // the body, when a reply came
    std::string error;
};

Exchange round_trip(const std::string& path, const std::string& message, std::chrono::milliseconds read_delay = 0ms,
                    std::chrono::milliseconds connect_limit = 10s) {
    auto client = platform::PipeClient::connect(path, connect_limit);
    if (!client) return {std::nullopt, "connect: " + client.error()};
    if (auto w = client->write_message(message, 10s); !w) return {std::nullopt, "write: " + w.error()};
    if (read_delay.count() > 0) std::this_thread::sleep_for(read_delay);
    auto r = client->read_message(10s);
    if (!r) return {std::nullopt, "read: " + r.error()};
    if (!*r) return {std::nullopt, ""};
    auto body = frame_body(**r);
    if (!body) return {std::nullopt, "frame: " + body.error()};
    return {std::string(*body), ""};
}

class IpcServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::install_for_tests(*log::Filter::parse("debug"), [this](std::string_view line) {
            std::lock_guard lock(log_mutex_);
            log_.emplace_back(line);
        });
    }
    void TearDown() override {
        server_.reset();
        log::uninstall_for_tests();
        // The figure behind STOP_BOUND, so that a run shows how close it came.
        if (stops_ > 0) {
            std::printf("%d stops, the longest %lld ms (bound %lld ms)\n", stops_,
                        static_cast<long long>(longest_stop_.count()), static_cast<long long>(STOP_BOUND.count()));
            RecordProperty("stops", stops_);
            RecordProperty("longest_stop_ms", static_cast<int>(longest_stop_.count()));
        }
    }

    void start(platform::PipeServerConfig config) {
        auto s = start_ipc_server(recorder_.handler(), std::move(config));
        ASSERT_TRUE(s.has_value()) << fmt_ipc_error(s.error());
        server_ = std::make_unique<IpcServer>(std::move(*s));
    }
    void start() { start(pipe_server_config(path_)); }

    // Stops the server; how long it took.
    std::chrono::milliseconds stop() {
        const auto before = Clock::now();
        stop_ipc_server(*server_);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before);
        ++stops_;
        longest_stop_ = std::max(longest_stop_, took);
        return took;
    }

    std::vector<std::string> log_lines() {
        std::lock_guard lock(log_mutex_);
        return log_;
    }

    test::TempDir dir_;
    std::string path_ = unique_pipe(dir_);
    Recorder recorder_;
    std::unique_ptr<IpcServer> server_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
    int stops_ = 0;
    std::chrono::milliseconds longest_stop_{0};
};

}  // namespace

TEST(IpcPipeRecords, NameParametersAndAccessList) {
    EXPECT_EQ(PIPE_NAME, "\\\\.\\pipe\\orvik-remote-service-v1");
    EXPECT_EQ(PIPE_SDDL, "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)");
    EXPECT_EQ(PIPE_PARAMETERS, (platform::PipeParameters{3, 6, 255, 65600, 65600, 0}));
    EXPECT_EQ(PIPE_RETRY_DELAY, 500ms);
    EXPECT_EQ(IPC_MAX_FRAME, 65546u);
    const auto config = pipe_server_config("somewhere");
    EXPECT_EQ(config.path, "somewhere");
    EXPECT_EQ(config.parameters, PIPE_PARAMETERS);
    EXPECT_EQ(config.sddl, PIPE_SDDL);
    if (platform::PATH_SEPARATOR == '\\')
        EXPECT_EQ(platform::pipe_path(PIPE_NAME, "C:\\ProgramData\\Orvik Remote"), PIPE_NAME);
    else
        EXPECT_EQ(platform::pipe_path(PIPE_NAME, "/var/lib/Orvik Remote"),
                  "/var/lib/Orvik Remote/orvik-remote-service-v1.sock");
}

TEST_F(IpcServerTest, AnswersOneRequestPerConnection) {
    start();
    for (int i = 0; i < 3; ++i) {
        auto r = round_trip(path_, framed(STATUS));
        ASSERT_TRUE(r.reply.has_value()) << r.error;
        EXPECT_EQ(*r.reply, R"({"type":"ok","request_id":"get_status"})");
    }
    EXPECT_EQ(recorder_.calls.load(), 3);
}

TEST_F(IpcServerTest, WhatEachMessageGets) {
    start();
    struct Case {
        std::string name;
        std::string message;
        std::optional<std::string> reply;  // nullopt: the connection ends without a reply
    };
    std::string largest_body = STATUS + std::string(IPC_MAX_BODY - STATUS.size(), ' ');
    const Case cases[] = {
        {"9 bytes", std::string("OIPC\x01\x00\x00\x00\x00", 9), std::nullopt},
        {"empty", "", std::nullopt},
        {"bad magic", "XIPC" + framed(STATUS).substr(4),
         R"({"type":"error","request_id":"","code":"malformed","message":"bad ipc magic"})"},
        {"empty body", framed(""),
         R"({"type":"error","request_id":"","code":"malformed","message":"EOF while parsing a value at line 1 column 0"})"},
        {"trailing", framed(STATUS + "!"),
         R"({"type":"error","request_id":"","code":"malformed","message":"trailing characters at line 1 column 39"})"},
        {"extra bytes after the frame", framed(STATUS) + "extra", R"({"type":"ok","request_id":"get_status"})"},
        {"largest frame", framed(largest_body), R"({"type":"ok","request_id":"get_status"})"},
        {"65547 bytes", framed(largest_body) + "x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = round_trip(path_, c.message);
        EXPECT_EQ(r.error, "") << c.name;
        EXPECT_EQ(r.reply, c.reply) << c.name;
    }
    EXPECT_EQ(recorder_.calls.load(), 2);
    // Every refused frame is logged at DEBUG with its text; the unanswered messages are not.
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with(" DEBUG ipc reject malformed error=bad ipc magic\n")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" DEBUG ipc reject malformed error=EOF while parsing a value at line 1 column 0\n"))
        << lines[1];
}

TEST_F(IpcServerTest, HeaderAndBodyInTwoWritesAreTwoMessages) {
    start();
    auto client = platform::PipeClient::connect(path_, 10s);
    ASSERT_TRUE(client.has_value()) << client.error();
    const std::string frame = framed(STATUS);
    ASSERT_TRUE(client->write_message(frame.substr(0, IPC_HEADER_LEN), 10s).has_value());
    ASSERT_TRUE(client->write_message(frame.substr(IPC_HEADER_LEN), 10s).has_value());
    auto reply = client->read_message(10s);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    ASSERT_TRUE(reply->has_value());
    EXPECT_EQ(frame_body(**reply).value(),
              R"({"type":"error","request_id":"","code":"malformed","message":"ipc length invalid"})");
}

TEST_F(IpcServerTest, ALateReaderStillGetsItsResponse) {
    start();
    // The client reads only after a while; the server keeps the connection until it has read.
    auto r = round_trip(path_, framed(STATUS), 300ms);
    ASSERT_TRUE(r.reply.has_value()) << r.error;
    EXPECT_EQ(*r.reply, R"({"type":"ok","request_id":"get_status"})");
}

TEST_F(IpcServerTest, ClientsAreServedOneAtATime) {
    recorder_.delay = 50ms;
    start();
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&] {
            auto r = round_trip(path_, framed(STATUS));
            if (r.reply == R"({"type":"ok","request_id":"get_status"})") ++answered;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), 4);
    EXPECT_FALSE(recorder_.overlapped.load());
}

TEST_F(IpcServerTest, SilentClientIsDisconnectedAndTheNextOneServed) {
    start();
    auto silent = platform::PipeClient::connect(path_, 10s);
    ASSERT_TRUE(silent.has_value()) << silent.error();
    const auto connected = Clock::now();
    // A second client comes while the first holds the server.
    Exchange second;
    std::thread other([&] { second = round_trip(path_, framed(STATUS)); });
    ASSERT_TRUE(silent->wait_closed(15s));
    const auto held = Clock::now() - connected;
    other.join();
    std::printf("the silent client was held %lld ms (the limit is %lld ms)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(held).count()),
                static_cast<long long>(REQUEST_WAIT_LIMIT.count()));
    EXPECT_GE(held, REQUEST_WAIT_LIMIT - 100ms);
    EXPECT_LT(held, REQUEST_WAIT_LIMIT + 3s);
    ASSERT_TRUE(second.reply.has_value()) << second.error;
    EXPECT_EQ(*second.reply, R"({"type":"ok","request_id":"get_status"})");
}

TEST_F(IpcServerTest, StopEndsEveryWaitAtOnce) {
    // Waiting for a client.
    start();
    ASSERT_TRUE(round_trip(path_, framed(STATUS)).reply.has_value());
    EXPECT_LT(stop(), STOP_BOUND);

    // Waiting for the request of a connected client that sends nothing. The client's connect can
    // complete before the server has taken it up, and a stop then ends the wait for a client
    // instead; nothing shows when the server has moved on to the request, so the stop comes a
    // while later, far longer than taking up a connection needs and far shorter than the 5 s the
    // server gives a request. A request wait that ignored the stop would hold it for seconds.
    start();
    auto silent = platform::PipeClient::connect(path_, 10s);
    ASSERT_TRUE(silent.has_value());
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(stop(), STOP_BOUND);
    EXPECT_TRUE(silent->wait_closed(5s));

    // Waiting for a client that has its response but never closes its end.
    start();
    auto keeper = platform::PipeClient::connect(path_, 10s);
    ASSERT_TRUE(keeper.has_value());
    ASSERT_TRUE(keeper->write_message(framed(STATUS), 10s).has_value());
    auto reply = keeper->read_message(10s);
    ASSERT_TRUE(reply.has_value() && reply->has_value());
    EXPECT_LT(stop(), STOP_BOUND);

    // A second stop, and the release of the server, find nothing to wait for.
    EXPECT_LT(stop(), STOP_BOUND);
    server_.reset();
}

TEST_F(IpcServerTest, AStopIsNeverLostBetweenConnections) {
    // Clients come one after the other as fast as they can, so stops land at every point of the
    // server's loop, between two instances included.
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; ++round) {
        start();
        std::atomic<bool> done{false};
        std::thread client([&] {
            // Once the server has stopped, connecting fails at once.
            while (!done.load()) (void)round_trip(path_, framed(STATUS), 0ms, 0ms);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
        const auto took = stop();
        done = true;
        client.join();
        EXPECT_LT(took, STOP_BOUND) << "round " << round;
    }
    // A stop before the thread has even begun.
    for (int round = 0; round < 20; ++round) {
        start();
        EXPECT_LT(stop(), STOP_BOUND);
    }
}

TEST_F(IpcServerTest, AnInstanceThatCannotBeMadeIsRetriedAndLogged) {
    // A path under a regular file: no socket can be bound there, and it is no pipe name.
    test::write_text(dir_.file("plain"), "");
    start(pipe_server_config(dir_.file("plain") + "/x"));
    ASSERT_TRUE(test::wait_until([&] { return log_lines().size() >= 2; }, 5s)) << log_lines().size();
    for (const auto& line : log_lines())
        EXPECT_TRUE(line.ends_with(" WARN create pipe failed error=pipe: CreateNamedPipeW failed\n")) << line;
    // Stopped in its pause.
    EXPECT_LT(stop(), STOP_BOUND);
}

#ifndef _WIN32

namespace {

namespace fs = std::filesystem;

constexpr std::string_view SOCKET_NAME = "orvik-remote-service-v1.sock";

// The socket's path in a folder made under `base` so that the whole path is `length` bytes long.
std::string socket_path_of_length(const std::string& base, std::size_t length) {
    return test::make_folder_of_length(base, length - SOCKET_NAME.size() - 1) + "/" + std::string(SOCKET_NAME);
}

// The socket's path in a folder made under `base`, at least `length` bytes long.
std::string socket_path_of_length_at_least(const std::string& base, std::size_t length) {
    return test::make_folder_of_length_at_least(base, length - SOCKET_NAME.size() - 1) + "/" + std::string(SOCKET_NAME);
}

// A socket in the test's own folder, and one deeper than a socket address holds.
struct Depth {
    const char* name;
    std::size_t length;  // 0: in the test's folder as it is
};
const Depth DEPTHS[] = {{"InTheTestFolder", 0}, {"Deep300", 300}};

class LinuxSocketTest : public IpcServerTest, public ::testing::WithParamInterface<Depth> {
protected:
    LinuxSocketTest() {
        if (GetParam().length != 0) path_ = socket_path_of_length_at_least(dir_.path(), GetParam().length);
    }
};

std::string depth_name(const ::testing::TestParamInfo<Depth>& info) { return info.param.name; }
void PrintTo(const Depth& depth, std::ostream* out) { *out << depth.name; }

}  // namespace

TEST_P(LinuxSocketTest, OpenToEveryUserAndRemovedAtStop) {
    start();
    auto r = round_trip(path_, framed(STATUS));
    ASSERT_TRUE(r.reply.has_value()) << r.error;
    EXPECT_EQ(fs::status(path_).type(), fs::file_type::socket);
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms(0666));
    // A second server leaves a live socket alone.
    Recorder other;
    auto second = start_ipc_server(other.handler(), pipe_server_config(path_));
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(test::wait_until([&] { return !log_lines().empty(); }, 5s));
    stop_ipc_server(*second);
    ASSERT_TRUE(round_trip(path_, framed(STATUS)).reply.has_value());
    EXPECT_EQ(other.calls.load(), 0);
    stop();
    EXPECT_FALSE(fs::exists(path_));
}

TEST_P(LinuxSocketTest, SocketLeftByAServerThatIsGoneIsReplaced) {
    {
        // A server that ends without removing its socket file.
        auto wake = platform::PipeWake::create();
        platform::PipeServer gone(pipe_server_config(path_), *wake);
        ASSERT_TRUE(gone.create_instance().has_value());
        // A second name for the socket file outlives the server's removal of the first.
        fs::create_hard_link(path_, path_ + ".keep");
    }
    ASSERT_FALSE(fs::exists(path_));
    fs::rename(path_ + ".keep", path_);
    start();
    auto r = round_trip(path_, framed(STATUS));
    EXPECT_TRUE(r.reply.has_value()) << r.error;
}

// The socket file is removed from the folder it was bound in, even when its path has since come
// to name another file: the data folder moved away, and a new one in its place with a file of the
// socket's name.
TEST_P(LinuxSocketTest, RemovedFromItsOwnFolderAfterThePathMoved) {
    const std::string before = dir_.file("before");
    const std::string after = dir_.file("after");
    fs::create_directory(before);
    const std::string path = GetParam().length == 0 ? before + "/" + std::string(SOCKET_NAME)
                                                    : socket_path_of_length_at_least(before, GetParam().length);
    const std::string moved = after + path.substr(before.size());
    {
        auto wake = platform::PipeWake::create();
        ASSERT_TRUE(wake.has_value());
        platform::PipeServer server(pipe_server_config(path), *wake);
        const auto made = server.create_instance();
        ASSERT_TRUE(made.has_value()) << made.error();
        fs::rename(before, after);
        fs::create_directories(fs::path(path).parent_path());
        test::write_text(path, "not the server's\n");
        fs::permissions(path, fs::perms(0600));
        ASSERT_EQ(fs::status(moved).type(), fs::file_type::socket);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(moved))) << "the bound socket file was left in the moved folder";
    EXPECT_EQ(test::read_text(path), "not the server's\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
}

INSTANTIATE_TEST_SUITE_P(Depths, LinuxSocketTest, ::testing::ValuesIn(DEPTHS), depth_name);

// How a socket path becomes an address: as it is while it fits the address's 107 bytes, through
// its folder beyond that. Each row binds a server there and connects a client, and the socket
// file must be where the path says.
TEST(PipeSocketAddress, ReachesTheSocketAtAnyDepth) {
    // Short enough for the rows that fit an address, wherever the build tree lies.
    test::TempDir dir(test::socket_tmp_base());
    using platform::PipeSocketAddress;
    struct Row {
        const char* what;
        std::size_t length;  // 0: the test's folder as it is
        bool as_it_is;
    };
    const Row rows[] = {
        {"in the test's folder", 0, true},
        {"exactly fills the address", PipeSocketAddress::SOCKET_ADDRESS_MAX, true},
        {"one byte over", PipeSocketAddress::SOCKET_ADDRESS_MAX + 1, false},
        {"300 deep", 300, false},
        {"1000 deep", 1000, false},
        {"4000 deep, near the longest path the system takes", 4000, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path =
            row.length == 0 ? dir.file(std::string(SOCKET_NAME)) : socket_path_of_length(dir.path(), row.length);
        if (row.length != 0) {
            ASSERT_EQ(path.size(), row.length);
        }

        auto address = PipeSocketAddress::make(path);
        ASSERT_TRUE(address.has_value()) << platform::os_error_text(address.error());
        if (row.as_it_is) {
            EXPECT_EQ(address->address_path(), path);
        } else {
            const std::string& through = address->address_path();
            EXPECT_TRUE(through.starts_with("/proc/self/fd/")) << through;
            EXPECT_TRUE(through.ends_with("/" + std::string(SOCKET_NAME))) << through;
            EXPECT_LE(through.size(), PipeSocketAddress::SOCKET_ADDRESS_MAX);
        }

        auto wake = platform::PipeWake::create();
        ASSERT_TRUE(wake.has_value());
        {
            platform::PipeServer server(pipe_server_config(path), *wake);
            const auto made = server.create_instance();
            ASSERT_TRUE(made.has_value()) << made.error();
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0) << platform::last_os_error_text();
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0666u);
            auto client = platform::PipeClient::connect(path, 5s);
            ASSERT_TRUE(client.has_value()) << client.error();
            EXPECT_EQ(server.wait_for_client(), platform::PipeWait::Done);
            ASSERT_TRUE(client->write_message("ping", 5s).has_value());
            char buffer[16];
            const auto read = server.read_message(buffer, 5s);
            ASSERT_EQ(read.status, platform::PipeRead::Status::Message);
            EXPECT_EQ(std::string_view(buffer, read.size), "ping");
        }
        EXPECT_FALSE(fs::exists(path)) << "the server removes its socket file";
    }
}

TEST(PipeSocketAddress, PathsItCannotReach) {
    test::TempDir dir;
    const std::string deep = test::make_folder_of_length_at_least(dir.path(), 300);
    test::write_text(deep + "/plain", "");
    struct Row {
        const char* what;
        std::string path;
        int error;
    };
    const Row rows[] = {
        {"no path", "", EINVAL},
        {"a zero byte in it", dir.file(std::string("a\0b", 3)), EINVAL},
        {"a deep folder that is not there", deep + "/missing/" + std::string(SOCKET_NAME), ENOENT},
        {"a deep path through a file", deep + "/plain/" + std::string(SOCKET_NAME), ENOTDIR},
        {"a file name too long even for the form through its folder", deep + "/" + std::string(100, 'n'),
         ENAMETOOLONG},
        {"a deep path that ends in a separator", deep + "/", EINVAL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto address = platform::PipeSocketAddress::make(row.path);
        ASSERT_FALSE(address.has_value()) << address->address_path();
        EXPECT_EQ(platform::os_error_text(address.error()), platform::os_error_text(row.error));
    }
    // A client waits for a deep folder that is not there yet, as it waits for the socket.
    const auto started = Clock::now();
    auto client = platform::PipeClient::connect(deep + "/later/" + std::string(SOCKET_NAME), 200ms);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), platform::os_error_text(ENOENT));
    EXPECT_GE(Clock::now() - started, 200ms);
}

// Whom the file system keeps away from the socket is the same at every depth: each row takes one
// permission from the user who connects, on a folder above the socket's, on the socket's folder,
// or on the socket, and the row's outcome is the same for a socket that fits an address and for
// one reached through its folder. As root the client is another user (a child process that takes
// uid and gid 65534), since root passes every permission check; as any other user, the client
// is that user, and the permissions taken are the owner's.
TEST(PipeSocketAccess, TheSameUsersAreKeptOutAtEveryDepth) {
    constexpr uid_t OTHER = 65534;
    const bool as_root = ::geteuid() == 0;
    // Which of the mode's three classes applies to the client: others, or the owner.
    const int shift = as_root ? 0 : 6;
    constexpr mode_t SEARCH = 1, WRITE = 2, READ = 4;

    // Short enough for a socket that fits an address, and open to the other user on the way,
    // wherever the build tree lies and whoever may enter it.
    test::TempDir dir(test::socket_tmp_base());
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);

    // Connects as the client: "" when connected, else the error's text. `reason` gets why a row
    // could not be tried at all.
    auto connect_as_client = [&](const std::string& path, std::string& reason) -> std::string {
        if (!as_root) {
            auto client = platform::PipeClient::connect(path, 0ms);
            return client ? std::string() : client.error();
        }
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) {
            reason = "pipe2: " + platform::last_os_error_text();
            return {};
        }
        const pid_t child = ::fork();
        if (child < 0) {
            reason = "fork: " + platform::last_os_error_text();
            ::close(report[0]);
            ::close(report[1]);
            return {};
        }
        if (child == 0) {
            ::close(report[0]);
            std::string text;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(OTHER, OTHER, OTHER) != 0 ||
                ::setresuid(OTHER, OTHER, OTHER) != 0) {
                text = "cannot become uid " + std::to_string(OTHER) + ": " + platform::last_os_error_text();
                (void)!::write(report[1], text.data(), text.size());
                ::_exit(3);
            }
            if (::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) < 0) {
                text = "uid " + std::to_string(OTHER) + " cannot reach the test's folder " + dir.path() + ": " +
                       platform::last_os_error_text();
                (void)!::write(report[1], text.data(), text.size());
                ::_exit(3);
            }
            auto client = platform::PipeClient::connect(path, 0ms);
            if (!client) text = client.error();
            (void)!::write(report[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(report[1]);
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
            if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
            else if (errno != EINTR) break;
        }
        ::close(report[0]);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) reason = text.empty() ? "the client died" : text;
        return text;
    };

    struct Taken {
        enum Where { Nothing, Above, Folder, Socket, EveryFolder } where;
        mode_t bit;
    };
    struct Row {
        const char* what;
        Taken taken;
        bool connects;
    };
    const Row rows[] = {
        {"nothing taken", {Taken::Nothing, 0}, true},
        {"no search on a folder above the socket's", {Taken::Above, SEARCH}, false},
        {"no search on the socket's folder", {Taken::Folder, SEARCH}, false},
        {"no write on the socket", {Taken::Socket, WRITE}, false},
        {"no read on any folder: search is enough", {Taken::EveryFolder, READ}, true},
    };

    for (const Depth& depth : DEPTHS) {
        SCOPED_TRACE(depth.name);
        // <dir>/above-<depth>/.../<folder>/<socket>, the whole path as long as the depth says.
        const std::string above = dir.file(std::string("above-") + depth.name);
        fs::create_directory(above);
        const std::string path = depth.length == 0 ? above + "/f/" + std::string(SOCKET_NAME)
                                                   : socket_path_of_length(above, depth.length);
        const std::string folder = fs::path(path).parent_path().string();
        fs::create_directories(folder);
        ASSERT_EQ(depth.length == 0, path.size() <= platform::PipeSocketAddress::SOCKET_ADDRESS_MAX) << path;
        // Every folder from `above` down to the socket's, in that order, so that each change of
        // modes can reach the next folder.
        std::vector<std::string> folders;
        for (fs::path p = folder; p.string().size() >= above.size(); p = p.parent_path()) folders.push_back(p.string());
        std::reverse(folders.begin(), folders.end());

        auto wake = platform::PipeWake::create();
        ASSERT_TRUE(wake.has_value());
        platform::PipeServer server(pipe_server_config(path), *wake);
        const auto made = server.create_instance();
        ASSERT_TRUE(made.has_value()) << made.error();

        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            for (const auto& f : folders) ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
            ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
            const mode_t off = row.taken.bit << shift;
            switch (row.taken.where) {
                case Taken::Nothing: break;
                case Taken::Above: ASSERT_EQ(::chmod(above.c_str(), 0755 & ~off), 0); break;
                case Taken::Folder: ASSERT_EQ(::chmod(folder.c_str(), 0755 & ~off), 0); break;
                case Taken::Socket: ASSERT_EQ(::chmod(path.c_str(), 0666 & ~off), 0); break;
                case Taken::EveryFolder:
                    for (const auto& f : folders) ASSERT_EQ(::chmod(f.c_str(), 0755 & ~off), 0);
                    break;
            }
            std::string reason;
            const std::string outcome = connect_as_client(path, reason);
            for (const auto& f : folders) ::chmod(f.c_str(), 0755);
            if (!reason.empty()) GTEST_SKIP() << "the client cannot run as another user here: " << reason;
            EXPECT_EQ(outcome, row.connects ? std::string() : platform::os_error_text(EACCES)) << path;
        }
    }
}

#endif

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

namespace {

// The allow entries of a DACL: the SID in text form and the access mask with generic rights
// mapped as a file's (a pipe's) are, which is how the system may store them.
std::vector<std::pair<std::wstring, ACCESS_MASK>> allow_entries(PACL dacl) {
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    std::vector<std::pair<std::wstring, ACCESS_MASK>> out;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
            out.emplace_back(L"<not an allow entry>", 0);
            continue;
        }
        LPWSTR sid = nullptr;
        ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &sid);
        ACCESS_MASK mask = allowed->Mask;
        MapGenericMask(&mask, &mapping);
        out.emplace_back(sid ? sid : L"?", mask);
        if (sid) LocalFree(sid);
    }
    return out;
}

}  // namespace

TEST_F(IpcServerTest, WindowsPipeCarriesItsAccessList) {
    start();
    const std::wstring name(path_.begin(), path_.end());
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(test::wait_until(
        [&] {
            h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr);
            return h != INVALID_HANDLE_VALUE;
        },
        5s));
    PSECURITY_DESCRIPTOR actual = nullptr;
    PACL actual_dacl = nullptr;
    ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &actual_dacl, nullptr,
                              &actual),
              static_cast<DWORD>(ERROR_SUCCESS));
    CloseHandle(h);

    const std::wstring sddl(PIPE_SDDL.begin(), PIPE_SDDL.end());
    PSECURITY_DESCRIPTOR expected = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &expected, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL expected_dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(expected, &present, &expected_dacl, &defaulted));

    const auto entries = allow_entries(actual_dacl);
    EXPECT_EQ(entries, allow_entries(expected_dacl));
    // LocalSystem, the Administrators and interactive users, nobody else.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].first, L"S-1-5-18");
    EXPECT_EQ(entries[1].first, L"S-1-5-32-544");
    EXPECT_EQ(entries[2].first, L"S-1-5-4");
    LocalFree(expected);
    LocalFree(actual);
}

#endif
