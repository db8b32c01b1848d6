// The tests' own temporary folders: a taken name is passed over, any other failure to make the
// folder ends the test at once with the folder and the system's reason, and paths with letters
// beyond ASCII reach the file system unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "support/test_support.hpp"

using namespace orvik;

namespace {

const std::string SEP(1, platform::PATH_SEPARATOR);

// The system's text for a failure of this kind, as the folder's maker reports it.
std::string reason(std::errc e) { return std::make_error_code(e).message(); }

// A folder asked for under a regular file: Linux says the file is no folder, Windows that the
// path is not found.
#ifdef _WIN32
constexpr std::errc UNDER_A_FILE = std::errc::no_such_file_or_directory;
#else
constexpr std::errc UNDER_A_FILE = std::errc::not_a_directory;
#endif

}  // namespace

TEST(TempDirMaking, OnlyATakenNameIsTriedAgain) {
    struct Case {
        const char* what;
        // Made in the scratch folder before the temporary folder: names of folders end in SEP.
        std::vector<std::string> present;
        std::string base;                 // under the scratch folder
        std::vector<std::string> names;   // what the name source gives, in turn
        std::optional<std::string> made;  // the folder made, under the scratch folder
        std::string error;                // else: the error's text, "<scratch>" standing for its path
        std::size_t names_asked;
    };
    const std::vector<Case> cases = {
        {"a free name", {}, "base", {"a"}, "base" + SEP + "a", "", 1},
        {"a missing base is made", {}, "new" + SEP + "base", {"a"}, "new" + SEP + "base" + SEP + "a", "", 1},
        {"a folder has the first name", {"base" + SEP + "a" + SEP}, "base", {"a", "b"}, "base" + SEP + "b", "", 2},
        {"a file has the first name", {"base" + SEP + "a"}, "base", {"a", "b"}, "base" + SEP + "b", "", 2},
        {"the folder's parent is a file", {"base" + SEP + "file"}, "base", {"file" + SEP + "a", "b"}, std::nullopt,
         "cannot make the temporary folder <scratch>" + SEP + "base" + SEP + "file" + SEP + "a: " +
             reason(UNDER_A_FILE),
         1},
        {"the base's parent is a file", {"file"}, "file" + SEP + "base", {"a"}, std::nullopt,
         "cannot make the folder for temporary folders <scratch>" + SEP + "file" + SEP + "base: " +
             reason(std::errc::not_a_directory),
         0},
        {"every name is taken", {"base" + SEP + "a" + SEP}, "base", {"a"}, std::nullopt,
         "cannot make a temporary folder in <scratch>" + SEP + "base: 100 names in a row were taken", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir scratch;
        for (const auto& p : c.present) {
            const std::string path = scratch.path() + SEP + p;
            if (p.ends_with(SEP)) {
                ASSERT_TRUE(platform::create_directories(path).has_value());
            } else {
                const std::string parent = test::path_text(test::fs_path(path).parent_path());
                ASSERT_TRUE(platform::create_directories(parent).has_value());
                test::write_text(path, "in the way");
            }
        }
        std::size_t asked = 0;
        auto next_name = [&] { return c.names[std::min(asked++, c.names.size() - 1)]; };
        const std::string base = scratch.path() + SEP + c.base;
        std::string error;
        std::optional<std::string> made;
        try {
            test::TempDir dir(base, next_name);
            made = dir.path();
            EXPECT_TRUE(platform::is_directory(dir.path()));
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        // How many names were tried: a failure other than a taken name ends the making at once.
        EXPECT_EQ(asked, c.names_asked);
        if (c.made) {
            EXPECT_EQ(made, scratch.path() + SEP + *c.made);
            EXPECT_EQ(error, "");
            // Removed with its contents when it goes away; what was there before stays.
            if (made) {
                EXPECT_FALSE(platform::metadata_exists(*made));
            }
            for (const auto& p : c.present) EXPECT_TRUE(platform::metadata_exists(scratch.path() + SEP + p)) << p;
        } else {
            EXPECT_EQ(made, std::nullopt);
            std::string expected = c.error;
            expected.replace(expected.find("<scratch>"), 9, scratch.path());
            EXPECT_EQ(error, expected);
        }
    }
}

TEST(TestPaths, LettersBeyondAsciiReachTheFileSystemUnchanged) {
    // Folder and file names as a user's profile or project folder may hold them: letters of the
    // Windows ANSI code page, letters outside it, and one beyond the 16-bit range.
    const std::string names[] = {"Dätä Ürün", "Проекты 日本", "Ørvik \xF0\x9F\x96\xA5"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        test::TempDir base;
        const std::string folder = base.file(name);
        ASSERT_TRUE(std::filesystem::create_directory(test::fs_path(folder)));
        // The platform layer, which the programs use, finds the folder and a file written into it.
        EXPECT_TRUE(platform::is_directory(folder));
        test::write_text(folder + SEP + name + ".txt", name);
        EXPECT_EQ(platform::read_file(folder + SEP + name + ".txt").value_or("<unreadable>"), name);
        // And the folder's listing names it as it was given.
        std::vector<std::string> listed;
        for (const auto& entry : std::filesystem::directory_iterator(test::fs_path(base.path())))
            listed.push_back(test::path_text(entry.path().filename()));
        EXPECT_EQ(listed, std::vector<std::string>{name});
        {
            test::ScopedEnv env("ORVIK_TEST_PATH_VALUE", folder);
            EXPECT_EQ(test::env_or("ORVIK_TEST_PATH_VALUE", "<unset>"), folder);
        }
        EXPECT_EQ(test::env_or("ORVIK_TEST_PATH_VALUE", "<unset>"), "<unset>");
    }
}
