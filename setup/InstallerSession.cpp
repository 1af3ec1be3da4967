#include "InstallerSession.h"

#include <vector>

#include "SetupLogic.h"

namespace {

void Log(MSIHANDLE install, INSTALLMESSAGE kind, const std::wstring& text) {
    // The console's line end would show as an empty line in the log.
    std::wstring line = text;
    if (!line.empty() && line.back() == L'\n') line.pop_back();
    UniqueMsiHandle record(::MsiCreateRecord(0));
    if (!record) return;
    ::MsiRecordSetStringW(record.get(), 0, MsiLiteral(line).c_str());
    ::MsiProcessMessage(install, kind, record.get());
}

}  // namespace

std::wstring SessionProperty(MSIHANDLE install, const wchar_t* name) {
    wchar_t probe[1] = {L'\0'};
    DWORD length = 0;
    UINT rc = ::MsiGetPropertyW(install, name, probe, &length);
    if (rc != ERROR_MORE_DATA) return std::wstring();
    // The value may change between the calls only in theory; ask again then.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<wchar_t> buffer(length + 1, L'\0');
        DWORD size = static_cast<DWORD>(buffer.size());
        rc = ::MsiGetPropertyW(install, name, buffer.data(), &size);
        if (rc == ERROR_SUCCESS) {
            std::wstring value(buffer.data(), size);
            ::SecureZeroMemory(buffer.data(), buffer.size() * sizeof(wchar_t));
            return value;
        }
        if (rc != ERROR_MORE_DATA) break;
        length = size;
    }
    return std::wstring();
}

void LogInfo(MSIHANDLE install, const std::wstring& text) { Log(install, INSTALLMESSAGE_INFO, text); }

void LogError(MSIHANDLE install, const std::wstring& text) {
    Log(install, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), text);
}

InstallerServiceOs::InstallerServiceOs(MSIHANDLE install, std::wstring programPath)
    : base_(SystemServiceOs()), install_(install), programPath_(std::move(programPath)) {}

void InstallerServiceOs::Out(const wchar_t* text) { LogInfo(install_, text); }

void InstallerServiceOs::Err(const wchar_t* text) { LogError(install_, text); }

bool InstallerServiceOs::ModulePath(std::wstring& path) {
    path = programPath_;
    return !path.empty();
}
