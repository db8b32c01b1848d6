#pragma once
// UTF-8 <-> UTF-16 for Win32 calls. Lone surrogates survive the round trip as WTF-8, so a path
// or value that is not valid Unicode still reaches the system unchanged.
#include <string>
#include <string_view>

namespace orvik::platform::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// True when the UTF-16 text holds no unpaired surrogate.
bool is_valid_utf16(std::wstring_view utf16);

}  // namespace orvik::platform::win32
