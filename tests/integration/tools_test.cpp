// The developer tools run as real processes: the pipe client and the identity tool show their
// usage on --help and do nothing else, and still refuse an option they do not know.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

using namespace orvik;
using namespace std::chrono_literals;

namespace {

// The tools print through the C runtime's standard output, in text mode: on Windows each line
// ends in CR LF.
std::string text_lines(std::string out) {
    for (auto at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at)) out.erase(at, 1);
    return out;
}

}  // namespace

TEST(DeveloperTools, HelpAndUnknownOptions) {
    const std::string pipe_client = "orvik-pipe-client";
    const std::string provision = "orvik-provision-identity";
    const std::string pipe_usage =
        "usage: orvik-pipe-client [--pipe PATH] [--timeout MS] [REQUEST_JSON | - | --frame-file FILE | --hold]\n";
    const std::string provision_usage =
        "usage: orvik-provision-identity [--data-dir DIR] [--device-id ID] [--display-id ID] [--force]\n";
    struct Case {
        std::string tool;
        std::vector<std::string> args;
        int exit_code;
        std::string out, err;
    };
    const Case cases[] = {
        {pipe_client, {"--help"}, 0, pipe_usage, ""},
        {pipe_client, {"-h"}, 0, pipe_usage, ""},
        {pipe_client, {"--timeout", "500", "--help"}, 0, pipe_usage, ""},
        {pipe_client, {"--bogus"}, 1, "", pipe_usage + "orvik-pipe-client: unknown option --bogus\n"},
        {provision, {"--help"}, 0, provision_usage, ""},
        {provision, {"-h"}, 0, provision_usage, ""},
        {provision, {"--force", "--help"}, 0, provision_usage, ""},
        {provision, {"--bogus"}, 1, "", provision_usage + "orvik-provision-identity: unknown argument --bogus\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + (c.args.empty() ? "" : c.args.back()));
        // The tools' default data folder and pipe lie under ProgramData: a tool that went on past
        // its command line would leave something there.
        test::TempDir base;
        test::ChildProcess p(test::program_path(c.tool), c.args, {{"ProgramData", base.path()}});
        ASSERT_TRUE(p.started()) << p.start_error();
        const auto code = p.wait_for(60s);
        ASSERT_TRUE(code.has_value()) << "did not end";
        EXPECT_EQ(*code, c.exit_code);
        EXPECT_EQ(text_lines(p.stdout_text()), c.out);
        EXPECT_EQ(p.stderr_text(), c.err);
        EXPECT_TRUE(std::filesystem::is_empty(test::fs_path(base.path())));
    }
}
