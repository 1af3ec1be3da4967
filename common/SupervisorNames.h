// Where another process finds the supervisor of a PRGPATH. The supervisor
// creates its mutex and block under the unprefixed names, which belong to the
// namespace of its own session, and its mutex also under the "Global\" name
// where it may. A supervisor that the service runs lives in the services'
// session; a process on a desktop reaches its names only with the "Global\"
// prefix. So onlookers try the prefixed names first and fall back to the
// unprefixed ones, which serve a supervisor started by hand in their own
// session; the block of one found under "Global\" that has none there is
// such a supervisor's, under the unprefixed name.
#pragma once

#include <string>

#include <windows.h>

extern const wchar_t kGlobalPrefix[];  // "Global\"

class IMutexProbe {
public:
    virtual ~IMutexProbe() = default;
    // ERROR_SUCCESS when a mutex of that name exists (it is opened for
    // SYNCHRONIZE only and closed again); otherwise the system error of the
    // open: ERROR_FILE_NOT_FOUND when there is none, ERROR_ACCESS_DENIED when
    // one exists that this account may not open.
    virtual DWORD ProbeMutex(const std::wstring& name) = 0;
    // The same for a block (a file mapping), opened for reading only.
    virtual DWORD ProbeBlock(const std::wstring& name) = 0;
};

IMutexProbe& SystemMutexProbe();

// A mutex (or block) that exists, whether or not this account may open it.
inline bool MutexExists(DWORD probeResult) {
    return probeResult == ERROR_SUCCESS || probeResult == ERROR_ACCESS_DENIED;
}

struct SupervisorLocation {
    bool found = false;   // a mutex exists under mutexName
    bool global = false;  // the names carry the "Global\" prefix
    DWORD probeResult = ERROR_FILE_NOT_FOUND;  // of mutexName
    std::wstring mutexName;
    std::wstring sharedMemoryName;
};

// Looks for the supervisor's mutex as "Global\" + mutexName, then as
// mutexName. The names of the first that exists, or the unprefixed names
// with found false; for a mutex found under "Global\" whose block is only
// under the unprefixed name, that block.
SupervisorLocation LocateSupervisor(const std::wstring& mutexName, IMutexProbe& probe);
