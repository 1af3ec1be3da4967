// The shared state block: one record in named shared memory that the
// supervisor, the dialog instance, the service and the worker program share.
// The layout is fixed byte for byte; the worker program reads the same record.
#pragma once

#include <cstddef>
#include <cstdint>

#include <windows.h>

// Capacities in UTF-16 units, terminator included.
constexpr int kPrgPathUnits = 260;
constexpr int kFilesUnits = 4096;
constexpr int kTextSlots = 20;
constexpr int kTextSlotUnits = 256;

struct RelayStatusSection {
    int64_t StartTime;
    int64_t LastTime;
    uint8_t Reserved[16];
    wchar_t Files[kFilesUnits];
};

struct PushStatusSection {
    int64_t StartTime;
    int64_t LastTime;
    uint8_t Reserved[8];
    wchar_t Files[kFilesUnits];
};

struct alignas(8) ReplMemData {
    LONG LockWord;          // 0 free; held: 1 (worker program) or the holding party's process id; only through the lock
    int32_t Initialized;
    int32_t ControllerEnded;
    int32_t QuitRequested;
    int32_t StopPushOrig;
    int32_t StopRelay;
    wchar_t PrgPath[kPrgPathUnits];
    RelayStatusSection RelayStatus;
    PushStatusSection PushStatus;
    int32_t TextsValid;
    wchar_t Texts[kTextSlots][kTextSlotUnits];
    int32_t Reserved;       // while a party of this system holds the lock: its creation stamp, else 0
};

// Text slots of the block.
enum ReplTextSlot {
    TextClose = 0,
    TextQuit = 1,
    TextRestart = 2,
    TextRunningTime = 3,
    TextWaiting = 4,
    TextRestarting = 5,
    TextPushFiles = 6,
    TextRelayFiles = 7,
    TextUpdateFileData = 8,
    TextKeepLogFileDays = 9,
    TextRestartReplicator = 10,
    TextLocations = 11,
};

constexpr DWORD kReplMemSize = 27232;

static_assert(sizeof(wchar_t) == 2, "the block holds UTF-16 text");
static_assert(sizeof(ReplMemData) == kReplMemSize, "block size");
static_assert(alignof(ReplMemData) == 8, "block alignment");
static_assert(sizeof(RelayStatusSection) == 8224, "relay section size");
static_assert(sizeof(PushStatusSection) == 8216, "push section size");
static_assert(offsetof(ReplMemData, LockWord) == 0, "LockWord");
static_assert(offsetof(ReplMemData, Initialized) == 4, "Initialized");
static_assert(offsetof(ReplMemData, ControllerEnded) == 8, "ControllerEnded");
static_assert(offsetof(ReplMemData, QuitRequested) == 12, "QuitRequested");
static_assert(offsetof(ReplMemData, StopPushOrig) == 16, "StopPushOrig");
static_assert(offsetof(ReplMemData, StopRelay) == 20, "StopRelay");
static_assert(offsetof(ReplMemData, PrgPath) == 24, "PrgPath");
static_assert(offsetof(ReplMemData, RelayStatus) == 544, "RelayStatus");
static_assert(offsetof(ReplMemData, RelayStatus.StartTime) == 544, "RelayStatus.StartTime");
static_assert(offsetof(ReplMemData, RelayStatus.LastTime) == 552, "RelayStatus.LastTime");
static_assert(offsetof(ReplMemData, RelayStatus.Reserved) == 560, "RelayStatus.Reserved");
static_assert(offsetof(ReplMemData, RelayStatus.Files) == 576, "RelayStatus.Files");
static_assert(offsetof(ReplMemData, PushStatus) == 8768, "PushStatus");
static_assert(offsetof(ReplMemData, PushStatus.StartTime) == 8768, "PushStatus.StartTime");
static_assert(offsetof(ReplMemData, PushStatus.LastTime) == 8776, "PushStatus.LastTime");
static_assert(offsetof(ReplMemData, PushStatus.Reserved) == 8784, "PushStatus.Reserved");
static_assert(offsetof(ReplMemData, PushStatus.Files) == 8792, "PushStatus.Files");
static_assert(offsetof(ReplMemData, TextsValid) == 16984, "TextsValid");
static_assert(offsetof(ReplMemData, Texts) == 16988, "Texts");
static_assert(offsetof(ReplMemData, Texts[1]) == 16988 + 512, "slot stride");
static_assert(offsetof(ReplMemData, Reserved) == 27228, "trailing reserved");
