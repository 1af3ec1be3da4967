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

bool LiveSectionWriter::Write(const std::string& text) {
    if (!view_ || text.size() > kLiveTextBytes) return false;
    // Odd while writing, whatever the word held before.
    const LONG odd = view_->sequence | 1;
    ::InterlockedExchange(&view_->sequence, odd);
    view_->format = kLiveFormat;
    view_->length = static_cast<uint32_t>(text.size());
    std::memcpy(reinterpret_cast<char*>(view_ + 1), text.data(), text.size());
    ::InterlockedExchange(&view_->sequence, odd + 1);
    return true;
}

LiveCopy CopyLiveText(const LiveSectionHeader& section, std::string& text) {
    const volatile LiveSectionHeader& s = section;
    const LONG before = s.sequence;
    ::MemoryBarrier();
    if (before & 1) return LiveCopy::WriterInside;
    const uint32_t format = s.format;
    const uint32_t length = s.length;
    const bool ours = format == kLiveFormat && length <= kLiveTextBytes;
    if (ours) text.assign(TextOf(section), length);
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
    const auto* view = static_cast<const LiveSectionHeader*>(mapping.MapView(0, FILE_MAP_READ));
    if (!view) {
        error = ::GetLastError();
        return false;
    }
    std::string text;
    for (int attempt = 0; attempt < kReadTries; ++attempt) {
        const LiveCopy copy = CopyLiveText(*view, text);
        if (copy == LiveCopy::WriterInside) {
            ::Sleep(0);
            continue;
        }
        if (copy == LiveCopy::Taken && ParseState(text, state)) return true;
        error = ERROR_INVALID_DATA;
        return false;
    }
    error = ERROR_BUSY;
    return false;
}
