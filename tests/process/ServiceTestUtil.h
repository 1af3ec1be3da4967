// What the tests of the service under Wine's service control manager share:
// the service's names and keys, its state, and removing it with its keys.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

#include "Handles.h"
#include "ProcessUtil.h"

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
            ::DeleteService(service.get());
        }
    }
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParamsKey.c_str());
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kParamsKey.c_str());
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSourceKey.c_str());
}

}  // namespace testutil
