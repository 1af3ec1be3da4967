// The controller's daily trace and error files, and the deletion of old ones.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Clock.h"
#include "ControllerOs.h"

enum LogSeverity : int32_t {
    LogInfo = 0,
    LogWarning = 1,
    LogError = 2,
    LogFatal = 3,
    LogTrace = 4,
};

class ControllerLog {
public:
    explicit ControllerLog(IClock& clock) : clock_(clock) {}

    void SetTraceLevel(int level) { traceLevel_ = level; }
    int TraceLevel() const { return traceLevel_; }
    // What the lines say of the writer: whether it obtained the
    // single-instance mutex (the dialog instance lets go of it once its
    // role is decided and still writes "D"), and whether it supervises.
    void SetRole(bool mutexObtained, bool supervisor) {
        mutexObtained_ = mutexObtained;
        supervisor_ = supervisor;
    }

    // The format is always the program's own text; outside text goes in as
    // an argument.
    void WriteTrace(int level, const wchar_t* format, ...);
    void WriteErrorLog(int severity, const wchar_t* format, ...);

    // A log named for today, or written by this process within the last day
    // of the monotonic clock: no sweep removes it.
    bool IsRecentLog(const std::wstring& name, uint64_t nowMs) const;

private:
    void NoteLogWritten(const std::wstring& name);

    IClock& clock_;
    int traceLevel_ = 0;
    bool mutexObtained_ = false;
    bool supervisor_ = false;
    std::map<std::wstring, uint64_t> logsWritten_;  // daily log name -> last write (monotonic)
};

// Deletes old trace and error files at most once per 12 hours of the
// monotonic clock, judged by each file's last-write time against UTC
// midnight minus the days to keep.
class LogRetention {
public:
    LogRetention(IClock& clock, IControllerOs& os, ControllerLog& log) : clock_(clock), os_(os), log_(log) {}

    // keepDaysText: the worker program's answer in slot 9; nothing is
    // removed while a restart is under way.
    void RemoveOldLogFiles(const wchar_t* keepDaysText, bool restartUnderway);
    // No sweep before this moment of the monotonic clock.
    uint64_t NextSweepMs() const { return nextLogCleanupMs_; }

private:
    IClock& clock_;
    IControllerOs& os_;
    ControllerLog& log_;
    uint64_t nextLogCleanupMs_ = 0;  // monotonic: a clock set back or forth moves no sweep
};
