// orvik-pipe-client: sends one request to the service's local pipe and prints the response.
//
//   orvik-pipe-client [--pipe PATH] [--timeout MS] [REQUEST]
//       REQUEST is one request as JSON text ("-" or absent: read from standard input). It is
//       framed and sent; the response's JSON is printed on standard output.
//   orvik-pipe-client [--pipe PATH] [--timeout MS] --frame-file FILE
//       Sends the file's bytes as the whole message, unframed (for malformed messages).
//   orvik-pipe-client [--pipe PATH] [--timeout MS] --hold
//       Connects ("connected"), sends nothing and waits until the service ends the connection
//       ("disconnected after N ms", N counted from the start of the connection attempt).
//   orvik-pipe-client --help | -h
//       Prints the usage line on standard output.
//
// The pipe is the service's: \\.\pipe\orvik-remote-service-v1 on Windows; on Linux the socket in
// the data folder under ProgramData, found as the service finds it.
//
// Exit codes: 0 response printed (or, with --hold, the service disconnected; with --help, the
// usage printed); 1 usage or I/O error; 3 the connection ended without a reply; 4 the reply is not
// a valid frame; 5 with --hold, the service kept the connection for the whole time limit.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "service/ipc/frame.hpp"
#include "service/ipc/server.hpp"

namespace {

using namespace orvik;
using Clock = std::chrono::steady_clock;

constexpr int EXIT_OK = 0;
constexpr int EXIT_ERROR = 1;
constexpr int EXIT_NO_REPLY = 3;
constexpr int EXIT_BAD_REPLY = 4;
constexpr int EXIT_HELD = 5;

constexpr std::string_view USAGE =
    "usage: orvik-pipe-client [--pipe PATH] [--timeout MS] [REQUEST_JSON | - | --frame-file FILE | --hold]\n";

struct Options {
    std::string pipe;
    std::chrono::milliseconds timeout{10000};
    std::optional<std::string> request;  // the JSON text
    std::optional<std::string> frame_file;
    bool hold = false;
    bool help = false;  // --help or -h: print the usage and do nothing else
};

void out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

int fail(int code, const std::string& text) {
    platform::write_stderr("orvik-pipe-client: " + text + "\n");
    return code;
}

std::string read_stdin() {
    std::string text;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
    return text;
}

std::optional<Options> parse(const std::vector<std::optional<std::string>>& args, std::string& error) {
    Options o;
    o.pipe = service::ipc::pipe_server_config().path;
    auto bad = [&](std::string text) {
        error = std::move(text);
        return std::optional<Options>{};
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!args[i]) return bad("an argument is not valid Unicode");
        const std::string& a = *args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size() || !args[i + 1]) return std::nullopt;
            return *args[++i];
        };
        if (a == "--help" || a == "-h") {
            o.help = true;
            return o;
        }
        if (a == "--pipe") {
            auto v = value();
            if (!v) return bad("--pipe needs a path");
            o.pipe = *v;
        } else if (a == "--timeout") {
            auto v = value();
            if (!v) return bad("--timeout needs milliseconds");
            try {
                o.timeout = std::chrono::milliseconds(std::stoul(*v));
            } catch (...) {
                return bad("--timeout needs milliseconds");
            }
        } else if (a == "--frame-file") {
            auto v = value();
            if (!v) return bad("--frame-file needs a file");
            o.frame_file = *v;
        } else if (a == "--hold") {
            o.hold = true;
        } else if (a == "-" || !a.starts_with("--")) {
            if (o.request) return bad("one request only");
            o.request = a;
        } else {
            return bad("unknown option " + a);
        }
    }
    if (int(o.hold) + int(o.frame_file.has_value()) + int(o.request.has_value()) > 1)
        return bad("give one of a request, --frame-file and --hold");
    return o;
}

int hold(platform::PipeClient& client, const Options& o, Clock::time_point start) {
    out("connected\n");
    if (!client.wait_closed(o.timeout)) return fail(EXIT_HELD, "the service kept the connection");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    out("disconnected after " + std::to_string(took.count()) + " ms\n");
    return EXIT_OK;
}

int run(const Options& o) {
    std::string message;
    if (o.frame_file) {
        auto bytes = platform::read_file(*o.frame_file);
        if (!bytes) return fail(EXIT_ERROR, *o.frame_file + ": " + bytes.error());
        message = std::move(*bytes);
    } else if (!o.hold) {
        const std::string body = !o.request || *o.request == "-" ? read_stdin() : *o.request;
        if (body.size() > service::ipc::IPC_MAX_BODY) return fail(EXIT_ERROR, "request too large");
        message = service::ipc::encode_ipc_frame(body);
    }

    const auto start = Clock::now();
    auto client = platform::PipeClient::connect(o.pipe, o.timeout);
    if (!client) return fail(EXIT_ERROR, "cannot connect to " + o.pipe + ": " + client.error());
    if (o.hold) return hold(*client, o, start);

    if (auto w = client->write_message(message, o.timeout); !w) return fail(EXIT_ERROR, "write: " + w.error());
    auto reply = client->read_message(o.timeout);
    if (!reply) return fail(EXIT_ERROR, "read: " + reply.error());
    if (!*reply) return fail(EXIT_NO_REPLY, "no reply");
    auto body = service::ipc::frame_body(**reply);
    if (!body) return fail(EXIT_BAD_REPLY, "bad reply: " + body.error());
    out(std::string(*body) + "\n");
    return EXIT_OK;
}

}  // namespace

int main() {
    std::string error;
    auto options = parse(platform::command_line_args(), error);
    if (!options) {
        platform::write_stderr(std::string(USAGE));
        return fail(EXIT_ERROR, error);
    }
    if (options->help) {
        out(USAGE);
        return EXIT_OK;
    }
    return run(*options);
}
