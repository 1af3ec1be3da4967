// The worker table: the relay and orig entries and one push entry per
// location, their starts, ends and crash-loop delays, the processes that are
// ending, the restart under way, and the end of workers that run too long.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include "BlockRequests.h"
#include "Clock.h"
#include "ControllerLog.h"
#include "ControllerOs.h"
#include "LockArbiter.h"
#include "ReplMemManager.h"
#include "StateRecorder.h"
#include "WorkerLauncher.h"
#include "WorkerFolder.h"
#include "WorkerModes.h"

constexpr int kLocationIdUnits = static_cast<int>(kLocationIdMaxChars) + 1;
constexpr int kMaxLocationObjects = 64;
static_assert(LockArbiter::kMaxEndsInsideLock == 2 * kMaxLocationObjects, "two ends inside the lock per entry");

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
// ended: terminated and not ended yet, or left by a predecessor. The table
// owns the handle.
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

class WorkerTable : public IRecordContent {
public:
    // How long a terminated process is waited for before its replacement
    // waits for it in later passes instead.
    static constexpr unsigned long kTerminationWaitMs = 5000;
    // While a process is ending, passes look at it this often.
    static constexpr DWORD kEndingPollMs = 1000;
    static constexpr DWORD kIdlePauseMs = 500;

    WorkerTable(IClock& clock, ISleeper& sleeper, IControllerOs& os, ReplMemManager& block, ControllerLog& log,
                StateRecorder& recorder, LockArbiter& arbiter, WorkerLauncher& launcher);
    ~WorkerTable() override = default;
    WorkerTable(const WorkerTable&) = delete;
    WorkerTable& operator=(const WorkerTable&) = delete;

    // Entries.
    void InitLocationObjects();
    void LoadLocations(const wchar_t* list);
    // False only when the ID was refused for lack of room in the table.
    bool AddLocationObject(const wchar_t* id, int32_t mode);
    void RemoveLocationObject(int index);
    int32_t Count() const { return objectCount_; }
    const LocationObject& Entry(int index) const { return entries_[index]; }
    // The locations list was read whole (0 while a fresh one is awaited).
    int32_t LocationsLoaded() const { return locationsLoaded_; }

    // Starts.
    void StartPendingWorkers();
    // completingRestart: a restart is under way and no relay worker runs to
    // end it; this start clears StopRelay, as a relay worker would.
    BOOL StartRelay(bool completingRestart = false);
    BOOL StartOrig();
    BOOL StartPush(int index);

    // Ends. One wait of the loop over the running workers; ended ones are
    // marked. Returns 10 after an idle pause, else 0.
    int WaitForWorkers();
    void MarkWorkerEnded(int index);
    // Running throttled workers that have run long enough are reported recovered.
    void NoteRecoveredWorkers();
    void KillOverdueWorkers();
    // Any entry's worker does not run: a quit then ends the loop.
    bool AnyEntryNotRunning() const;
    // Any worker process of the table may still run, or is ending.
    bool AnyWorkerMayRun() const;

    // Processes that are ending.
    void AddEnding(const EndingProcess& process);
    bool NothingEnding() const { return ending_.empty(); }
    size_t EndingCount() const { return ending_.size(); }
    void ForEachEnding(const std::function<void(EndingProcess&)>& visit);
    // Ending processes that have ended let their kind start again.
    void CheckEndingProcesses();
    // Waits up to ms in all for the ending processes to end.
    void WaitForEnds(unsigned long ms);

    // The restart. Called in each pass that finds StopRelay set
    // (HandleRestart) or not (RestartOver).
    void HandleRestart();
    void RestartOver() { restart_ = RestartSeen{}; }

    // Milliseconds until the earliest delayed start of a pending entry, or
    // `limit` when none is due sooner.
    DWORD MsUntilNextDelayedStart(DWORD limit);

    void AddTo(SupervisorState& state, int64_t now, uint64_t nowMs) override;

private:
    struct RestartSeen {
        bool seen = false;
        bool relayRuns = false;  // a relay worker ran at the last pass that saw the restart
    };

    // False when the record could not be written.
    bool NoteWorkerStarted(LocationObject& entry, uint64_t created);
    // Starts the entry's worker; a failed start delays the next (name: for messages).
    BOOL LaunchEntry(LocationObject& entry, const std::wstring& modeArgs, const std::wstring& subDir,
                     const std::wstring& name);
    bool StartBlockedByEnding(int32_t mode, const std::wstring& location) const;
    bool StopRequestedFor(int32_t mode);
    void ClearLocationObject(int index);
    void MarkPushObjectsForRemoval();
    // Removes the entries marked for removal whose worker does not run.
    void RemoveIdleMarkedEntries();

    IClock& clock_;
    ISleeper& sleeper_;
    IControllerOs& os_;
    ReplMemManager& block_;
    BlockRequests requests_;
    ControllerLog& log_;
    StateRecorder& recorder_;
    LockArbiter& arbiter_;
    WorkerLauncher& launcher_;

    LocationObject entries_[kMaxLocationObjects];
    int32_t objectCount_ = 0;
    int32_t locationsLoaded_ = 0;
    // Location IDs refused for lack of room since the list was last read whole.
    std::set<std::wstring> refusedForRoom_;
    std::vector<EndingProcess> ending_;
    RestartSeen restart_;
};
