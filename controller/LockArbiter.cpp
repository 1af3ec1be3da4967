#include "LockArbiter.h"

void LockArbiter::OnWordSeenHeld(const HeldWord& seen) {
    if (seenHeld_ && seen == firstSeen_ && seenObtainedAt_ == block_.TimesObtained()) return;
    seenHeld_ = true;
    firstSeen_ = seen;
    firstSeenMs_ = clock_.MonotonicMs();
    firstSeenAt_ = os_.SystemTimeNow();
    seenObtainedAt_ = block_.TimesObtained();
}

bool LockArbiter::OnLockGiveUp(int, const HeldWord& seen) {
    OnWordSeenHeld(seen);
    const uint64_t nowMs = clock_.MonotonicMs();
    constexpr uint64_t kLockWaitMs = ReplMemManager::kLockWaitMs;
    ++giveUps_;
    recorder_.MarkDirty();
    // A pass that waits on a word a slow worker holds is alive: its
    // heartbeat says so, and onlookers keep "stuck" for a loop that does
    // not even give up any more.
    if (recorder_.HeartbeatDue()) recorder_.Publish();
    const int64_t heldFor = static_cast<int64_t>((nowMs - firstSeenMs_) / 1000);
    const auto takeOver = [&](const std::wstring& evidence) {
        ++takeovers_;
        seenHeld_ = false;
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

    if (const DWORD noted = seen.NotedHolder()) {
        // A party of this system took it with its id: it decides by whether
        // that process still runs. The id may have gone to another process
        // since: this supervisor (which holds no word while it waits for
        // one), or one whose creation time is not the one the holder noted.
        // Without its note (caught right after it took the word) a process
        // created after the word was first seen held is not it; the note,
        // where there is one, decides whatever the calendar did meanwhile.
        const std::wstring holder = L"its holder, process " + std::to_wstring(noted) + L" of this system, has ended";
        if (noted == ::GetCurrentProcessId()) return takeOver(holder + L" (this supervisor has its id now)");
        ProcessFacts facts;
        if (!os_.ProcessOfId(noted, facts)) return takeOver(holder);
        if (!facts.denied && facts.created != 0) {
            if (seen.stamp != 0 && seen.stamp != static_cast<uint32_t>(facts.created))
                return takeOver(holder + L" (the process of its id now was created at another time)");
            if (seen.stamp == 0 && facts.created > firstSeenAt_)
                return takeOver(holder + L" (the process of its id now was created after the lock was found held)");
        }
        const size_t cut = facts.image.find_last_of(L"\\/");
        const std::wstring image = cut == std::wstring::npos ? facts.image : facts.image.substr(cut + 1);
        return report(L"process " + std::to_wstring(noted) + (image.empty() ? L"" : L" (" + image + L")") +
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
    // Held still: not obtained since it was first seen held.
    const bool held = seenHeld_ && block_.TimesObtained() == seenObtainedAt_;
    state.supervisor.lockHeldSince = held ? CalendarTimeOfTick(firstSeenMs_, now, nowMs) : 0;
}
