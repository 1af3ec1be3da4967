#include "ServiceQuery.h"

#include "Handles.h"
#include "ProductInfo.h"

std::wstring ServiceName() { return GetFullName() + L" Replicator Service " + GetYear(); }

ServiceStatusAnswer QueryServiceState(const std::wstring& name) {
    ServiceStatusAnswer answer;
    fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        answer.error = ::GetLastError();
        return answer;
    }
    fw::UniqueServiceHandle service(::OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
    if (!service) {
        answer.error = ::GetLastError();
        return answer;
    }
    answer.installed = true;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                &needed)) {
        answer.error = ::GetLastError();
        return answer;
    }
    answer.state = status.dwCurrentState;
    answer.pid = status.dwProcessId;
    return answer;
}
