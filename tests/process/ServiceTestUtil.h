// What the tests of the service under Wine's service control manager share:
// the service's names and keys, its state, its registry values, its
// processes, and removing it with its keys.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

#include "Handles.h"
#include "ProcessUtil.h"
#include "TextUtil.h"

namespace testutil {

inline const std::wstring kServiceName = L"Velmora Orvanta Professional Replicator Service 2009";
inline const std::wstring kServiceKey = L"SYSTEM\\CurrentControlSet\\Services\\" + kServiceName;
inline const std::wstring kParamsKey = kServiceKey + L"\\Parameters";
inline const std::wstring kSourceKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + kServiceName;

inline std::wstring ServiceProgram() { return BinDir() + L"Tandrelsvc.exe"; }

struct ServiceInfo {
    DWORD state = 0;  // 0 when the service cannot be queried
    DWORD pid = 0;
    DWORD exitCode = 0;
};

inline ServiceInfo QueryService() {
    ServiceInfo info;
    fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    fw::UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName.c_str(), SERVICE_QUERY_STATUS));
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!service || !::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                            sizeof status, &needed))
        return info;
    info.state = status.dwCurrentState;
    info.pid = status.dwProcessId;
    info.exitCode = status.dwWin32ExitCode;
    return info;
}

inline bool ServiceInstalled() {
    fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    fw::UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName.c_str(), SERVICE_QUERY_CONFIG));
    return service.valid();
}

// The service's configuration, held in buffer; null when it cannot be read.
inline QUERY_SERVICE_CONFIGW* QueryServiceConfiguration(std::vector<BYTE>& buffer) {
    fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    fw::UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName.c_str(), SERVICE_QUERY_CONFIG));
    buffer.assign(8192, 0);
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!service || !::QueryServiceConfigW(service.get(), config, static_cast<DWORD>(buffer.size()), &needed))
        return nullptr;
    return config;
}

// A value of a key below HKEY_LOCAL_MACHINE as raw bytes, with its type.
inline bool ReadValue(const std::wstring& key, const wchar_t* name, DWORD& type, std::vector<BYTE>& data) {
    fw::UniqueKey k;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, k.put()) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    if (::RegQueryValueExW(k.get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    data.assign(size, 0);
    return ::RegQueryValueExW(k.get(), name, nullptr, &type, data.data(), &size) == ERROR_SUCCESS;
}

// A REG_SZ value with its terminator; "<missing>" or "<not REG_SZ>" otherwise.
inline std::wstring ReadString(const std::wstring& key, const wchar_t* name) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!ReadValue(key, name, type, data)) return L"<missing>";
    if (type != REG_SZ) return L"<not REG_SZ>";
    if (data.size() < 2 || data.size() % 2 || data[data.size() - 1] || data[data.size() - 2])
        return L"<no terminator>";
    return std::wstring(reinterpret_cast<const wchar_t*>(data.data()), data.size() / 2 - 1);
}

// Every value of a key as text, to look for a secret in it.
inline std::wstring AllValuesOf(const std::wstring& key) {
    fw::UniqueKey k;
    std::wstring all;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, k.put()) != ERROR_SUCCESS) return all;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLength = 256, type = 0, size = 0;
        BYTE data[8192];
        size = sizeof data;
        if (::RegEnumValueW(k.get(), i, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
        all += std::wstring(name, nameLength) + L"=" +
               std::wstring(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t)) + L"\n";
    }
    return all;
}

// Running processes named exe whose parent is the given process.
inline std::vector<DWORD> ChildrenOf(DWORD parent, const wchar_t* exe) {
    std::vector<DWORD> pids;
    if (!parent) return pids;
    for (const auto& p : Processes())
        if (p.parent == parent && _wcsicmp(FileNamePart(p.exe.c_str()), exe) == 0) pids.push_back(p.pid);
    return pids;
}

// Stops (bounded) and deletes the service, and removes its keys: an
// auto-start service left behind would start again with every Wine session.
inline void RemoveServiceAndKeys() {
    fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (manager) {
        fw::UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName.c_str(), SERVICE_ALL_ACCESS));
        if (service) {
            SERVICE_STATUS status{};
            if (::QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
                ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
                WaitUntil([] { return QueryService().state == SERVICE_STOPPED; }, 90000);
            }
            // The manager drops a deleted service's entry once nothing holds
            // it, its ending process included, which can come well after the
            // stop (under qemu-i386, for one): wait for the entry to go.
            if (::DeleteService(service.get())) {
                service.reset();
                WaitUntil([] { return !ServiceInstalled(); }, 30000);
            }
        }
    }
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParamsKey.c_str());
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kParamsKey.c_str());
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSourceKey.c_str());
}

}  // namespace testutil
