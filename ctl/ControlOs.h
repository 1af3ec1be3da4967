// What Tandrelctl asks of the system besides the block, the clock and the
// sleeper: whether the supervisor's mutex exists, the installed service's
// stored parameters, state and restart on failure, who can write the working
// folder, and the console. The real one is thin calls of
// the Windows API; tests pass fakes.
#pragma once

#include <string>

#include <windows.h>

#include "FolderSecurity.h"
#include "ServiceRecovery.h"
#include "SupervisorNames.h"

class IControlOs : public IMutexProbe {
public:
    // A text value of the service's Parameters key; false when the key or the
    // value cannot be read.
    virtual bool ServiceParameter(const wchar_t* name, std::wstring& value) = 0;
    // The service's current state (SERVICE_STOPPED to SERVICE_PAUSED), or 0
    // with error set when it cannot be queried (ERROR_SERVICE_DOES_NOT_EXIST:
    // not installed).
    virtual DWORD ServiceState(DWORD& error) = 0;
    // Whether ordinary users can write a folder, as the installation judges
    // it; error holds the code when Unknown.
    virtual FolderWriters FolderWritersOf(const std::wstring& path, DWORD& error) = 0;
    // The service's restart after a failure; error holds the failing call's
    // code when Unknown.
    virtual RestartOnFailure ServiceRestartOnFailure(DWORD& error) = 0;
    // Standard output and standard error; the text is ours or escaped.
    virtual void Out(const std::wstring& text) = 0;
    virtual void Err(const std::wstring& text) = 0;
    // UTF-8 text to standard output as it is, line feeds unchanged: formats
    // read by programs want no CR LF.
    virtual void OutUtf8(const std::string& bytes) = 0;
};

IControlOs& SystemControlOs();
