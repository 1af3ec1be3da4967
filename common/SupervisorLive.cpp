#include "SupervisorLive.h"

#include <cstring>

namespace {
// A write takes microseconds; a reader that meets one this often in a row
// meets a writer that stopped inside it.
constexpr int kReadTries = 100;

const char* TextOf(const LiveSectionHeader& section) { return reinterpret_cast<const char*>(&section + 1); }
}  // namespace

std::wstring LiveSectionNameOf(const std::wstring& blockName) { return blockName + L"_LIVE"; }

bool LiveSectionWriter::Create(const std::wstring& name, DWORD& error) {
    if (!mapping_.CreateNew(name.c_str(), static_cast<DWORD>(kLiveSectionBytes), 1, &error)) return false;
    view_ = static_cast<LiveSectionHeader*>(mapping_.MapView(0, kFullMapAccess));
    if (!view_) error = ::GetLastError();
    return view_ != nullptr;
}

template <typename Body>
void LiveSectionWriter::Sequenced(Body body) {
    // Odd while writing, whatever the word held before.
    const LONG odd = view_->sequence | 1;
    ::InterlockedExchange(&view_->sequence, odd);
    body(*view_);
    ::InterlockedExchange(&view_->sequence, odd + 1);
}

bool LiveSectionWriter::Write(const std::string& text, int64_t heartbeat, uint64_t heartbeatTick) {
    if (!view_) return false;
    if (text.size() > kLiveTextBytes) {
        // An older text would show an old heartbeat: readers are sent to
        // the file instead, which now carries it.
        Sequenced([](LiveSectionHeader& s) { s.format = 0; });
        hasText_ = false;
        return false;
    }
    Sequenced([&](LiveSectionHeader& s) {
        s.format = kLiveFormat;
        s.length = static_cast<uint32_t>(text.size());
        s.heartbeat = heartbeat;
        s.heartbeatTick = heartbeatTick;
        std::memcpy(reinterpret_cast<char*>(&s + 1), text.data(), text.size());
    });
    hasText_ = true;
    return true;
}

bool LiveSectionWriter::WriteHeartbeat(int64_t heartbeat, uint64_t heartbeatTick) {
    if (!view_ || !hasText_) return false;
    Sequenced([&](LiveSectionHeader& s) {
        s.heartbeat = heartbeat;
        s.heartbeatTick = heartbeatTick;
    });
    return true;
}

LiveCopy CopyLiveView(const LiveSectionHeader& section, LiveView& view) {
    const volatile LiveSectionHeader& s = section;
    const LONG before = s.sequence;
    ::MemoryBarrier();
    if (before & 1) return LiveCopy::WriterInside;
    const uint32_t format = s.format;
    const uint32_t length = s.length;
    const bool ours = format == kLiveFormat && length <= kLiveTextBytes;
    if (ours) {
        view.heartbeat = s.heartbeat;
        view.heartbeatTick = s.heartbeatTick;
        view.text.assign(TextOf(section), length);
    }
    ::MemoryBarrier();
    if (s.sequence != before) return LiveCopy::WriterInside;
    return ours ? LiveCopy::Taken : LiveCopy::NotOurs;
}

bool ReadLiveState(const std::wstring& name, SupervisorState& state, DWORD& error) {
    GlobalMemManager mapping;
    error = ERROR_SUCCESS;
    if (!mapping.OpenExisting(name.c_str(), FILE_MAP_READ, static_cast<DWORD>(kLiveSectionBytes), 1, &error))
        return false;
    // A section smaller than this layout (not one of ours) maps no view.
    const auto* section = static_cast<const LiveSectionHeader*>(mapping.MapView(0, FILE_MAP_READ));
    if (!section) {
        error = ::GetLastError();
        return false;
    }
    LiveView view;
    for (int attempt = 0; attempt < kReadTries; ++attempt) {
        const LiveCopy copy = CopyLiveView(*section, view);
        if (copy == LiveCopy::WriterInside) {
            ::Sleep(0);
            continue;
        }
        if (copy != LiveCopy::Taken || !ParseState(view.text, state)) {
            error = ERROR_INVALID_DATA;
            return false;
        }
        state.supervisor.heartbeat = view.heartbeat;
        state.supervisor.heartbeatTick = view.heartbeatTick;
        return true;
    }
    error = ERROR_BUSY;
    return false;
}
