// Starting the worker program, with the command line and the folder of its
// kind, and the crash-loop delay of the next start.
#include <algorithm>
#include <climits>

#include "WorkerLauncher.h"

#include "SupervisorState.h"

std::wstring UserIdArgument(const std::wstring& user) {
    // An account name with blanks ("NETWORK SERVICE") must stay one token.
    for (wchar_t c : user)
        if (static_cast<unsigned>(c) <= 32) return L"USERID=\"" + user + L"\"";
    return L"USERID=" + user;
}

void WorkerLauncher::Configure(const std::wstring& workerPath, const std::wstring& arguments,
                               const std::wstring& workDir) {
    workerPath_ = workerPath;
    arguments_ = arguments;
    workDir_ = workDir;
}

BOOL WorkerLauncher::LaunchWorker(const wchar_t* modeArgs, const wchar_t* subDir, PROCESS_INFORMATION& pi,
                                  bool reportFailure, const std::function<bool(uint64_t)>& record) {
    const std::wstring cwd = workDir_ + L"\\" + subDir;
    os_.CreateDirectoryPath(cwd);

    std::wstring commandLine = L"\"" + workerPath_ + L"\" " + modeArgs + L" " + arguments_ + L" ";
    std::wstring user;
    if (os_.UserName(user) && !user.empty()) commandLine += UserIdArgument(user) + L" ";
    commandLine += L"AUTOLOGIN=1";

    log_.WriteTrace(1, L"start: %s , (workdir:%s) ", commandLine.c_str(), cwd.c_str());

    DWORD error = 0;
    if (os_.CreateWorkerProcess(workerPath_, commandLine, cwd, pi, error)) {
        // Recorded before it runs: a successor must know every worker of
        // ours, whenever this supervisor ends. One that is not recorded would
        // run unknown to a successor, which would start a second beside it;
        // one that cannot be resumed would show as running and never look
        // at its flags. Either is ended before it runs.
        std::wstring failure;
        if (record && !record(os_.CreationTimeOf(pi.hProcess)))
            failure = L"was created but could not be recorded";
        else if (!os_.ResumeWorker(pi.hThread, error))
            failure = L"could not be resumed (error " + std::to_wstring(static_cast<int>(error)) + L")";
        // Only the process handle is kept; its owner takes it from here on.
        os_.CloseProcessHandle(pi.hThread);
        pi.hThread = nullptr;
        if (failure.empty()) return TRUE;
        DWORD terminateError = 0;
        if (!os_.Terminate(pi.hProcess, kTerminatedExitCode, terminateError))
            failure += L"; it could not be ended (error " + std::to_wstring(static_cast<int>(terminateError)) +
                       L") and stays suspended";
        else
            failure += L": it was ended before it ran";
        const std::wstring line = L"Worker process " + std::to_wstring(pi.dwProcessId) + L" (" + modeArgs + L") " +
                                  failure + L"; its start is tried again as a failed one.";
        if (reportFailure) log_.WriteErrorLog(LogError, L"%s", line.c_str());
        log_.WriteTrace(1, L"%s", line.c_str());
        os_.CloseProcessHandle(pi.hProcess);
        pi = PROCESS_INFORMATION{};
        return FALSE;
    }
    const int code = static_cast<int>(error);
    if (reportFailure) log_.WriteErrorLog(LogError, L"Create \"%s\" failed, last error: %d", workerPath_.c_str(), code);
    log_.WriteTrace(1, L"Create \"%s\" failed, last error: %d", workerPath_.c_str(), code);
    return FALSE;
}

void RestartThrottle::NoteEnd(IClock& clock, ControllerLog& log, const std::wstring& name, int64_t runSeconds,
                              DWORD exitCode, bool startFailed) {
    if (!startFailed && runSeconds >= kQuickRunSeconds) {
        if (reported)
            log.WriteErrorLog(LogInfo,
                              L"Worker %s has run for %d s: it is started again without delay after its next end.",
                              name.c_str(), static_cast<int>(runSeconds));
        *this = RestartThrottle{};
        return;
    }
    const int doublings = quickEnds < 6 ? quickEnds : 6;
    const int64_t delay = std::min(kMaxRestartDelay, kFirstRestartDelay << doublings);
    if (quickEnds < INT32_MAX) ++quickEnds;
    notBeforeMs = clock.MonotonicMs() + static_cast<uint64_t>(delay) * 1000;
    if (reported) return;
    reported = true;
    if (startFailed)
        log.WriteErrorLog(LogError,
                          L"Worker %s could not be started; it is tried again after a delay that doubles with every "
                          L"failed start (now %d s, at most %d s).",
                          name.c_str(), static_cast<int>(delay), static_cast<int>(kMaxRestartDelay));
    else
        log.WriteErrorLog(LogError,
                          L"Worker %s ended %d s after its start with exit code 0x%08X; it is started again after a "
                          L"delay that doubles with every quick end (now %d s, at most %d s).",
                          name.c_str(), static_cast<int>(runSeconds), static_cast<unsigned>(exitCode),
                          static_cast<int>(delay), static_cast<int>(kMaxRestartDelay));
}
