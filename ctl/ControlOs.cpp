#include "ControlOs.h"

#include <algorithm>
#include <string>

#include "Handles.h"
#include "ServiceQuery.h"
#include "StdText.h"
#include "TextUtil.h"

namespace {

class SystemOs : public IControlOs {
public:
    DWORD ProbeMutex(const std::wstring& name) override { return SystemMutexProbe().ProbeMutex(name); }
    DWORD ProbeBlock(const std::wstring& name) override { return SystemMutexProbe().ProbeBlock(name); }

    bool ServiceParameter(const wchar_t* name, std::wstring& value) override {
        const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + ServiceName() + L"\\Parameters";
        fw::UniqueKey params;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, params.put()) != ERROR_SUCCESS)
            return false;
        DWORD type = 0;
        DWORD bytes = 0;
        if (::RegQueryValueExW(params.get(), name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ))
            return false;
        std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
        bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        if (::RegQueryValueExW(params.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(&text[0]), &bytes) !=
            ERROR_SUCCESS)
            return false;
        // The stored value may or may not end in its terminator.
        text.resize(std::min(text.size(), static_cast<size_t>(bytes / sizeof(wchar_t))));
        value.assign(text.c_str());
        return true;
    }

    DWORD ServiceState(DWORD& error) override {
        const ServiceStatusAnswer answer = QueryServiceState(ServiceName());
        error = answer.error;
        return answer.state;
    }

    FolderWriters FolderWritersOf(const std::wstring& path, DWORD& error) override {
        return WhoCanWriteFolder(path, error);
    }
    RestartOnFailure ServiceRestartOnFailure(DWORD& error) override {
        return QueryRestartOnFailure(SystemServiceConfigOs(), ServiceName().c_str(), error);
    }

    void Out(const std::wstring& text) override { WriteStandardText(STD_OUTPUT_HANDLE, text); }
    void Err(const std::wstring& text) override { WriteStandardText(STD_ERROR_HANDLE, text); }
    void OutUtf8(const std::string& bytes) override {
        HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode = 0;
        if (out == nullptr || out == INVALID_HANDLE_VALUE || bytes.empty()) return;
        // GetConsoleMode succeeds only for a console, which gets the text as UTF-16; a file or
        // pipe gets the bytes untouched.
        if (::GetConsoleMode(out, &mode)) {
            WriteStandardText(STD_OUTPUT_HANDLE, FromUtf8(bytes));
            return;
        }
        DWORD written = 0;
        ::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
};

}  // namespace

IControlOs& SystemControlOs() {
    static SystemOs os;
    return os;
}
