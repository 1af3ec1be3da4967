// The supervisor's live view: its record, heartbeat included, in a small
// named section of its own instead of a file, so that an idle supervisor
// writes nothing to disk while onlookers still see it turn.
//
// One writer (the supervisor) and any number of readers, without a lock: the
// writer makes the sequence odd, writes, and makes it even again; a reader
// copies and takes the copy only if the sequence was even and the same before
// and after. A reader never waits for the writer, and the writer never waits
// at all. The heartbeat has fields of its own, so a pass in which nothing
// else changed writes two numbers, not the record's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <windows.h>

#include "GlobalMemManager.h"
#include "SupervisorState.h"

// The section's layout, the same in 32-bit and 64-bit programs: its header,
// then the record's text (SerializeState), whose own heartbeat fields are
// those of its last change; the header's are the current ones.
struct LiveSectionHeader {
    volatile LONG sequence;  // odd while the supervisor writes
    uint32_t format;         // kLiveFormat
    uint32_t length;         // bytes of text that follow
    uint32_t reserved;
    int64_t heartbeat;       // seconds since 1970 UTC, of the last pass
    uint64_t heartbeatTick;  // the same moment on the monotonic clock (ms)
};

constexpr uint32_t kLiveFormat = 1;
// The record of a full table (64 workers and the update) takes about 10 KB,
// at most about 30 KB with the longest names; a record that does not fit
// goes to the file alone, with its heartbeat, as without a section.
constexpr size_t kLiveSectionBytes = 64 * 1024;
constexpr size_t kLiveTextBytes = kLiveSectionBytes - sizeof(LiveSectionHeader);

static_assert(sizeof(LONG) == 4, "the sequence is a 32-bit word");
static_assert(offsetof(LiveSectionHeader, sequence) == 0, "LiveSectionHeader layout");
static_assert(offsetof(LiveSectionHeader, format) == 4, "LiveSectionHeader layout");
static_assert(offsetof(LiveSectionHeader, length) == 8, "LiveSectionHeader layout");
static_assert(offsetof(LiveSectionHeader, heartbeat) == 16, "LiveSectionHeader layout");
static_assert(offsetof(LiveSectionHeader, heartbeatTick) == 24, "LiveSectionHeader layout");
static_assert(sizeof(LiveSectionHeader) == 32, "LiveSectionHeader layout");

// The section of the supervisor of the block blockName (with its "Global\"
// prefix where the block was found under it).
std::wstring LiveSectionNameOf(const std::wstring& blockName);

// The supervisor's side: owns the section it created.
class LiveSectionWriter {
public:
    // Creates the section; false with error set when it cannot be created or
    // already exists (a section this supervisor did not create is not its
    // own: someone else may write into it).
    bool Create(const std::wstring& name, DWORD& error);
    bool Ready() const { return view_ != nullptr; }
    // The record's text with the heartbeat; false when there is no section,
    // or when the text does not fit (the section then holds no record).
    bool Write(const std::string& text, int64_t heartbeat, uint64_t heartbeatTick);
    // The heartbeat alone, beside the text last written; false when there is
    // no section or no text in it yet.
    bool WriteHeartbeat(int64_t heartbeat, uint64_t heartbeatTick);

private:
    template <typename Body>
    void Sequenced(Body body);

    GlobalMemManager mapping_;
    LiveSectionHeader* view_ = nullptr;  // mapped by mapping_, which unmaps it
    bool hasText_ = false;
};

enum class LiveCopy {
    Taken,         // one whole write was copied
    WriterInside,  // the writer wrote meanwhile: try again
    NotOurs,       // never written, or not of this format or size
};

struct LiveView {
    std::string text;
    int64_t heartbeat = 0;
    uint64_t heartbeatTick = 0;
};

// One try at a consistent copy of a section, bounded by kLiveTextBytes.
LiveCopy CopyLiveView(const LiveSectionHeader& section, LiveView& view);

// An onlooker's read of the live view, the header's heartbeat in state:
// false with error set when there is no section of that name
// (ERROR_FILE_NOT_FOUND: an older supervisor, or none), when it cannot be
// opened or mapped, when every try met the writer (ERROR_BUSY) or when it is
// not a whole record (ERROR_INVALID_DATA).
bool ReadLiveState(const std::wstring& name, SupervisorState& state, DWORD& error);
