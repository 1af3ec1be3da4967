#include "ReplMemManager.h"

#include <cstring>

#include "TextUtil.h"

namespace {

const wchar_t* const kDefaults[12] = {
    L"Close",
    L"Quit",
    L"Restart",
    L" running time (Starttime - LastTime): ",
    L"Tandrel is waiting while Workerprograms terminate...",
    L"Tandrel will restart Workerprograms ...",
    L"Push Files",
    L"Relay Files",
    L"",
    L"",
    L"Timeout",
    L"<<<<LOCATIONS>>>>",
};

const wchar_t kUnknownText[] = L"unknown text!";

}  // namespace

ReplMemManager::ReplMemManager(ISleeper& sleeper) : sleeper_(sleeper) {}

ReplMemManager::~ReplMemManager() { mapped_ = nullptr; }

bool ReplMemManager::Attach(const wchar_t* name) {
    if (mapped_) return true;
    const bool opened = OpenOrCreate(name, kFullMapAccess, kReplMemSize, 1);
    if (opened) mapped_ = static_cast<ReplMemData*>(MapView(0, kFullMapAccess));
    return opened;
}

bool ReplMemManager::AttachExisting(const wchar_t* name, DWORD* error) {
    if (mapped_) return true;
    DWORD failure = ERROR_SUCCESS;
    if (OpenExisting(name, kFullMapAccess, kReplMemSize, 1, &failure)) {
        mapped_ = static_cast<ReplMemData*>(MapView(0, kFullMapAccess));
        if (!mapped_) failure = ::GetLastError();
    }
    if (!mapped_ && error) *error = failure;
    return mapped_ != nullptr;
}

namespace {
// The reserved field at the end of the record holds the holder's stamp.
volatile LONG* HolderField(ReplMemData* block) { return reinterpret_cast<volatile LONG*>(&block->Reserved); }
}  // namespace

uint32_t ReplMemManager::OwnCreationStamp() {
    FILETIME creation{}, exit{}, kernel{}, user{};
    return ::GetProcessTimes(::GetCurrentProcess(), &creation, &exit, &kernel, &user) ? creation.dwLowDateTime : 0;
}

void ReplMemManager::Obtained() {
    consecutiveGiveUps_ = 0;
    ++timesObtained_;
    if (holderId_) ::InterlockedExchange(HolderField(mapped_), static_cast<LONG>(holderStamp_));
}

bool ReplMemManager::Lock() {
    if (!mapped_) return false;
    const LONG mine = HeldValue();
    HeldWord seen;
    for (int attempt = 1; attempt <= lockAttempts_; ++attempt) {
        const LONG was = ::InterlockedCompareExchange(&mapped_->LockWord, mine, 0);
        if (was == 0) {
            Obtained();
            return true;
        }
        const HeldWord now{was, static_cast<uint32_t>(*HolderField(mapped_))};
        if (arbiter_ && (attempt == 1 || now != seen)) arbiter_->OnWordSeenHeld(now);
        seen = now;
        if (attempt < lockAttempts_) sleeper_.Sleep(kLockSleepMs);
    }
    ++consecutiveGiveUps_;
    if (!arbiter_ || !arbiter_->OnLockGiveUp(consecutiveGiveUps_, seen)) return false;
    // The holder has ended: its word passes to us as it stands, so no other
    // party can slip in between. Freed meanwhile, it is simply taken; taken
    // by another party meanwhile, it is that party's.
    const LONG was = ::InterlockedCompareExchange(&mapped_->LockWord, mine, seen.word);
    if (was != seen.word && (was != 0 || ::InterlockedCompareExchange(&mapped_->LockWord, mine, 0) != 0)) return false;
    Obtained();
    return true;
}

void ReplMemManager::Unlock() {
    if (!mapped_) return;
    if (holderId_) ::InterlockedExchange(HolderField(mapped_), 0);
    ::InterlockedExchange(&mapped_->LockWord, 0);
}

bool ReplMemManager::WordHeld() const { return mapped_ && *const_cast<volatile LONG*>(&mapped_->LockWord) != 0; }

HeldWord ReplMemManager::SeenWord() const {
    if (!mapped_) return HeldWord{};
    return HeldWord{*const_cast<volatile LONG*>(&mapped_->LockWord), static_cast<uint32_t>(*HolderField(mapped_))};
}

bool ReplMemManager::Read() {
    if (!mapped_ || !Lock()) return false;
    local_.LockWord = 1;
    std::memcpy(&local_, mapped_, sizeof(ReplMemData));
    local_.LockWord = 0;
    if (holderId_) local_.Reserved = 0;  // our own note, not part of the record
    Unlock();
    TerminateLocalTexts();
    return true;
}

void ReplMemManager::CopyWholeToShared() {
    local_.LockWord = HeldValue();  // the shared word stays held during the copy
    if (holderId_) local_.Reserved = static_cast<int32_t>(holderStamp_);  // and our note with it
    std::memcpy(mapped_, &local_, sizeof(ReplMemData));
    local_.LockWord = 0;
    if (holderId_) local_.Reserved = 0;
}

bool ReplMemManager::Write() {
    if (!mapped_ || !Lock()) return false;
    CopyWholeToShared();
    Unlock();
    return true;
}

bool ReplMemManager::CopyToShared(size_t offset, size_t length) {
    if (!mapped_ || !Lock()) return false;
    std::memcpy(reinterpret_cast<char*>(mapped_) + offset, reinterpret_cast<const char*>(&local_) + offset, length);
    Unlock();
    return true;
}

bool ReplMemManager::WriteRelay() {
    return CopyToShared(offsetof(ReplMemData, RelayStatus), sizeof(RelayStatusSection));
}

bool ReplMemManager::WritePush() {
    return CopyToShared(offsetof(ReplMemData, PushStatus), sizeof(PushStatusSection));
}

bool ReplMemManager::WriteTexts() {
    return CopyToShared(offsetof(ReplMemData, TextsValid), offsetof(ReplMemData, Reserved) - offsetof(ReplMemData, TextsValid));
}

bool ReplMemManager::ExchangeRequestFlags(const std::function<void(RequestFlags& block)>& change) {
    if (!mapped_ || !Lock()) return false;
    const RequestFlags before{mapped_->QuitRequested, mapped_->StopRelay, mapped_->StopPushOrig};
    RequestFlags after = before;
    change(after);
    // Only the words that changed are written.
    if (after.quit != before.quit) mapped_->QuitRequested = after.quit;
    if (after.stopRelay != before.stopRelay) mapped_->StopRelay = after.stopRelay;
    if (after.stopPushOrig != before.stopPushOrig) mapped_->StopPushOrig = after.stopPushOrig;
    Unlock();
    return true;
}

bool ReplMemManager::WriteAfter(const std::function<void(const RequestFlags& block, ReplMemData& local)>& adjust) {
    if (!mapped_ || !Lock()) return false;
    adjust(RequestFlags{mapped_->QuitRequested, mapped_->StopRelay, mapped_->StopPushOrig}, local_);
    CopyWholeToShared();
    Unlock();
    return true;
}

bool ReplMemManager::QuitWordSet() const {
    return mapped_ && *const_cast<volatile int32_t*>(&mapped_->QuitRequested) != 0;
}

const wchar_t* ReplMemManager::TextOf(int index) const {
    if (local_.TextsValid != 0) return (index >= 0 && index < kTextSlots) ? local_.Texts[index] : kUnknownText;
    return (index >= 0 && index < 12) ? kDefaults[index] : kUnknownText;
}

void ReplMemManager::SetText(int index, const wchar_t* text) {
    if (index >= 0 && index < kTextSlots) CopyBounded(local_.Texts[index], kTextSlotUnits, text);
}

void ReplMemManager::SetPrgPath(const wchar_t* prgPath) { CopyBounded(local_.PrgPath, kPrgPathUnits, prgPath); }

void ReplMemManager::TerminateLocalTexts() {
    local_.PrgPath[kPrgPathUnits - 1] = L'\0';
    local_.RelayStatus.Files[kFilesUnits - 1] = L'\0';
    local_.PushStatus.Files[kFilesUnits - 1] = L'\0';
    for (auto& slot : local_.Texts) slot[kTextSlotUnits - 1] = L'\0';
}
