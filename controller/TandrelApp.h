// The controller's application object: role decision at start-up, the
// supervision loop, the worker table and the logs.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include "Application.h"
#include "Clock.h"
#include "ControllerOs.h"
#include "ReplMemManager.h"
#include "SupervisorState.h"

enum ReplMode : int32_t {
    ReplPush = 1,
    ReplRelay = 2,
    ReplOrig = 3,
};

enum LogSeverity : int32_t {
    LogInfo = 0,
    LogWarning = 1,
    LogError = 2,
    LogFatal = 3,
    LogTrace = 4,
};

constexpr int kLocationIdUnits = 16;
constexpr int kMaxLocationObjects = 64;

// Delays the next start of a worker that ends (or cannot be started) soon
// after its start: a crash loop must not start processes and write log lines
// as fast as the machine allows.
struct RestartThrottle {
    int32_t quickEnds = 0;     // quick ends in a row
    uint64_t notBeforeMs = 0;  // no start before this moment of the monotonic clock
    bool reported = false;     // the throttle line was written, the recovery line not yet
};

// What onlookers are shown of a worker: starts since the supervisor
// started, the last end, terminations for running too long.
struct WorkerStats {
    int64_t starts = 0;
    bool hasExit = false;
    DWORD lastExitCode = 0;
    int64_t lastExitTime = 0;
    int64_t overdueKills = 0;
};

struct LocationObject {
    int32_t mode = 0;
    wchar_t locationId[kLocationIdUnits] = {};
    bool notRunning = true;
    bool toRemove = false;
    int64_t startTime = 0;     // the calendar time of its start, for onlookers
    uint64_t startTick = 0;    // the same on the monotonic clock, for every duration
    PROCESS_INFORMATION process = {};
    RestartThrottle throttle;
    uint64_t created = 0;  // creation time of its process: with the id, its identity
    WorkerStats stats;
};

// A worker process whose kind and location get no new worker until it has
// ended: terminated and not ended yet, or left by a predecessor. The
// application owns the handle.
struct EndingProcess {
    int32_t mode = 0;
    std::wstring location;  // push location ID; empty for relay and orig
    HANDLE process = nullptr;
    DWORD pid = 0;
    uint64_t created = 0;
    std::wstring name;      // "Relay", "Orig" or the location ID, for messages
    bool reported = false;  // the line that it would not end was written
};

// "Relay", "Orig" or the location ID of a table entry, for messages.
std::wstring WorkerName(const LocationObject& entry);
// The USERID token of a worker's command line for an account name.
std::wstring UserIdArgument(const std::wstring& user);

// Holds the single-instance mutex; holding it marks a running supervisor.
class NamedMutex {
public:
    NamedMutex() = default;
    ~NamedMutex() = default;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    void Create(const wchar_t* name);
    // Lets go of the handle once the role is decided, so that only a
    // supervisor keeps the name alive.
    void Close() { handle.reset(); }
    bool IsValid() const { return handle.valid(); }
    // A handle was obtained, whether or not it is still held.
    bool WasHeld() const { return wasHeld; }
    bool AlreadyExists() const { return lastError == ERROR_ALREADY_EXISTS; }

    DWORD lastError = 0;
    fw::UniqueHandle handle;
    bool wasHeld = false;
};

class CTandrelApp : public fw::Application, public ILockArbiter {
public:
    explicit CTandrelApp(IClock& clock = SystemClock(), ISleeper& sleeper = SystemSleeper(),
                         IControllerOs& os = SystemControllerOs());
    ~CTandrelApp() override;

    BOOL InitInstance() override;
    int Run() override;

    // Start-up (command line, names, role).
    bool ParseArgs();
    // Refused start: a supervisor for this PRGPATH runs (here or, under the
    // "Global\" name, in another session). Lets go of the mutex first.
    void RefuseSecondSupervisor();
    // Takes the block over: ends the workers a predecessor left running
    // (named exactly by its record in the working folder), adopts its update
    // worker, then writes the block whole. False when the write failed.
    bool TakeOverBlock();
    bool WriteInitialBlock();
    // The predecessor's workers that still run, opened by their recorded
    // identity, go to endingProcesses; an update worker among them is adopted.
    void OpenPredecessorWorkers();
    // Asks them to end, waits up to kPredecessorWaitSeconds with their stop
    // flags set, then terminates the ones left.
    void StopPredecessorWorkers();
    // Waits up to ms in all for the ending processes to end; those that do
    // are closed and removed from the list.
    void WaitForEnds(unsigned long ms);
    // The own record of the supervisor and its workers, written whole.
    std::wstring StateFilePath() const;
    void PublishState();
    // The record is written again after this long even when nothing changed:
    // its time is the heartbeat onlookers judge the loop by.
    static constexpr uint64_t kHeartbeatEveryMs = 2000;
    bool HeartbeatDue();
    uint64_t lastPublishMs = 0;
    SupervisorRunState RunState() const;
    // Dialog instance: takes the "Global\" names when the supervisor is
    // found under them (one that the service runs in its own session).
    void UseGlobalNamesWhereFound();
    // Supervision loop.
    int WaitForWorkers();
    // The loop's Read; a give-up is retried so a stuck word is freed at once.
    bool ReadBlock();
    // Closes an ended worker's handle, clears its record and removes the
    // entry when it is marked for removal.
    void MarkWorkerEnded(int index);
    // Ending processes that have ended let their kind start again.
    void CheckEndingProcesses();
    bool StartBlockedByEnding(int32_t mode, const std::wstring& location);
    // A worker ended or was terminated while the lock word was held: it may
    // have been the holder.
    void NoteEndInsideLock(const std::wstring& name, DWORD pid, bool terminated);
    // Any worker process of this installation may still run.
    bool AnyWorkerMayRun();
    bool StopRequestedFor(int32_t mode);
    // Worker launcher.
    // reportFailure false: a failed start writes no error line (the worker's
    // start is throttled and was reported already).
    // record, when given, is called with the new process's creation time
    // before the process runs.
    BOOL LaunchWorker(const wchar_t* modeArgs, const wchar_t* subDir, PROCESS_INFORMATION& pi,
                      bool reportFailure = true, const std::function<void(uint64_t)>& record = nullptr);
    // A worker of the table was started: its entry and the record.
    void NoteWorkerStarted(LocationObject& entry, uint64_t created);
    // completingRestart: a restart is under way and no relay worker runs to
    // end it; this start clears StopRelay, as a relay worker would.
    BOOL StartRelay(bool completingRestart = false);
    // A pass in the restarting state: the relay is started by the supervisor
    // when none runs to clear StopRelay (none ran at the request, or no
    // worker has run for kRestartQuietLimitMs).
    void HandleRestart();
    bool RestartWantsRelay() const;
    BOOL StartOrig();
    BOOL StartPush(int index);
    void KillOverdueWorkers();
    // Crash-loop throttle: a run shorter than kQuickRunSeconds (or a failed
    // start) delays the next start by 1 s, doubling up to 60 s; a longer run
    // resets it. name: "Relay", "Orig", "Update" or the location ID.
    void NoteWorkerEnd(RestartThrottle& throttle, const std::wstring& name, int64_t runSeconds, DWORD exitCode,
                       bool startFailed);
    // Running throttled workers that have run long enough are reported recovered.
    void NoteRecoveredWorkers();
    bool StartAllowed(const RestartThrottle& throttle) { return throttle.notBeforeMs <= clock_.MonotonicMs(); }
    // Milliseconds until the earliest delayed start of a pending entry, or
    // `limit` when none is due sooner.
    DWORD MsUntilNextDelayedStart(DWORD limit);
    // Update scheduler.
    BOOL ScheduleUpdate();
    bool ParseUpdateAttribut();
    bool ComputeTimeFrame();
    // A local wall-clock time on the date `days` after today's (tm_isdst -1:
    // as the date's rule says).
    int64_t LocalTimeOn(const struct tm& today, int days, int32_t secondsAfterMidnight, int isDst = -1);
    // Worker table.
    void InitLocationObjects();
    void LoadLocations(const wchar_t* list);
    // False only when the ID was refused for lack of room in the table.
    bool AddLocationObject(const wchar_t* id, int32_t mode);
    void StartPendingWorkers();
    void RemoveLocationObject(int index);
    void ClearLocationObject(int index);
    void MarkPushObjectsForRemoval();
    // Removes the entries marked for removal whose worker does not run.
    void RemoveIdleMarkedEntries();
    // Logs. The format is always the program's own text; outside text goes in
    // as an argument.
    void WriteTrace(int level, const wchar_t* format, ...);
    void WriteErrorLog(int severity, const wchar_t* format, ...);
    // Log retention.
    void RemoveOldLogFiles();
    // A log named for today, or written by this process within the last day
    // of the monotonic clock: no sweep removes it.
    bool IsRecentLog(const std::wstring& name, uint64_t nowMs);
    void NoteLogWritten(const std::wstring& name);
    std::map<std::wstring, uint64_t> logsWritten;  // daily log name -> last write (monotonic)
    // Dialog instance: shows the controller dialog over replMem, returns its
    // modal result.
    virtual INT_PTR RunDialog();

    // Members, in the order of the application's data model.
    bool isSupervisor = false;
    std::wstring prgPath;
    std::wstring workerPath;
    std::wstring mutexName;
    std::wstring sharedMemoryName;
    std::wstring workDir;
    int64_t startTime = 0;
    int traceLevel = 0;
    bool noDialog = false;
    int64_t nextStartUpdateTime = 0;
    std::wstring updateAttribut;
    int64_t timeFrameBegin = 0;
    int64_t timeFrameEnd = 0;
    int32_t frameBeginSecs = 0;
    int32_t frameEndSecs = 0;
    PROCESS_INFORMATION updateProcess = {};
    uint64_t nextLogCleanupMs = 0;  // monotonic: a clock set back or forth moves no sweep
    NamedMutex mutex;
    ReplMemManager replMem;
    LocationObject locationObjects[kMaxLocationObjects];
    int32_t objectCount = 0;
    int32_t locationsLoaded = 0;

    static constexpr int64_t kQuickRunSeconds = 2;
    static constexpr int64_t kFirstRestartDelay = 1;
    static constexpr int64_t kMaxRestartDelay = 60;
    RestartThrottle updateThrottle;
    uint64_t updateCreated = 0;
    int64_t updateStartTime = 0;
    uint64_t updateStartTick = 0;
    WorkerStats updateStats;
    // Location IDs refused for lack of room since the list was last read whole.
    std::set<std::wstring> refusedForRoom;
    // The invalid-frame error line was written for the current setting.
    bool frameInvalidReported = false;
    // The argument text handed to the workers: the controller's own, with a
    // PRGPATH token rewritten when its value had to be cleaned up.
    std::wstring workerArguments;

    // Predecessors' workers and the lock word.
    static constexpr int64_t kLockReportEverySeconds = 60;
    static constexpr int kPredecessorWaitSeconds = 120;
    static constexpr unsigned long kPredecessorPollMs = 500;
    // How long a terminated process is waited for before its replacement
    // waits for it in later passes instead.
    static constexpr unsigned long kTerminationWaitMs = 5000;
    // While a process is ending, passes look at it this often.
    static constexpr DWORD kEndingPollMs = 1000;
    static constexpr UINT kTerminatedExitCode = 250;
    std::vector<EndingProcess> endingProcesses;

    // The restart under way, as the loop has seen it.
    static constexpr uint64_t kRestartQuietLimitMs = 5 * 60 * 1000;
    struct RestartSeen {
        bool seen = false;
        bool relayRan = false;      // a relay worker ran when the restart was first seen
        uint64_t quietSinceMs = 0;  // since when no worker of the table runs; 0 while one does
        bool quietReported = false;
    } restart;
    bool relayRanBeforeWait = false;  // at the start of this pass's wait
    bool lastRelayEndQuick = false;   // the relay's last end came soon after its start

    // The supervisor's judgement of a held lock word: taken from its holder
    // only on evidence that the holder has ended, else reported at most once
    // a minute with who holds it and for how long.
    bool OnLockGiveUp(int consecutive, DWORD notedHolder) override;
    struct EndInsideLock {
        std::wstring name;
        DWORD pid = 0;
        bool terminated = false;
        uint64_t atMs = 0;         // when the end was seen
        uint64_t obtainedAt = 0;   // the lock's obtain count then
    };
    std::vector<EndInsideLock> endsInsideLock;
    uint64_t lockHeldSinceMs = 0;  // since when the word is seen held; 0 when not
    uint64_t lastLockReportMs = 0;
    bool lockReported = false;
    int64_t lockGiveUps = 0;
    int64_t lockTakeovers = 0;
    bool blockInitialized = true;  // false only while a start-up write waits for the lock
    bool stateDirty = true;
    bool stateWriteFailing = false;
    bool loopEnded = false;
    uint64_t startTickMs = 0;  // the supervisor's start on the monotonic clock

protected:
    IClock& clock_;
    ISleeper& sleeper_;
    IControllerOs& os_;
};
