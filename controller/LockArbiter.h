// The supervisor's judgement of a held lock word: taken from its holder only
// on evidence that the holder has ended, else reported at most once a minute
// with who holds it and for how long.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Clock.h"
#include "ControllerLog.h"
#include "ControllerOs.h"
#include "ReplMemManager.h"
#include "StateRecorder.h"

class LockArbiter : public ILockArbiter, public IRecordContent {
public:
    static constexpr int64_t kLockReportEverySeconds = 60;
    // Ends inside the lock kept at most: a supervisor whose workers end in
    // the word again and again keeps the last ones.
    static constexpr size_t kMaxEndsInsideLock = 128;

    // anyWorkerMayRun: whether any worker process of this installation may
    // still run (one that could hold the word).
    LockArbiter(IClock& clock, IControllerOs& os, const ReplMemManager& block, ControllerLog& log,
                StateRecorder& recorder, std::function<bool()> anyWorkerMayRun)
        : clock_(clock), os_(os), block_(block), log_(log), recorder_(recorder),
          anyWorkerMayRun_(std::move(anyWorkerMayRun)) {}

    // The block's name, for the messages.
    void SetBlockName(const std::wstring& name) { blockName_ = name; }

    void OnWordSeenHeld(const HeldWord& seen) override;
    bool OnLockGiveUp(int consecutive, const HeldWord& seen) override;
    // A worker ended or was terminated while the lock word was held: it may
    // have been the holder.
    void NoteEndInsideLock(const std::wstring& name, DWORD pid, bool terminated);

    int64_t GiveUps() const { return giveUps_; }
    int64_t Takeovers() const { return takeovers_; }
    void AddTo(SupervisorState& state, int64_t now, uint64_t nowMs) override;

private:
    struct EndInsideLock {
        std::wstring name;
        DWORD pid = 0;
        bool terminated = false;
        uint64_t atMs = 0;        // when the end was seen
        uint64_t obtainedAt = 0;  // the lock's obtain count then
    };

    IClock& clock_;
    IControllerOs& os_;
    const ReplMemManager& block_;
    ControllerLog& log_;
    StateRecorder& recorder_;
    std::function<bool()> anyWorkerMayRun_;
    std::wstring blockName_;
    std::vector<EndInsideLock> endsInsideLock_;
    // The word as it was first seen held, and when: on the monotonic clock
    // for durations, on the system's clock (exact) against creation times.
    // A word that changed hands, or was obtained since, is seen anew.
    bool seenHeld_ = false;
    HeldWord firstSeen_;
    uint64_t firstSeenMs_ = 0;
    uint64_t firstSeenAt_ = 0;
    uint64_t seenObtainedAt_ = 0;  // the lock's obtain count then
    uint64_t lastReportMs_ = 0;
    bool reported_ = false;
    int64_t giveUps_ = 0;
    int64_t takeovers_ = 0;
};
