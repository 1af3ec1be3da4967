// Opens the shared state block by name, keeps a process-local copy of the
// record and moves data between the copy and the block under the spin lock in
// the record's first word.
#pragma once

#include <cstdint>
#include <functional>

#include "Clock.h"
#include "GlobalMemManager.h"
#include "ReplMemData.h"

// A held lock word as a party that could not take it sees it. Parties of
// this system take the word with their process id in the one interlocked
// step, so a held word always tells whether one of them holds it; the
// worker program takes it with 1.
struct HeldWord {
    LONG word = 0;
    // The noting party's creation time (the low 32 bits of its FILETIME),
    // noted right after it took the word: with the id it tells the holder
    // from a later process that got the same id. 0 until noted.
    uint32_t stamp = 0;

    // The id of the party of this system that holds it; 0 for the worker
    // program (no process has id 1: ids are multiples of 4).
    DWORD NotedHolder() const { return word == 0 || word == 1 ? 0 : static_cast<DWORD>(word); }
    bool operator==(const HeldWord& other) const { return word == other.word && stamp == other.stamp; }
    bool operator!=(const HeldWord& other) const { return !(*this == other); }
};

// Decides about a lock word that stays held. Only the supervisor has one: a
// word is taken from its holder only on evidence that the holder has ended.
class ILockArbiter {
public:
    virtual ~ILockArbiter() = default;
    // A lock operation found the word held: at its first failed attempt,
    // and again whenever what it sees changes (the word changed hands).
    virtual void OnWordSeenHeld(const HeldWord& seen) = 0;
    // A lock operation gave up; consecutive: give-ups in a row since the lock
    // was last obtained; seen: the word as its last attempt found it. True
    // when the holder has ended: the word is then taken over.
    virtual bool OnLockGiveUp(int consecutive, const HeldWord& seen) = 0;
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

    // Parties of this system take the word with their process id and note
    // their creation stamp in the record's reserved field while they hold
    // it, so that a held word tells whether its holder is one of them and
    // whether it still runs. The worker side takes it with 1 and notes
    // nothing.
    void NoteHolderIdentity(DWORD processId = ::GetCurrentProcessId(), uint32_t createdStamp = OwnCreationStamp()) {
        holderId_ = processId;
        holderStamp_ = createdStamp;
    }
    // The low 32 bits of this process's creation time (FILETIME); 0 when unknown.
    static uint32_t OwnCreationStamp();
    // A look at the shared word and at the noted holder, without the lock.
    bool WordHeld() const;
    HeldWord SeenWord() const;
    DWORD NotedHolder() const { return SeenWord().NotedHolder(); }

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
    // The value this party takes the word with.
    LONG HeldValue() const { return holderId_ ? static_cast<LONG>(holderId_) : 1; }
    // The word was taken: counted, and the stamp noted.
    void Obtained();
    // Whatever another party left in the block, every text of the local copy
    // ends inside its field.
    void TerminateLocalTexts();

    ISleeper& sleeper_;
    int lockAttempts_ = kLockAttempts;
    int consecutiveGiveUps_ = 0;
    uint64_t timesObtained_ = 0;
    ILockArbiter* arbiter_ = nullptr;
    DWORD holderId_ = 0;
    uint32_t holderStamp_ = 0;
    ReplMemData local_{};
    ReplMemData* mapped_ = nullptr;
};
