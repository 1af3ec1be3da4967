#include "ServiceOs.h"

#include <vector>

#include "ChildProcess.h"
#include "Handles.h"
#include "StdText.h"

namespace {

class RegKey : public IRegKey {
public:
    explicit RegKey(HKEY key) : key_(key) {}
    LONG QueryValue(const wchar_t* name, DWORD* type, BYTE* data, DWORD* size) override {
        return ::RegQueryValueExW(key_.get(), name, nullptr, type, data, size);
    }
    LONG SetValue(const wchar_t* name, DWORD type, const BYTE* data, DWORD size) override {
        return ::RegSetValueExW(key_.get(), name, 0, type, data, size);
    }

private:
    fw::UniqueKey key_;
};

class SystemOs : public IServiceOs {
public:
    void DebugOutput(const wchar_t* line) override { ::OutputDebugStringW(line); }
    void Out(const wchar_t* text) override { WriteStandardText(STD_OUTPUT_HANDLE, text); }
    void Err(const wchar_t* text) override { WriteStandardText(STD_ERROR_HANDLE, text); }

    HANDLE OpenEventSource(const wchar_t* sourceName) override { return ::RegisterEventSourceW(nullptr, sourceName); }
    BOOL WriteEvent(HANDLE source, WORD type, DWORD id, WORD count, const wchar_t** strings) override {
        return ::ReportEventW(source, type, 0, id, nullptr, count, 0, strings, nullptr);
    }

    SERVICE_STATUS_HANDLE RegisterHandler(const wchar_t* serviceName, LPHANDLER_FUNCTION handler) override {
        return ::RegisterServiceCtrlHandlerW(serviceName, handler);
    }
    BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) override {
        SERVICE_STATUS copy = status;
        return ::SetServiceStatus(handle, &copy);
    }
    BOOL StartDispatcher(const SERVICE_TABLE_ENTRYW* table) override {
        return ::StartServiceCtrlDispatcherW(table);
    }

    LONG OpenKey(const std::wstring& path, REGSAM access, std::unique_ptr<IRegKey>& key) override {
        HKEY h = nullptr;
        const LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &h);
        if (rc == ERROR_SUCCESS) key.reset(new RegKey(h));
        return rc;
    }
    LONG CreateKey(const std::wstring& path, REGSAM access, std::unique_ptr<IRegKey>& key) override {
        HKEY h = nullptr;
        wchar_t emptyClass[1] = {L'\0'};
        const LONG rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, emptyClass, REG_OPTION_NON_VOLATILE,
                                          access, nullptr, &h, nullptr);
        if (rc == ERROR_SUCCESS) key.reset(new RegKey(h));
        return rc;
    }

    bool IsDirectory(const std::wstring& path) override {
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    }
    bool MakeDirectory(const std::wstring& path) override { return ::CreateDirectoryW(path.c_str(), nullptr) != FALSE; }
    bool MakeSecuredDirectory(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor) override {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
        return ::CreateDirectoryW(path.c_str(), &attributes) != FALSE;
    }
    FolderWriters WhoCanWrite(const std::wstring& path) override {
        DWORD error = 0;
        return WhoCanWriteFolder(path, error);
    }
    bool LookupAccount(const std::wstring& account, std::vector<BYTE>& sid, DWORD& error) override {
        return AccountSid(account, sid, error);
    }
    std::wstring ServiceAccount(const wchar_t* serviceName) override {
        fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        fw::UniqueServiceHandle service(manager ? ::OpenServiceW(manager.get(), serviceName, SERVICE_QUERY_CONFIG)
                                                : nullptr);
        if (!service) return std::wstring();
        DWORD needed = 0;
        ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
        if (needed == 0) return std::wstring();
        std::vector<BYTE> buffer(needed);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (!::QueryServiceConfigW(service.get(), config, needed, &needed) || !config->lpServiceStartName)
            return std::wstring();
        return config->lpServiceStartName;
    }
    DWORD ChangeServiceConfig2(const wchar_t* serviceName, DWORD level, void* info) override {
        return SystemServiceConfigOs().ChangeServiceConfig2(serviceName, level, info);
    }
    DWORD QueryServiceConfig2(const wchar_t* serviceName, DWORD level, std::vector<BYTE>& buffer) override {
        return SystemServiceConfigOs().QueryServiceConfig2(serviceName, level, buffer);
    }
    bool ModulePath(std::wstring& path) override {
        wchar_t buffer[MAX_PATH + 1];
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) return false;
        path.assign(buffer, n);
        return true;
    }

    BOOL CreateControllerProcess(const std::wstring& application, const std::wstring& commandLine,
                                 const std::wstring& cwd, PROCESS_INFORMATION& pi, DWORD& error) override {
        return fw::StartChildProcess(application, commandLine, cwd, pi, error);
    }
    DWORD WaitOne(HANDLE process, DWORD milliseconds) override { return ::WaitForSingleObject(process, milliseconds); }
    bool MutexExists(const std::wstring& name) override {
        fw::UniqueHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
        // Refused access still means that someone holds the name.
        return mutex.valid() || ::GetLastError() == ERROR_ACCESS_DENIED;
    }
    void CloseHandle(HANDLE handle) override {
        if (handle) ::CloseHandle(handle);
    }
};

}  // namespace

IServiceOs& SystemServiceOs() {
    static SystemOs os;
    return os;
}

LONG ReadStringValue(IRegKey& key, const wchar_t* name, std::wstring& value) {
    DWORD size = 0;
    LONG rc = key.QueryValue(name, nullptr, nullptr, &size);
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return rc;
    // The value may grow between the two calls: ask again with the new size.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
        DWORD got = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
        rc = key.QueryValue(name, nullptr, reinterpret_cast<BYTE*>(buffer.data()), &got);
        if (rc == ERROR_MORE_DATA) {
            size = got;
            continue;
        }
        if (rc != ERROR_SUCCESS) return rc;
        size_t units = got / sizeof(wchar_t);
        if (units > buffer.size() - 1) units = buffer.size() - 1;
        size_t length = 0;
        while (length < units && buffer[length]) ++length;
        value.assign(buffer.data(), length);
        return ERROR_SUCCESS;
    }
    return ERROR_MORE_DATA;
}

LONG WriteStringValue(IRegKey& key, const wchar_t* name, const std::wstring& value) {
    return key.SetValue(name, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}
