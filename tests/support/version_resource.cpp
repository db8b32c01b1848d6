/*
 * Reads a built program's version resource back through version.dll and compares it with
 * SERVICE_VERSION and the expected names. expect_version_resource wraps check in a trace, so each
 * failure names the program. check loads the three query functions, fetches the whole resource
 * block, and compares its fixed part with the two halves that fixed_version packs. It then looks
 * up each expected string in the U.S. English, Unicode string table.
 */
#include "support/version_resource.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include <windows.h>

#include "common/constants.hpp"
#include "platform/win32/wide.hpp"
#include "support/test_support.hpp"

namespace orvik::test {

namespace {

// version.dll's query functions, loaded at run time so the tests need no import library for them.
struct VersionApi {
    // Each function pointer is null when its lookup fails, and check asserts all three before
    // calling any of them.
    HMODULE dll = LoadLibraryW(L"version.dll");
    decltype(&GetFileVersionInfoSizeW) size = reinterpret_cast<decltype(&GetFileVersionInfoSizeW)>(
        reinterpret_cast<void*>(GetProcAddress(dll, "GetFileVersionInfoSizeW")));
    decltype(&GetFileVersionInfoW) info = reinterpret_cast<decltype(&GetFileVersionInfoW)>(
        reinterpret_cast<void*>(GetProcAddress(dll, "GetFileVersionInfoW")));
    decltype(&VerQueryValueW) query = reinterpret_cast<decltype(&VerQueryValueW)>(
        reinterpret_cast<void*>(GetProcAddress(dll, "VerQueryValueW")));
};

// The fixed part's two 32-bit halves for SERVICE_VERSION: major.minor, then patch.0.
std::pair<std::uint32_t, std::uint32_t> fixed_version() {
    unsigned major = 0, minor = 0, patch = 0;
    const std::string text(SERVICE_VERSION);
    EXPECT_EQ(std::sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &patch), 3) << text;
    // The major number goes in the high 16 bits and the patch number in the high half of the
    // second word, so "1.2.3" gives 0x00010002 and 0x00030000. A version that does not parse is
    // reported, but the zeros are still returned.
    return {(major << 16) | minor, patch << 16};
}

void check(const std::string& name, const std::string& description) {
    const std::wstring exe = platform::win32::widen(program_path(name));
    VersionApi api;
    // An ASSERT inside this void helper returns only from check; expect_version_resource then ends
    // with the failure already recorded.
    ASSERT_TRUE(api.size && api.info && api.query);
    DWORD handle = 0;
    // A size of 0 means the file has no version resource. The handle output is not used further.
    const DWORD size = api.size(exe.c_str(), &handle);
    ASSERT_GT(size, 0u) << "no version resource";
    std::vector<unsigned char> block(size);
    ASSERT_TRUE(api.info(exe.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    // The root query "\\" yields the VS_FIXEDFILEINFO structure, and len is checked so a short
    // block is never read as one.
    ASSERT_TRUE(api.query(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
    const auto [ms, ls] = fixed_version();
    EXPECT_EQ(fixed->dwFileVersionMS, ms);
    EXPECT_EQ(fixed->dwFileVersionLS, ls);
    EXPECT_EQ(fixed->dwProductVersionMS, ms);
    EXPECT_EQ(fixed->dwProductVersionLS, ls);

    const std::string version(SERVICE_VERSION);
    const std::pair<const wchar_t*, std::string> strings[] = {
        {L"ProductName", "Orvik Remote"},
        {L"CompanyName", "Orvik"},
        {L"FileDescription", description},
        {L"InternalName", name},
        {L"OriginalFilename", name + ".exe"},
        {L"ProductVersion", version},
        {L"FileVersion", version + ".0"},
    };
    for (const auto& [key, expected] : strings) {
        // 040904b0 is language 0x0409 (U.S. English) with code page 1200 (UTF-16), the table the
        // header promises.
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + key;
        wchar_t* value = nullptr;
        UINT chars = 0;
        // A missing key adds a failure and moves on, so one run reports every missing string
        // instead of stopping at the first.
        if (!api.query(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &chars)) {
            ADD_FAILURE() << platform::win32::narrow(key) << " missing";
            continue;
        }
        EXPECT_EQ(platform::win32::narrow(value), expected) << platform::win32::narrow(key);
    }
}

}  // namespace

void expect_version_resource(const std::string& name, const std::string& description) {
    SCOPED_TRACE("version resource of " + name);
    check(name, description);
}

}  // namespace orvik::test
