// The supervisor's loop: keeps the relay, orig and push workers running,
// starts the update in its frame, removes old logs, and ends on a quit
// request with ControllerEnded set in the block.
#include <algorithm>
#include <climits>

#include "TandrelApp.h"
#include "TextUtil.h"

namespace {
constexpr DWORD kFirstPassPauseMs = 5000;
constexpr DWORD kIdlePauseMs = 500;
// One worker is waited for as long as several: the record's heartbeat is
// renewed at every pass, and onlookers take a loop that does not turn for a
// minute for a stuck one.
constexpr DWORD kSingleWaitMs = 5000;
constexpr DWORD kMultiWaitMs = 5000;
// The multi-object wait takes at most 63 handles together with the message input.
constexpr int kWaitGroup = MAXIMUM_WAIT_OBJECTS - 1;
}  // namespace

int CTandrelApp::Run() {
    if (!isSupervisor) return 255;
    InitLocationObjects();
    StartPendingWorkers();
    sleeper_.Sleep(kFirstPassPauseMs);

    for (;;) {
        // A block that could not be written at start-up (its word held) is
        // written before anything is started.
        if (!blockInitialized) blockInitialized = WriteInitialBlock();
        RemoveOldLogFiles();
        KillOverdueWorkers();
        CheckEndingProcesses();
        relayRanBeforeWait = objectCount > 0 && !locationObjects[0].notRunning;
        WaitForWorkers();
        NoteRecoveredWorkers();
        replMem.Read();  // a failed read leaves the previous local values
        const ReplMemData& block = replMem.Data();
        if (block.QuitRequested) {
            // Any one entry not running ends the loop.
            bool done = false;
            for (int i = 0; i < objectCount && !done; ++i) done = locationObjects[i].notRunning;
            if (done) break;
        } else if (!block.StopRelay) {
            restart = RestartSeen{};
            LoadLocations(replMem.TextOf(TextLocations));
            StartPendingWorkers();
            ScheduleUpdate();
        } else {
            HandleRestart();
        }
        if (stateDirty || HeartbeatDue()) PublishState();
    }

    replMem.Read();
    replMem.Data().ControllerEnded = 1;
    replMem.Write();
    // The workers still running are named for the successor, which waits
    // for them before it starts its own.
    loopEnded = true;
    PublishState();
    return 0;
}

bool CTandrelApp::OnLockGiveUp(int consecutive, DWORD notedHolder) {
    const uint64_t nowMs = clock_.MonotonicMs();
    constexpr uint64_t kLockWaitMs = 10000;
    ++lockGiveUps;
    stateDirty = true;
    // A pass that waits on a word a slow worker holds is alive: its
    // heartbeat says so, and onlookers keep "stuck" for a loop that does
    // not even give up any more.
    if (HeartbeatDue()) PublishState();
    // A give-up means the word was held through a whole lock wait.
    if (consecutive == 1 || lockHeldSinceMs == 0) lockHeldSinceMs = nowMs > kLockWaitMs ? nowMs - kLockWaitMs : 1;
    const int64_t heldFor = static_cast<int64_t>((nowMs - lockHeldSinceMs) / 1000);
    const auto takeOver = [&](const std::wstring& evidence) {
        ++lockTakeovers;
        lockHeldSinceMs = 0;
        endsInsideLock.clear();
        WriteErrorLog(LogError, L"Lock of the shared memory %s held for %d s: %s; the lock was taken over.",
                      sharedMemoryName.c_str(), static_cast<int>(heldFor), evidence.c_str());
        return true;
    };
    const auto report = [&](const std::wstring& who) {
        if (lockReported && nowMs - lastLockReportMs < kLockReportEverySeconds * 1000) return false;
        lockReported = true;
        lastLockReportMs = nowMs;
        WriteErrorLog(LogError,
                      L"Lock of the shared memory %s held for %d s by %s; it is left to its holder, working with the "
                      L"last copy.",
                      sharedMemoryName.c_str(), static_cast<int>(heldFor), who.c_str());
        return false;
    };

    if (notedHolder != 0) {
        // A party of this system noted itself: it decides by whether it runs.
        // A process created after the word was first seen held is not it.
        std::wstring image;
        const int64_t heldSince = clock_.Now() - heldFor;
        const uint64_t heldSinceFiletime = (static_cast<uint64_t>(heldSince) + 11644473600ULL) * 10000000ULL;
        if (notedHolder != ::GetCurrentProcessId() && !os_.ProcessRuns(notedHolder, heldSinceFiletime, image))
            return takeOver(L"its holder, process " + std::to_wstring(notedHolder) +
                            L" of this system, has ended");
        return report(L"process " + std::to_wstring(notedHolder) + (image.empty() ? L"" : L" (" + image + L")") +
                      L" of this system, which still runs");
    }
    // Not noted: a worker holds it, or a process that ended inside it. A
    // worker that ended while the word was held, which has not been free
    // since and stayed held through a whole lock wait after that end, was
    // the holder.
    for (const EndInsideLock& end : endsInsideLock) {
        if (end.obtainedAt != replMem.TimesObtained() || nowMs - end.atMs < kLockWaitMs) continue;
        return takeOver(L"worker " + end.name + L" (process " + std::to_wstring(end.pid) + L") " +
                        (end.terminated ? L"was terminated" : L"ended") + L" while it was held");
    }
    if (!AnyWorkerMayRun())
        return takeOver(L"no worker and no party of this system that could hold it runs any more");
    return report(L"a worker or another process that is not a party of this system, which may be slow");
}

void CTandrelApp::NoteEndInsideLock(const std::wstring& name, DWORD pid, bool terminated) {
    if (!replMem.WordHeld() || replMem.NotedHolder() != 0) return;
    if (endsInsideLock.size() >= static_cast<size_t>(kMaxLocationObjects) * 2) endsInsideLock.erase(endsInsideLock.begin());
    EndInsideLock end;
    end.name = name;
    end.pid = pid;
    end.terminated = terminated;
    end.atMs = clock_.MonotonicMs();
    end.obtainedAt = replMem.TimesObtained();
    endsInsideLock.push_back(end);
}

bool CTandrelApp::AnyWorkerMayRun() {
    for (int i = 0; i < objectCount; ++i)
        if (!locationObjects[i].notRunning) return true;
    if (!endingProcesses.empty()) return true;
    return updateProcess.hProcess && os_.WaitOne(updateProcess.hProcess, 0) == WAIT_TIMEOUT;
}

void CTandrelApp::CheckEndingProcesses() {
    for (size_t i = 0; i < endingProcesses.size();) {
        EndingProcess& p = endingProcesses[i];
        if (os_.WaitOne(p.process, 0) == WAIT_TIMEOUT) {
            ++i;
            continue;
        }
        NoteEndInsideLock(p.name, p.pid, false);
        if (p.reported)
            WriteErrorLog(LogInfo, L"Worker %s (process %u) has ended; a worker of its kind is started again.",
                          p.name.c_str(), static_cast<unsigned>(p.pid));
        os_.CloseProcessHandle(p.process);
        endingProcesses.erase(endingProcesses.begin() + static_cast<std::ptrdiff_t>(i));
        stateDirty = true;
    }
}

bool CTandrelApp::StartBlockedByEnding(int32_t mode, const std::wstring& location) {
    for (const EndingProcess& p : endingProcesses) {
        if (p.mode != mode) continue;
        // The folder decides: push_a1 and push_A1 are one folder.
        if (mode != ReplPush || SameFileName(p.location, location)) return true;
    }
    return false;
}

void CTandrelApp::MarkWorkerEnded(int index) {
    LocationObject& entry = locationObjects[index];
    const DWORD exitCode = os_.ExitCodeOf(entry.process.hProcess);
    NoteEndInsideLock(WorkerName(entry), entry.process.dwProcessId, false);
    entry.notRunning = true;
    os_.CloseProcessHandle(entry.process.hProcess);
    entry.process = PROCESS_INFORMATION{};
    entry.created = 0;
    entry.stats.hasExit = true;
    entry.stats.lastExitCode = exitCode;
    entry.stats.lastExitTime = clock_.Now();
    stateDirty = true;
    const int64_t runSeconds = static_cast<int64_t>((clock_.MonotonicMs() - entry.startTick) / 1000);
    if (entry.mode == ReplRelay) lastRelayEndQuick = runSeconds < kQuickRunSeconds;
    // A worker that ended on its stop flag (a quit or a restart) did what it
    // was asked: a short run then is no crash loop.
    if (runSeconds >= kQuickRunSeconds || !StopRequestedFor(entry.mode))
        NoteWorkerEnd(entry.throttle, WorkerName(entry), runSeconds, exitCode, false);
    if (entry.toRemove) RemoveLocationObject(index);
}

bool CTandrelApp::StopRequestedFor(int32_t mode) {
    replMem.Read();  // a failed read leaves the last copy, which may know
    const ReplMemData& block = replMem.Data();
    return block.QuitRequested != 0 || (mode == ReplRelay ? block.StopRelay : block.StopPushOrig) != 0;
}

void CTandrelApp::NoteWorkerEnd(RestartThrottle& throttle, const std::wstring& name, int64_t runSeconds,
                                DWORD exitCode, bool startFailed) {
    if (!startFailed && runSeconds >= kQuickRunSeconds) {
        if (throttle.reported)
            WriteErrorLog(LogInfo, L"Worker %s has run for %d s: it is started again without delay after its next end.",
                          name.c_str(), static_cast<int>(runSeconds));
        throttle = RestartThrottle{};
        return;
    }
    const int doublings = throttle.quickEnds < 6 ? throttle.quickEnds : 6;
    const int64_t delay = std::min(kMaxRestartDelay, kFirstRestartDelay << doublings);
    if (throttle.quickEnds < INT32_MAX) ++throttle.quickEnds;
    throttle.notBeforeMs = clock_.MonotonicMs() + static_cast<uint64_t>(delay) * 1000;
    if (throttle.reported) return;
    throttle.reported = true;
    if (startFailed)
        WriteErrorLog(LogError,
                      L"Worker %s could not be started; it is tried again after a delay that doubles with every failed "
                      L"start (now %d s, at most %d s).",
                      name.c_str(), static_cast<int>(delay), static_cast<int>(kMaxRestartDelay));
    else
        WriteErrorLog(LogError,
                      L"Worker %s ended %d s after its start with exit code 0x%08X; it is started again after a delay "
                      L"that doubles with every quick end (now %d s, at most %d s).",
                      name.c_str(), static_cast<int>(runSeconds), static_cast<unsigned>(exitCode),
                      static_cast<int>(delay), static_cast<int>(kMaxRestartDelay));
}

void CTandrelApp::NoteRecoveredWorkers() {
    const uint64_t nowMs = clock_.MonotonicMs();
    for (int i = 0; i < objectCount; ++i) {
        LocationObject& entry = locationObjects[i];
        const int64_t runSeconds = static_cast<int64_t>((nowMs - entry.startTick) / 1000);
        if (entry.notRunning || !entry.throttle.reported || runSeconds < kQuickRunSeconds) continue;
        NoteWorkerEnd(entry.throttle, WorkerName(entry), runSeconds, 0, false);
    }
}

void CTandrelApp::HandleRestart() {
    const uint64_t nowMs = clock_.MonotonicMs();
    bool anyRuns = false;
    for (int i = 0; i < objectCount; ++i) anyRuns = anyRuns || !locationObjects[i].notRunning;
    if (!restart.seen) {
        restart.seen = true;
        // A relay that ran when the request came ends the restart itself;
        // one that ended at once after its start (a crash loop) does not.
        restart.relayRan = objectCount > 0 && (!locationObjects[0].notRunning ||
                                               (relayRanBeforeWait && !lastRelayEndQuick));
        // Nothing on the worker side would ever clear StopRelay: this
        // supervisor ends the restart itself.
        if (!restart.relayRan)
            WriteTrace(1, L"Restart requested while no relay worker runs: the relay is started once the other workers "
                          L"have ended");
    }
    if (anyRuns)
        restart.quietSinceMs = 0;
    else if (restart.quietSinceMs == 0)
        restart.quietSinceMs = nowMs;
    if (restart.relayRan && restart.quietSinceMs && nowMs - restart.quietSinceMs >= kRestartQuietLimitMs &&
        !restart.quietReported) {
        restart.quietReported = true;
        WriteErrorLog(LogError,
                      L"A restart has been under way with no worker running for %d s: the relay worker is started to "
                      L"end it.",
                      static_cast<int>((nowMs - restart.quietSinceMs) / 1000));
    }
    if (!RestartWantsRelay()) return;
    // As a relay worker's own restart does: the others end first.
    for (int i = 1; i < objectCount; ++i)
        if (!locationObjects[i].notRunning) return;
    if (objectCount == 0 || !StartAllowed(locationObjects[0].throttle)) return;
    StartRelay(true);
}

bool CTandrelApp::RestartWantsRelay() const {
    return restart.seen && (!restart.relayRan || restart.quietReported);
}

DWORD CTandrelApp::MsUntilNextDelayedStart(DWORD limit) {
    const uint64_t nowMs = clock_.MonotonicMs();
    // A process that is ending is looked at again soon: its replacement waits for it.
    int64_t ms = endingProcesses.empty() ? limit : std::min<DWORD>(limit, kEndingPollMs);
    // Only a start that this state allows ends a wait early: one that cannot
    // be made would make every pass wait 0 ms.
    const ReplMemData& block = replMem.Data();
    if (block.QuitRequested) return static_cast<DWORD>(ms);
    for (int i = 0; i < objectCount; ++i) {
        const LocationObject& entry = locationObjects[i];
        if (!entry.notRunning || entry.toRemove || entry.throttle.notBeforeMs == 0) continue;
        if (block.StopRelay && !(i == 0 && RestartWantsRelay())) continue;
        ms = std::min<int64_t>(ms, entry.throttle.notBeforeMs > nowMs ? entry.throttle.notBeforeMs - nowMs : 0);
    }
    return static_cast<DWORD>(ms);
}

int CTandrelApp::WaitForWorkers() {
    int indexes[kMaxLocationObjects];
    HANDLE handles[kMaxLocationObjects];
    int n = 0;
    for (int i = 0; i < objectCount; ++i) {
        if (locationObjects[i].notRunning) continue;
        indexes[n] = i;
        handles[n] = locationObjects[i].process.hProcess;
        ++n;
    }

    if (n == 0) {
        sleeper_.Sleep(kIdlePauseMs);
        return 10;
    }

    if (n == 1) {
        // A delayed start that falls due ends the wait early: it is made in this pass.
        const DWORD r = os_.WaitOne(handles[0], MsUntilNextDelayedStart(kSingleWaitMs));
        if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) MarkWorkerEnded(indexes[0]);
        return 0;
    }

    // One end found: every other worker that has ended by now is marked in
    // the same pass, in table order. One end per pass cannot keep up with
    // many workers ending, and the wait always reports the lowest index, so
    // the upper part of the table would wait for ever.
    const auto markEnded = [&](int index) {
        MarkWorkerEnded(index);
        for (int i = 0; i < objectCount;) {
            const int before = objectCount;
            LocationObject& entry = locationObjects[i];
            if (!entry.notRunning && os_.WaitOne(entry.process.hProcess, 0) == WAIT_OBJECT_0) MarkWorkerEnded(i);
            if (objectCount == before) ++i;  // a removed entry's place holds the next one
        }
    };

    // A handle that cannot be waited on makes every wait on its group fail at
    // once: find it and count its worker as ended, as a single worker would be.
    const auto markBroken = [&](int first, int count) {
        for (int k = first; k < first + count; ++k) {
            if (os_.WaitOne(handles[k], 0) == WAIT_FAILED) {
                markEnded(indexes[k]);
                return true;
            }
        }
        return false;
    };

    // More workers than one wait can take: look at every group without
    // waiting first, in table order, so an end beyond the first group is
    // noticed too; then wait on the first group.
    if (n > kWaitGroup) {
        for (int first = 0; first < n; first += kWaitGroup) {
            const DWORD count = static_cast<DWORD>(std::min(kWaitGroup, n - first));
            const DWORD r = os_.WaitAnyOrSentMessage(count, handles + first, 0);
            if (r < WAIT_OBJECT_0 + count) {
                markEnded(indexes[first + static_cast<int>(r - WAIT_OBJECT_0)]);
                return 0;
            }
            if (r == WAIT_FAILED && markBroken(first, static_cast<int>(count))) return 0;
        }
    }

    const DWORD count = static_cast<DWORD>(std::min(kWaitGroup, n));
    const DWORD r = os_.WaitAnyOrSentMessage(count, handles, MsUntilNextDelayedStart(kMultiWaitMs));
    if (r < WAIT_OBJECT_0 + count) {
        markEnded(indexes[r - WAIT_OBJECT_0]);
    } else if (r == WAIT_OBJECT_0 + count) {
        WriteTrace(1, L"Message ist eingetroffen!");
    } else if (r == WAIT_TIMEOUT) {
        WriteTrace(2, L"timeout ! nothing to do, check global Memory !");
    } else if (!markBroken(0, n)) {
        // Nothing wrong to be found: pause so the loop does not spin.
        sleeper_.Sleep(kIdlePauseMs);
    }
    return 0;
}
