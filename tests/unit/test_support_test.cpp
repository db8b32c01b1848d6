// The tests' own path helpers: paths with letters beyond ASCII reach the file system unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "support/test_support.hpp"

using namespace orvik;

namespace {

const std::string SEP(1, platform::PATH_SEPARATOR);

}  // namespace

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
