// What the service manager does when the service process fails: restart it
// after a minute, twice more, the count starting again after a day; also
// when it stops with an error exit code, not only when it crashes. Kept
// apart from the service framework, so that the console tool can ask the
// same question with the same answer.
#pragma once

#include <vector>

#include <windows.h>

// The service manager's second-level configuration calls on a named
// service. The real one opens the manager and the service for each call.
class IServiceConfigOs {
public:
    virtual ~IServiceConfigOs() = default;
    // ChangeServiceConfig2W; the system error code, 0 on success.
    virtual DWORD ChangeServiceConfig2(const wchar_t* serviceName, DWORD level, void* info) = 0;
    // QueryServiceConfig2W into buffer, grown as needed; the system error
    // code, 0 on success.
    virtual DWORD QueryServiceConfig2(const wchar_t* serviceName, DWORD level, std::vector<BYTE>& buffer) = 0;
};

IServiceConfigOs& SystemServiceConfigOs();

constexpr DWORD kRestartDelayMs = 60000;
constexpr DWORD kRestartCount = 3;           // the first failure and two more
constexpr DWORD kFailureResetSeconds = 86400;

// The system error codes of the two settings, 0 for success.
struct RestartSetting {
    DWORD actionsError = 0;  // the restarts
    DWORD flagError = 0;     // the flag for error stops; not tried when the restarts failed
};

// Sets the restarts, then the flag that applies them to a stop with an
// error exit code.
RestartSetting SetRestartOnFailure(IServiceConfigOs& os, const wchar_t* serviceName);

enum class RestartOnFailure {
    Present,  // the first failure restarts the service (and, where it can be read, the flag is set)
    Missing,  // the manager answers, and no restart is set (or the flag is off)
    Unknown,  // the manager does not answer the question (Wine 8: ERROR_INVALID_LEVEL), or no access
};

// error holds the failing call's code for Unknown, else 0.
RestartOnFailure QueryRestartOnFailure(IServiceConfigOs& os, const wchar_t* serviceName, DWORD& error);
