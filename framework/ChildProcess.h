// Starting a child the way both programs start theirs: inheritable process
// and thread handles, handle inheritance on, the caller's own Unicode
// environment, normal priority, a given current directory, shown.
#pragma once

#include <string>

#include <windows.h>

namespace fw {

// On failure returns FALSE and error holds the system error of the call.
// suspended: the child's first thread waits for ResumeThread.
BOOL StartChildProcess(const std::wstring& application, const std::wstring& commandLine, const std::wstring& cwd,
                       PROCESS_INFORMATION& pi, DWORD& error, bool suspended = false);

}  // namespace fw
