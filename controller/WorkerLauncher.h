// Starting the worker program once per worker, and the delay of the next
// start of a worker that ends (or cannot be started) soon after its start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <windows.h>

#include "Clock.h"
#include "ControllerLog.h"
#include "ControllerOs.h"

// Delays the next start of a worker that ends (or cannot be started) soon
// after its start: a crash loop must not start processes and write log lines
// as fast as the machine allows.
struct RestartThrottle {
    static constexpr int64_t kQuickRunSeconds = 2;
    static constexpr int64_t kFirstRestartDelay = 1;
    static constexpr int64_t kMaxRestartDelay = 60;

    int32_t quickEnds = 0;     // quick ends in a row
    uint64_t notBeforeMs = 0;  // no start before this moment of the monotonic clock
    bool reported = false;     // the throttle line was written, the recovery line not yet

    bool StartAllowed(IClock& clock) const { return notBeforeMs <= clock.MonotonicMs(); }
    // A run shorter than kQuickRunSeconds (or a failed start) delays the next
    // start by 1 s, doubling up to 60 s; a longer run resets it. name:
    // "Relay", "Orig", "Update" or the location ID.
    void NoteEnd(IClock& clock, ControllerLog& log, const std::wstring& name, int64_t runSeconds, DWORD exitCode,
                 bool startFailed);
};

// The USERID token of a worker's command line for an account name.
std::wstring UserIdArgument(const std::wstring& user);

class WorkerLauncher {
public:
    WorkerLauncher(IControllerOs& os, ControllerLog& log) : os_(os), log_(log) {}

    // The worker program, the argument text handed to every worker (the
    // controller's own, with a PRGPATH token rewritten when its value had to
    // be cleaned up), and the folder the workers' folders lie in.
    void Configure(const std::wstring& workerPath, const std::wstring& arguments, const std::wstring& workDir);
    const std::wstring& WorkerPath() const { return workerPath_; }
    const std::wstring& WorkDir() const { return workDir_; }

    // reportFailure false: a failed start writes no error line (the worker's
    // start is throttled and was reported already). record, when given, is
    // called with the new process's creation time before the process runs,
    // and says whether the record was written: a worker that is not
    // recorded, or that cannot be resumed, is ended before it runs and its
    // start fails. Only the process handle is kept in pi; the caller owns it.
    BOOL LaunchWorker(const wchar_t* modeArgs, const wchar_t* subDir, PROCESS_INFORMATION& pi,
                      bool reportFailure = true, const std::function<bool(uint64_t)>& record = nullptr);

private:
    IControllerOs& os_;
    ControllerLog& log_;
    std::wstring workerPath_;
    std::wstring arguments_;
    std::wstring workDir_;
};
