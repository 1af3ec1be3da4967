// Starts of the table's workers, each only when no request stands against
// it, and the end of workers that have run longer than the restart limit the
// worker program answers in slot 10.
#include <cstdint>
#include <cwchar>
#include <string>

#include "ProductInfo.h"
#include "TextUtil.h"
#include "WorkerTable.h"

namespace {

constexpr int64_t kOverdueGraceSeconds = 1800;
// Above this many minutes the limit lies beyond any start time anyway; the
// cap only keeps the arithmetic in range.
constexpr int64_t kMaxRestartMinutes = 1000000000;

// The decimal number at the start of text (after white space), or -1 when
// the text is blank or does not start with a digit.
int64_t RestartMinutes(const wchar_t* text) {
    if (IsBlank(text)) return -1;
    const wchar_t* p = SkipWhitespace(text);
    if (*p < L'0' || *p > L'9') return -1;
    int64_t minutes = 0;
    for (; *p >= L'0' && *p <= L'9'; ++p) {
        minutes = minutes * 10 + (*p - L'0');
        if (minutes > kMaxRestartMinutes) minutes = kMaxRestartMinutes;
    }
    return minutes;
}

}  // namespace

bool WorkerTable::NoteWorkerStarted(LocationObject& entry, uint64_t created) {
    entry.notRunning = false;
    entry.startTime = clock_.Now();
    entry.startTick = clock_.MonotonicMs();
    entry.created = created;
    ++entry.stats.starts;
    return recorder_.Publish();
}

BOOL WorkerTable::LaunchEntry(LocationObject& entry, const std::wstring& modeArgs, const std::wstring& subDir,
                              const std::wstring& name) {
    // A start that fails again is reported once, by its throttle.
    const BOOL started = launcher_.LaunchWorker(modeArgs.c_str(), subDir.c_str(), entry.process, !entry.throttle.reported,
                                                [&](uint64_t created) { return NoteWorkerStarted(entry, created); });
    if (started) return TRUE;
    if (!entry.notRunning) {
        // Created and ended before it ran: no start.
        entry.notRunning = true;
        entry.created = 0;
        --entry.stats.starts;
        recorder_.MarkDirty();
    }
    entry.throttle.NoteEnd(clock_, log_, name, 0, 0, true);
    return FALSE;
}

BOOL WorkerTable::StartRelay(bool completingRestart) {
    LocationObject& entry = entries_[0];
    if (!entry.notRunning || StartBlockedByEnding(ReplRelay, std::wstring())) return FALSE;
    block_.Read();
    // A request that came after this pass read the block keeps its flags,
    // and nothing is started for it.
    if (!requests_.ClearStopRelay(completingRestart) &&
        (block_.Data().QuitRequested || (!completingRestart && block_.Data().StopRelay)))
        return FALSE;
    // Ask the worker program for a fresh locations list; it is read once
    // when the answer arrives.
    block_.SetText(TextLocations, L"<<<<LOCATIONS>>>>");
    block_.WriteTexts();
    locationsLoaded_ = 0;
    const BOOL started = LaunchEntry(entry, L"-repl=relay", L"relay", L"Relay");
    if (started) log_.WriteTrace(1, L"ReplRelay start succeeded");
    return started;
}

BOOL WorkerTable::StartOrig() {
    LocationObject& entry = entries_[1];
    if (!entry.notRunning || StartBlockedByEnding(ReplOrig, std::wstring())) return FALSE;
    block_.Read();
    if (!requests_.ClearStopPushOrig() && (block_.Data().QuitRequested || block_.Data().StopRelay)) return FALSE;
    const BOOL started = LaunchEntry(entry, L"-repl=orig", L"orig", L"Orig");
    if (started) log_.WriteTrace(1, L"ReplOrig start succeeded");
    return started;
}

BOOL WorkerTable::StartPush(int index) {
    if (index < 0 || index >= objectCount_) return FALSE;
    LocationObject& entry = entries_[index];
    if (!entry.notRunning) return FALSE;
    const std::wstring id = BoundedText(entry.locationId, kLocationIdUnits);
    if (StartBlockedByEnding(ReplPush, id)) return FALSE;
    const std::wstring modeArgs = L"-repl=push PushStartLocation=" + id;
    const std::wstring subDir = kPushFolderPrefix + id;
    block_.Read();
    if (!requests_.ClearStopPushOrig() && (block_.Data().QuitRequested || block_.Data().StopRelay)) return FALSE;
    const BOOL started = LaunchEntry(entry, modeArgs, subDir, id);
    if (started) log_.WriteTrace(1, L"ReplPush start succeeded for: %s", id.c_str());
    return started;
}

void WorkerTable::KillOverdueWorkers() {
    const int64_t minutes = RestartMinutes(block_.TextOf(TextRestartReplicator));
    if (minutes <= 0) return;  // not answered, not a number, or switched off
    const uint64_t limitMs = static_cast<uint64_t>(minutes * 60 + kOverdueGraceSeconds) * 1000;
    const int64_t now = clock_.Now();
    const uint64_t nowMs = clock_.MonotonicMs();

    // Terminated ones: ending until their processes have ended, which
    // TerminateProcess does not wait for.
    const size_t firstTerminated = ending_.size();
    for (int i = 0; i < objectCount_; ++i) {
        LocationObject& entry = entries_[i];
        // Run time on the monotonic clock: a clock set forward ends nobody.
        if (entry.notRunning || !(nowMs - entry.startTick > limitMs)) continue;
        const std::wstring name = WorkerName(entry);
        DWORD error = 0;
        if (os_.Terminate(entry.process.hProcess, kTerminatedExitCode, error)) {
            log_.WriteErrorLog(LogError, L"Successfully Killed Replicator: %s Process!", name.c_str());
            arbiter_.NoteEndInsideLock(name, entry.process.dwProcessId, true);
            EndingProcess ending;
            ending.mode = entry.mode;
            ending.location = entry.mode == ReplPush ? BoundedText(entry.locationId, kLocationIdUnits) : std::wstring();
            ending.process = entry.process.hProcess;
            ending.pid = entry.process.dwProcessId;
            ending.created = entry.created;
            ending.name = name;
            ending_.push_back(ending);
            entry.process = PROCESS_INFORMATION{};
            entry.created = 0;
            entry.notRunning = true;
            entry.stats.hasExit = true;
            entry.stats.lastExitCode = kTerminatedExitCode;
            entry.stats.lastExitTime = now;
            ++entry.stats.overdueKills;
            recorder_.MarkDirty();
        } else {
            // The product texts are not a format: the number goes in as text.
            const std::wstring message = L"Killing " + GetFullName() + L" Replicator " + GetYear() +
                                         L" Process failed: " + std::to_wstring(static_cast<int>(error));
            log_.WriteErrorLog(LogError, L"%s", message.c_str());
        }
    }
    if (ending_.size() == firstTerminated) return;
    // Usually they end at once and are started again in this pass; one that
    // does not gets no replacement until it has.
    WaitForEnds(kTerminationWaitMs);
    for (EndingProcess& p : ending_) {
        if (p.reported) continue;
        p.reported = true;
        log_.WriteErrorLog(LogError,
                      L"Worker %s (process %u) was terminated but has not ended after %d s; it is started again once it "
                      L"has ended.",
                      p.name.c_str(), static_cast<unsigned>(p.pid), static_cast<int>(kTerminationWaitMs / 1000));
    }
}
