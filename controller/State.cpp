// The supervisor's own record in its working folder: itself and every
// worker, with the identity of each process, for a successor and for
// onlookers.
#include "TandrelApp.h"
#include "TextUtil.h"

// Builds the record that OpenPredecessorWorkers of the next supervisor parses to find processes
// still running. PublishState takes the supervisor's state from RunState, then adds one record per
// table entry, one for each ending process no entry has claimed, and one for the update. The
// caller decides when to publish, from stateDirty or HeartbeatDue. In the run state an ended loop
// outranks a quit, a quit a restart; startTime is still 0 while InitInstance takes over the block,
// which gives Starting.
SupervisorRunState CTandrelApp::RunState() const {
    if (loopEnded) return SupervisorRunState::Ended;
    const ReplMemData& block = replMem.Data();
    if (block.QuitRequested) return SupervisorRunState::Quitting;
    if (block.StopRelay) return SupervisorRunState::Restarting;
    return startTime == 0 ? SupervisorRunState::Starting : SupervisorRunState::Running;
}

// Zero in lastPublishMs means nothing was published yet, so the first call is due at once.
bool CTandrelApp::HeartbeatDue() {
    return lastPublishMs == 0 || clock_.MonotonicMs() - lastPublishMs >= kHeartbeatEveryMs;
}

// The publish time is stamped before the write, so a failed write also counts as a heartbeat; its
// retry comes through stateDirty instead.
void CTandrelApp::PublishState() {
    lastPublishMs = clock_.MonotonicMs();
    SupervisorState state;
    SupervisorRecord& s = state.supervisor;
    s.pid = ::GetCurrentProcessId();
    // A successor ignores the record unless this name equals its own block's, ignoring case.
    s.block = sharedMemoryName;
    s.heartbeat = clock_.Now();
    s.heartbeatTick = clock_.MonotonicMs();
    // Counted back on the monotonic clock, so setting the calendar does not change the age: 90500
    // ms since startTickMs gives a start 90 s before the heartbeat.
    s.started = startTickMs ? s.heartbeat - static_cast<int64_t>((clock_.MonotonicMs() - startTickMs) / 1000) : startTime;
    s.state = RunState();
    s.lockGiveUps = lockGiveUps;
    s.lockTakeovers = lockTakeovers;
    s.nextUpdate = nextStartUpdateTime;

    // The local copy is used without a Read, since OnLockGiveUp publishes while another party
    // holds the lock word.
    const ReplMemData& block = replMem.Data();
    const int64_t now = clock_.Now();
    const uint64_t nowMs = clock_.MonotonicMs();
    std::vector<bool> endingShown(endingProcesses.size(), false);
    // Finds the first ending process an entry is waiting for and marks it as shown. Relay and orig
    // match by mode alone, push also by folder name.
    const auto endingOf = [&](int32_t mode, const std::wstring& location) -> const EndingProcess* {
        for (size_t k = 0; k < endingProcesses.size(); ++k) {
            const EndingProcess& p = endingProcesses[k];
            if (p.mode != mode || (mode == ReplPush && !SameFileName(p.location, location))) continue;
            endingShown[k] = true;
            return &p;
        }
        return nullptr;
    };
    for (int i = 0; i < objectCount; ++i) {
        const LocationObject& entry = locationObjects[i];
        WorkerRecord w;
        w.kind = entry.mode == ReplRelay ? WorkerKind::Relay : entry.mode == ReplOrig ? WorkerKind::Orig : WorkerKind::Push;
        if (w.kind == WorkerKind::Push) w.location = BoundedText(entry.locationId, kLocationIdUnits);
        if (!entry.notRunning) {
            w.state = WorkerState::Running;
            w.pid = entry.process.dwProcessId;
            w.created = entry.created;
            // The start as the calendar sees it now: its age is the
            // monotonic one, whatever the clock was set to meanwhile.
            w.started = now - static_cast<int64_t>((nowMs - entry.startTick) / 1000);
        } else if (const EndingProcess* ending = endingOf(entry.mode, w.location)) {
            // Tested before the stop flags, so the process id stays in the record during a quit or
            // restart.
            w.state = WorkerState::Ending;
            w.pid = ending->pid;
            w.created = ending->created;
        } else if (block.QuitRequested || (entry.mode == ReplRelay ? block.StopRelay : block.StopPushOrig)) {
            w.state = WorkerState::Stopped;
        } else if (entry.throttle.notBeforeMs > nowMs) {
            w.state = WorkerState::Delayed;
            // Rounded up to whole seconds: 1500 ms left gives 2, so the time shown is not too
            // early.
            w.notBefore = now + static_cast<int64_t>((entry.throttle.notBeforeMs - nowMs + 999) / 1000);
        } else {
            w.state = WorkerState::Waiting;
        }
        w.starts = entry.stats.starts;
        w.hasExit = entry.stats.hasExit;
        w.exitCode = entry.stats.lastExitCode;
        w.exitTime = entry.stats.lastExitTime;
        w.overdue = entry.stats.overdueKills;
        state.workers.push_back(w);
    }
    // Processes that are ending keep their identity in the record: a
    // successor must wait for them as well.
    for (size_t k = 0; k < endingProcesses.size(); ++k) {
        if (endingShown[k]) continue;
        const EndingProcess& p = endingProcesses[k];
        WorkerRecord w;
        w.kind = p.mode == ReplRelay ? WorkerKind::Relay : p.mode == ReplOrig ? WorkerKind::Orig : WorkerKind::Push;
        w.location = p.location;
        w.state = WorkerState::Ending;
        w.pid = p.pid;
        w.created = p.created;
        state.workers.push_back(w);
    }
    if (updateProcess.hProcess || updateStats.starts > 0 || updateStats.hasExit) {
        WorkerRecord w;
        w.kind = WorkerKind::Update;
        // The handle can outlive the process, so a wait of 0 ms tells whether it still runs.
        const bool runs = updateProcess.hProcess && os_.WaitOne(updateProcess.hProcess, 0) == WAIT_TIMEOUT;
        w.state = runs ? WorkerState::Running : WorkerState::Waiting;
        if (runs) {
            w.pid = updateProcess.dwProcessId;
            w.created = updateCreated;
            // An update taken over from a predecessor has no start tick here; its recorded start
            // time is used.
            w.started = updateStartTick ? now - static_cast<int64_t>((nowMs - updateStartTick) / 1000) : updateStartTime;
        }
        w.starts = updateStats.starts;
        w.hasExit = updateStats.hasExit;
        w.exitCode = updateStats.lastExitCode;
        w.exitTime = updateStats.lastExitTime;
        state.workers.push_back(w);
    }
    // A record that could not be written is tried again at the next pass.
    const bool written = os_.WriteWholeFile(StateFilePath(), SerializeState(state));
    // Equal values mean the outcome changed: a first failure or the first success after one is
    // logged, repeats are not.
    if (written == stateWriteFailing)
        WriteErrorLog(written ? LogInfo : LogError,
                      written ? L"The record of the workers %s can be written again."
                              : L"The record of the workers %s cannot be written: a successor would not know which "
                                L"workers of this supervisor still run.",
                      StateFilePath().c_str());
    stateWriteFailing = !written;
    stateDirty = !written;
}
