#include "ChildProcess.h"

#include <vector>

#include "Handles.h"

namespace fw {

BOOL StartChildProcess(const std::wstring& application, const std::wstring& commandLine, const std::wstring& cwd,
                       PROCESS_INFORMATION& pi, DWORD& error, bool suspended) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    SECURITY_ATTRIBUTES threadInheritable = inheritable;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOW;
    // CreateProcessW may write into the command line.
    std::vector<wchar_t> cmd(commandLine.begin(), commandLine.end());
    cmd.push_back(L'\0');
    // The environment block is needed only for the call itself.
    UniqueEnvironment environment(::GetEnvironmentStringsW());
    const DWORD flags = NORMAL_PRIORITY_CLASS | CREATE_UNICODE_ENVIRONMENT | (suspended ? CREATE_SUSPENDED : 0);
    const BOOL ok = ::CreateProcessW(application.c_str(), cmd.data(), &inheritable, &threadInheritable, TRUE, flags,
                                     environment.get(), cwd.c_str(), &si, &pi);
    error = ok ? 0 : ::GetLastError();
    return ok;
}

}  // namespace fw
