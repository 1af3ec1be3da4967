// Opens the shared state block by name, keeps a process-local copy of the
// record and moves data between the copy and the block under the spin lock in
// the record's first word.
#pragma once

#include <cstdint>
#include <functional>

#include "Clock.h"
#include "GlobalMemManager.h"
#include "ReplMemData.h"

// Decides about a lock word that stays held. Only the supervisor has one: a
// word is taken from its holder only on evidence that the holder has ended.
class ILockArbiter {
public:
    virtual ~ILockArbiter() = default;
    // A lock operation gave up; consecutive: give-ups in a row since the lock
    // was last obtained. notedHolder: the process id that a party of this
    // system noted in the block when it took the word; 0 when none did (the
    // worker program notes nothing). True when the holder has ended: the
    // word is then taken over.
    virtual bool OnLockGiveUp(int consecutive, DWORD notedHolder) = 0;
};

// The block's three request words, as one party sees and sets them under
// the lock.
struct RequestFlags {
    int32_t quit = 0;
    int32_t stopRelay = 0;
    int32_t stopPushOrig = 0;
};

class ReplMemManager : public GlobalMemManager {
public:
    static constexpr int kLockAttempts = 102;
    static constexpr unsigned long kLockSleepMs = 100;
    // A give-up means the word was held at least this long: the pauses
    // between a Lock's attempts.
    static constexpr uint64_t kLockWaitMs = 10000;
    static_assert((kLockAttempts - 1) * kLockSleepMs >= kLockWaitMs, "a lock wait pauses at least kLockWaitMs");

    explicit ReplMemManager(ISleeper& sleeper = SystemSleeper());
    ~ReplMemManager() override;

    virtual bool Attach(const wchar_t* name);
    // Attach for a block that exists only: an onlooker must not leave an
    // empty block behind where no supervisor runs. On failure *error (when
    // given) holds the system error of the open or of the mapping.
    bool AttachExisting(const wchar_t* name, DWORD* error = nullptr);
    bool IsAttached() const { return mapped_ != nullptr; }

    bool Lock();
    void Unlock();

    // Attempts per Lock (at least 1); with 1 a held word fails at once,
    // without sleeping.
    void SetLockAttempts(int attempts) { lockAttempts_ = attempts < 1 ? 1 : attempts; }
    // Asked after every give-up whether the holder has ended (may be null).
    void SetLockArbiter(ILockArbiter* arbiter) { arbiter_ = arbiter; }
    int ConsecutiveGiveUps() const { return consecutiveGiveUps_; }
    // How often this manager has obtained the lock: a count that has not
    // moved since a held word was seen means it was not seen free since.
    uint64_t TimesObtained() const { return timesObtained_; }

    // Parties of this system note their process id in the record's reserved
    // field while they hold the word, so that a held word tells whether its
    // holder is one of them and whether it still runs. The worker side notes
    // nothing.
    void NoteHolderIdentity(DWORD processId = ::GetCurrentProcessId()) { holderId_ = processId; }
    // A look at the shared word and at the noted holder, without the lock.
    bool WordHeld() const;
    DWORD NotedHolder() const;

    bool Read();
    bool Write();
    bool WriteRelay();
    bool WritePush();
    bool WriteTexts();
    // The request words of the block under the lock: change sees them and
    // may alter them; what it altered is written back. The local copy is
    // left alone. False when the lock was not obtained.
    bool ExchangeRequestFlags(const std::function<void(RequestFlags& block)>& change);
    // Write, after adjust has seen the block's request words under the lock
    // and adjusted the local copy that then goes into the block whole.
    bool WriteAfter(const std::function<void(const RequestFlags& block, ReplMemData& local)>& adjust);
    // The block's quit word as it stands, looked at without the lock: one
    // aligned word, never seen half written. For a judgement that cannot
    // wait for a word a slow worker holds.
    bool QuitWordSet() const;

    // A slot of the local copy, or a built-in text; never reads outside the
    // record. The result lives in the local copy or is constant text.
    const wchar_t* TextOf(int index) const;
    int32_t TextsValid() const { return local_.TextsValid; }

    const wchar_t* TextClose() const { return TextOf(::TextClose); }
    const wchar_t* TextQuit() const { return TextOf(::TextQuit); }
    const wchar_t* TextRestart() const { return TextOf(::TextRestart); }
    const wchar_t* TextRunningTime() const { return TextOf(::TextRunningTime); }
    const wchar_t* TextWaiting() const { return TextOf(::TextWaiting); }
    const wchar_t* TextRestarting() const { return TextOf(::TextRestarting); }
    const wchar_t* TextUpdateFileData() const { return TextOf(::TextUpdateFileData); }
    const wchar_t* TextKeepLogFileDays() const { return TextOf(::TextKeepLogFileDays); }
    const wchar_t* TextLocations() const { return TextOf(::TextLocations); }

    // The process-local copy.
    ReplMemData& Data() { return local_; }
    const ReplMemData& Data() const { return local_; }

    // Puts text into a slot of the local copy, cut at the slot's capacity.
    void SetText(int index, const wchar_t* text);
    // Puts the PRGPATH value into the local copy, cut to 259 characters.
    void SetPrgPath(const wchar_t* prgPath);

private:
    bool CopyToShared(size_t offset, size_t length);
    // Under the lock: the local copy whole into the block.
    void CopyWholeToShared();
    // Whatever another party left in the block, every text of the local copy
    // ends inside its field.
    void TerminateLocalTexts();

    ISleeper& sleeper_;
    int lockAttempts_ = kLockAttempts;
    int consecutiveGiveUps_ = 0;
    uint64_t timesObtained_ = 0;
    ILockArbiter* arbiter_ = nullptr;
    DWORD holderId_ = 0;
    ReplMemData local_{};
    ReplMemData* mapped_ = nullptr;
};
