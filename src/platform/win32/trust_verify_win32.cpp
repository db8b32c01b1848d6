#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include "platform/trust_verify.hpp"
#include "platform/win32/wide.hpp"

namespace orvik::platform {

AuthenticodeStatus verify_authenticode(const std::string& path) {
    const std::wstring wide_path = win32::widen(path);

    WINTRUST_FILE_INFO file_info{};
    file_info.cbStruct = sizeof file_info;
    file_info.pcwszFilePath = wide_path.c_str();
    file_info.hFile = nullptr;
    file_info.pgKnownSubject = nullptr;

    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.pPolicyCallbackData = nullptr;
    data.pSIPClientData = nullptr;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file_info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.hWVTStateData = nullptr;
    data.pwszURLReference = nullptr;
    data.dwProvFlags = 0;
    data.dwUIContext = 0;
    // mingw-w64's WINTRUST_DATA ends before the signature-settings member; a structure that
    // stops there is how a caller says "no signature settings".

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG result = WinVerifyTrust(nullptr, &action, &data);

    // Release the state that the verification kept; the outcome of the release does not matter.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    (void)WinVerifyTrust(nullptr, &action, &data);

    if (result == 0) return AuthenticodeStatus::Valid;
    if (static_cast<DWORD>(result) == static_cast<DWORD>(TRUST_E_NOSIGNATURE)) return AuthenticodeStatus::Unsigned;
    return AuthenticodeStatus::Invalid;
}

}  // namespace orvik::platform
