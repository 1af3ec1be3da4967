#include "LockArbiter.h"

bool LockArbiter::OnLockGiveUp(int consecutive, DWORD notedHolder) {
    const uint64_t nowMs = clock_.MonotonicMs();
    constexpr uint64_t kLockWaitMs = ReplMemManager::kLockWaitMs;
    ++giveUps_;
    // A give-up means the word was held through a whole lock wait.
    if (consecutive == 1 || heldSinceMs_ == 0) heldSinceMs_ = nowMs > kLockWaitMs ? nowMs - kLockWaitMs : 1;
    obtainedAtGiveUp_ = block_.TimesObtained();
    recorder_.MarkDirty();
    // A pass that waits on a word a slow worker holds is alive: its
    // heartbeat says so, and onlookers keep "stuck" for a loop that does
    // not even give up any more.
    if (recorder_.HeartbeatDue()) recorder_.Publish();
    const int64_t heldFor = static_cast<int64_t>((nowMs - heldSinceMs_) / 1000);
    const auto takeOver = [&](const std::wstring& evidence) {
        ++takeovers_;
        heldSinceMs_ = 0;
        endsInsideLock_.clear();
        log_.WriteErrorLog(LogError, L"Lock of the shared memory %s held for %d s: %s; the lock was taken over.",
                           blockName_.c_str(), static_cast<int>(heldFor), evidence.c_str());
        return true;
    };
    const auto report = [&](const std::wstring& who) {
        if (reported_ && nowMs - lastReportMs_ < kLockReportEverySeconds * 1000) return false;
        reported_ = true;
        lastReportMs_ = nowMs;
        log_.WriteErrorLog(LogError,
                           L"Lock of the shared memory %s held for %d s by %s; it is left to its holder, working "
                           L"with the last copy.",
                           blockName_.c_str(), static_cast<int>(heldFor), who.c_str());
        return false;
    };

    if (notedHolder != 0) {
        // A party of this system noted itself: it decides by whether it runs.
        // A process created after the word was first seen held is not it.
        std::wstring image;
        const int64_t heldSince = clock_.Now() - heldFor;
        if (notedHolder != ::GetCurrentProcessId() && !os_.ProcessRuns(notedHolder, FiletimeOfCalendar(heldSince), image))
            return takeOver(L"its holder, process " + std::to_wstring(notedHolder) +
                            L" of this system, has ended");
        return report(L"process " + std::to_wstring(notedHolder) + (image.empty() ? L"" : L" (" + image + L")") +
                      L" of this system, which still runs");
    }
    // Not noted: a worker holds it, or a process that ended inside it. A
    // worker that ended while the word was held, which has not been free
    // since and stayed held through a whole lock wait after that end, was
    // the holder.
    for (const EndInsideLock& end : endsInsideLock_) {
        if (end.obtainedAt != block_.TimesObtained() || nowMs - end.atMs < kLockWaitMs) continue;
        return takeOver(L"worker " + end.name + L" (process " + std::to_wstring(end.pid) + L") " +
                        (end.terminated ? L"was terminated" : L"ended") + L" while it was held");
    }
    if (!anyWorkerMayRun_())
        return takeOver(L"no worker and no party of this system that could hold it runs any more");
    return report(L"a worker or another process that is not a party of this system, which may be slow");
}

void LockArbiter::NoteEndInsideLock(const std::wstring& name, DWORD pid, bool terminated) {
    if (!block_.WordHeld() || block_.NotedHolder() != 0) return;
    if (endsInsideLock_.size() >= kMaxEndsInsideLock) endsInsideLock_.erase(endsInsideLock_.begin());
    EndInsideLock end;
    end.name = name;
    end.pid = pid;
    end.terminated = terminated;
    end.atMs = clock_.MonotonicMs();
    end.obtainedAt = block_.TimesObtained();
    endsInsideLock_.push_back(end);
}

void LockArbiter::AddTo(SupervisorState& state, int64_t now, uint64_t nowMs) {
    state.supervisor.lockGiveUps = giveUps_;
    state.supervisor.lockTakeovers = takeovers_;
    // Held still: not obtained since the last give-up.
    const bool held = heldSinceMs_ != 0 && block_.TimesObtained() == obtainedAtGiveUp_;
    state.supervisor.lockHeldSince = held ? CalendarTimeOfTick(heldSinceMs_, now, nowMs) : 0;
}
