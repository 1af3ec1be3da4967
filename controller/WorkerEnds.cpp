// Ends of the table's workers: the loop's wait over their processes, the
// crash-loop delays, the processes that are ending, and the restart under way.
#include <algorithm>
#include <climits>

#include "TextUtil.h"
#include "WorkerTable.h"

namespace {
// One worker is waited for as long as several: the record's heartbeat is
// renewed at every pass, and onlookers take a loop that does not turn for a
// minute for a stuck one.
constexpr DWORD kSingleWaitMs = 5000;
constexpr DWORD kMultiWaitMs = 5000;
// The multi-object wait takes at most 63 handles together with the message input.
constexpr int kWaitGroup = MAXIMUM_WAIT_OBJECTS - 1;
}  // namespace

void WorkerTable::CheckEndingProcesses() {
    for (size_t i = 0; i < ending_.size();) {
        EndingProcess& p = ending_[i];
        if (os_.WaitOne(p.process, 0) == WAIT_TIMEOUT) {
            ++i;
            continue;
        }
        arbiter_.NoteEndInsideLock(p.name, p.pid, false);
        if (p.reported)
            log_.WriteErrorLog(LogInfo, L"Worker %s (process %u) has ended; a worker of its kind is started again.",
                          p.name.c_str(), static_cast<unsigned>(p.pid));
        os_.CloseProcessHandle(p.process);
        ending_.erase(ending_.begin() + static_cast<std::ptrdiff_t>(i));
        recorder_.MarkDirty();
    }
}

bool WorkerTable::StartBlockedByEnding(int32_t mode, const std::wstring& location) const {
    for (const EndingProcess& p : ending_) {
        if (p.mode != mode) continue;
        // The folder decides: push_a1 and push_A1 are one folder.
        if (mode != ReplPush || SameFileName(p.location, location)) return true;
    }
    return false;
}

void WorkerTable::MarkWorkerEnded(int index) {
    LocationObject& entry = entries_[index];
    const DWORD exitCode = os_.ExitCodeOf(entry.process.hProcess);
    arbiter_.NoteEndInsideLock(WorkerName(entry), entry.process.dwProcessId, false);
    entry.notRunning = true;
    os_.CloseProcessHandle(entry.process.hProcess);
    entry.process = PROCESS_INFORMATION{};
    entry.created = 0;
    entry.stats.hasExit = true;
    entry.stats.lastExitCode = exitCode;
    entry.stats.lastExitTime = clock_.Now();
    recorder_.MarkDirty();
    const int64_t runSeconds = static_cast<int64_t>((clock_.MonotonicMs() - entry.startTick) / 1000);
    // A worker that ended on its stop flag (a quit or a restart) did what it
    // was asked: a short run then is no crash loop.
    if (runSeconds >= RestartThrottle::kQuickRunSeconds || !StopRequestedFor(entry.mode))
        entry.throttle.NoteEnd(clock_, log_, WorkerName(entry), runSeconds, exitCode, false);
    if (entry.toRemove) RemoveLocationObject(index);
}

bool WorkerTable::StopRequestedFor(int32_t mode) {
    block_.Read();  // a failed read leaves the last copy, which may know
    const ReplMemData& block = block_.Data();
    return block.QuitRequested != 0 || (mode == ReplRelay ? block.StopRelay : block.StopPushOrig) != 0;
}

void WorkerTable::NoteRecoveredWorkers() {
    const uint64_t nowMs = clock_.MonotonicMs();
    for (int i = 0; i < objectCount_; ++i) {
        LocationObject& entry = entries_[i];
        const int64_t runSeconds = static_cast<int64_t>((nowMs - entry.startTick) / 1000);
        if (entry.notRunning || !entry.throttle.reported || runSeconds < RestartThrottle::kQuickRunSeconds) continue;
        entry.throttle.NoteEnd(clock_, log_, WorkerName(entry), runSeconds, 0, false);
    }
}

void WorkerTable::HandleRestart() {
    const bool relayRuns = objectCount_ > 0 && !entries_[0].notRunning;
    // A relay worker clears StopRelay before it ends. When none runs (none
    // did at the request, or the one that did ended with the flag still set:
    // a crash, a kill), nothing on the worker side will clear it: this
    // supervisor ends the restart itself once the others have ended.
    if (!restart_.seen) {
        if (!relayRuns)
            log_.WriteTrace(1, L"Restart requested while no relay worker runs: the relay is started once the other workers "
                          L"have ended");
    } else if (restart_.relayRuns && !relayRuns) {
        log_.WriteErrorLog(LogWarning, L"The relay worker ended during a restart without ending it: the relay is started "
                           L"once the other workers have ended.");
    }
    restart_.seen = true;
    restart_.relayRuns = relayRuns;
    if (relayRuns) return;
    // As a relay worker's own restart does: the others end first.
    for (int i = 1; i < objectCount_; ++i)
        if (!entries_[i].notRunning) return;
    if (objectCount_ == 0 || !entries_[0].throttle.StartAllowed(clock_)) return;
    StartRelay(true);
}

DWORD WorkerTable::MsUntilNextDelayedStart(DWORD limit) {
    const uint64_t nowMs = clock_.MonotonicMs();
    // A process that is ending is looked at again soon: its replacement waits for it.
    int64_t ms = ending_.empty() ? limit : std::min<DWORD>(limit, kEndingPollMs);
    // Only a start that this state allows ends a wait early: one that cannot
    // be made would make every pass wait 0 ms. In a quit nothing starts; in a
    // restart nothing starts while a worker of the table runs (the relay that
    // ends it waits for the others), and this wait is for a running one.
    const ReplMemData& block = block_.Data();
    if (block.QuitRequested || block.StopRelay) return static_cast<DWORD>(ms);
    for (int i = 0; i < objectCount_; ++i) {
        const LocationObject& entry = entries_[i];
        if (!entry.notRunning || entry.toRemove || entry.throttle.notBeforeMs == 0) continue;
        // Waiting for a process that is ending: the poll above looks at it.
        if (StartBlockedByEnding(entry.mode, entry.mode == ReplPush ? BoundedText(entry.locationId, kLocationIdUnits)
                                                                    : std::wstring()))
            continue;
        ms = std::min<int64_t>(ms, entry.throttle.notBeforeMs > nowMs ? entry.throttle.notBeforeMs - nowMs : 0);
    }
    return static_cast<DWORD>(ms);
}

int WorkerTable::WaitForWorkers() {
    int indexes[kMaxLocationObjects];
    HANDLE handles[kMaxLocationObjects];
    int n = 0;
    for (int i = 0; i < objectCount_; ++i) {
        if (entries_[i].notRunning) continue;
        indexes[n] = i;
        handles[n] = entries_[i].process.hProcess;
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
        for (int i = 0; i < objectCount_;) {
            const int before = objectCount_;
            LocationObject& entry = entries_[i];
            if (!entry.notRunning && os_.WaitOne(entry.process.hProcess, 0) == WAIT_OBJECT_0) MarkWorkerEnded(i);
            if (objectCount_ == before) ++i;  // a removed entry's place holds the next one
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
        log_.WriteTrace(1, L"Message ist eingetroffen!");
    } else if (r == WAIT_TIMEOUT) {
        log_.WriteTrace(2, L"timeout ! nothing to do, check global Memory !");
    } else if (!markBroken(0, n)) {
        // Nothing wrong to be found: pause so the loop does not spin.
        sleeper_.Sleep(kIdlePauseMs);
    }
    return 0;
}

void WorkerTable::WaitForEnds(unsigned long ms) {
    constexpr unsigned long kSliceMs = 100;
    for (unsigned long waited = 0;; waited += kSliceMs) {
        CheckEndingProcesses();
        if (ending_.empty() || waited >= ms) return;
        sleeper_.Sleep(kSliceMs);
    }
}

bool WorkerTable::AnyEntryNotRunning() const {
    for (int i = 0; i < objectCount_; ++i)
        if (entries_[i].notRunning) return true;
    return false;
}

bool WorkerTable::AnyWorkerMayRun() const {
    for (int i = 0; i < objectCount_; ++i)
        if (!entries_[i].notRunning) return true;
    return !ending_.empty();
}

void WorkerTable::AddEnding(const EndingProcess& process) {
    ending_.push_back(process);
}

void WorkerTable::ForEachEnding(const std::function<void(EndingProcess&)>& visit) {
    for (EndingProcess& p : ending_) visit(p);
}

void WorkerTable::AddTo(SupervisorState& state, int64_t now, uint64_t nowMs) {
    const ReplMemData& block = block_.Data();
    std::vector<bool> endingShown(ending_.size(), false);
    const auto endingOf = [&](int32_t mode, const std::wstring& location) -> const EndingProcess* {
        for (size_t k = 0; k < ending_.size(); ++k) {
            const EndingProcess& p = ending_[k];
            if (p.mode != mode || (mode == ReplPush && !SameFileName(p.location, location))) continue;
            endingShown[k] = true;
            return &p;
        }
        return nullptr;
    };
    for (int i = 0; i < objectCount_; ++i) {
        const LocationObject& entry = entries_[i];
        WorkerRecord w;
        w.kind = KindOfMode(entry.mode);
        if (w.kind == WorkerKind::Push) w.location = BoundedText(entry.locationId, kLocationIdUnits);
        if (!entry.notRunning) {
            w.state = WorkerState::Running;
            w.pid = entry.process.dwProcessId;
            w.created = entry.created;
            w.started = CalendarTimeOfTick(entry.startTick, now, nowMs);
        } else if (const EndingProcess* ending = endingOf(entry.mode, w.location)) {
            w.state = WorkerState::Ending;
            w.pid = ending->pid;
            w.created = ending->created;
        } else if (block.QuitRequested || (entry.mode == ReplRelay ? block.StopRelay : block.StopPushOrig)) {
            w.state = WorkerState::Stopped;
        } else if (entry.throttle.notBeforeMs > nowMs) {
            w.state = WorkerState::Delayed;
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
    for (size_t k = 0; k < ending_.size(); ++k) {
        if (endingShown[k]) continue;
        const EndingProcess& p = ending_[k];
        WorkerRecord w;
        w.kind = KindOfMode(p.mode);
        w.location = p.location;
        w.state = WorkerState::Ending;
        w.pid = p.pid;
        w.created = p.created;
        state.workers.push_back(w);
    }
}
