#include "ServiceRecovery.h"

#include "Handles.h"

namespace {

class SystemConfigOs : public IServiceConfigOs {
public:
    DWORD ChangeServiceConfig2(const wchar_t* serviceName, DWORD level, void* info) override {
        // A restart action needs the right to start the service as well.
        fw::UniqueServiceHandle service;
        const DWORD error = Open(serviceName, SERVICE_CHANGE_CONFIG | SERVICE_START, service);
        if (error) return error;
        return ::ChangeServiceConfig2W(service.get(), level, info) ? 0 : ::GetLastError();
    }

    DWORD QueryServiceConfig2(const wchar_t* serviceName, DWORD level, std::vector<BYTE>& buffer) override {
        fw::UniqueServiceHandle service;
        const DWORD error = Open(serviceName, SERVICE_QUERY_CONFIG, service);
        if (error) return error;
        buffer.assign(1024, 0);
        for (int attempt = 0; attempt < 4; ++attempt) {
            DWORD needed = 0;
            if (::QueryServiceConfig2W(service.get(), level, buffer.data(), static_cast<DWORD>(buffer.size()), &needed))
                return 0;
            const DWORD failed = ::GetLastError();
            if (failed != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size()) return failed;
            buffer.assign(needed, 0);
        }
        return ERROR_INSUFFICIENT_BUFFER;
    }

private:
    static DWORD Open(const wchar_t* serviceName, DWORD access, fw::UniqueServiceHandle& service) {
        fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        if (!manager) return ::GetLastError();
        service.reset(::OpenServiceW(manager.get(), serviceName, access));
        return service ? 0 : ::GetLastError();
    }
};

}  // namespace

IServiceConfigOs& SystemServiceConfigOs() {
    static SystemConfigOs os;
    return os;
}

RestartSetting SetRestartOnFailure(IServiceConfigOs& os, const wchar_t* serviceName) {
    SC_ACTION actions[kRestartCount];
    for (SC_ACTION& action : actions) action = SC_ACTION{SC_ACTION_RESTART, kRestartDelayMs};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = kFailureResetSeconds;
    failure.cActions = kRestartCount;
    failure.lpsaActions = actions;
    RestartSetting result;
    result.actionsError = os.ChangeServiceConfig2(serviceName, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
    if (result.actionsError) return result;
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    result.flagError = os.ChangeServiceConfig2(serviceName, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
    return result;
}

RestartOnFailure QueryRestartOnFailure(IServiceConfigOs& os, const wchar_t* serviceName, DWORD& error) {
    std::vector<BYTE> buffer;
    error = os.QueryServiceConfig2(serviceName, SERVICE_CONFIG_FAILURE_ACTIONS, buffer);
    if (error) return RestartOnFailure::Unknown;
    if (buffer.size() < sizeof(SERVICE_FAILURE_ACTIONSW)) {
        error = ERROR_INVALID_DATA;
        return RestartOnFailure::Unknown;
    }
    const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    if (failure->cActions == 0 || !failure->lpsaActions || failure->lpsaActions[0].Type != SC_ACTION_RESTART)
        return RestartOnFailure::Missing;
    // The flag decides only where the manager answers for it.
    std::vector<BYTE> flagBuffer;
    if (os.QueryServiceConfig2(serviceName, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, flagBuffer) == 0 &&
        flagBuffer.size() >= sizeof(SERVICE_FAILURE_ACTIONS_FLAG) &&
        !reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(flagBuffer.data())->fFailureActionsOnNonCrashFailures)
        return RestartOnFailure::Missing;
    return RestartOnFailure::Present;
}
