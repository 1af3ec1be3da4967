// Tandrelctl's log readers: the supervisor appends to its daily logs while
// we read, so files are opened sharing everything and read in blocks.
#include "LogReader.h"

#include <algorithm>
#include <cstdint>

#include "Handles.h"

namespace {

// A log is read in blocks of this size; a last line longer than the cap is
// cut at its start rather than read whole.
constexpr DWORD kLogBlockBytes = 64 * 1024;
constexpr uint64_t kMaxTailBytes = 16 * 1024 * 1024;

bool ReadAt(HANDLE file, uint64_t offset, char* buf, DWORD size, DWORD& got) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    got = 0;
    if (::ReadFile(file, buf, size, &got, &at)) return true;
    return ::GetLastError() == ERROR_HANDLE_EOF;
}

wchar_t UnitAt(const char* p) {
    return static_cast<wchar_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}

// UTF-16LE bytes in, lines out (CR LF or LF ends). A unit split across two
// pieces is completed by the next; Finish gives a last line without its end
// (one still being written, or a file that ends without a line end).
class LineSplitter {
public:
    LineSplitter(const std::function<void(const std::wstring&)>& onLine, bool skipMark)
        : onLine_(onLine), skipMark_(skipMark) {}

    void Feed(const char* bytes, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            if (!hasOdd_) {
                odd_ = bytes[i];
                hasOdd_ = true;
                continue;
            }
            const char pair[2] = {odd_, bytes[i]};
            hasOdd_ = false;
            const wchar_t c = UnitAt(pair);
            if (skipMark_) {
                skipMark_ = false;
                if (c == 0xFEFF) continue;
            }
            if (c != L'\n') {
                line_ += c;
                continue;
            }
            if (!line_.empty() && line_.back() == L'\r') line_.pop_back();
            onLine_(line_);
            line_.clear();
        }
    }
    void Finish() {
        if (!line_.empty()) onLine_(line_);
        line_.clear();
    }

private:
    const std::function<void(const std::wstring&)>& onLine_;
    bool skipMark_;
    std::wstring line_;
    char odd_ = 0;
    bool hasOdd_ = false;
};

}  // namespace

bool ReadLastLogLines(const std::wstring& path, size_t count, std::vector<std::wstring>& lines, DWORD& error,
                      size_t* lineCount, bool* wholeCounted) {
    lines.clear();
    if (lineCount) *lineCount = 0;
    if (wholeCounted) *wholeCounted = true;
    // The supervisor appends while we read: share everything.
    fw::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (!file || !::GetFileSizeEx(file.get(), &size)) {
        error = ::GetLastError();
        return false;
    }
    // Whole UTF-16 units only: a half-written last one is left for later.
    const uint64_t end = static_cast<uint64_t>(size.QuadPart) & ~static_cast<uint64_t>(1);
    std::string buf(kLogBlockBytes, '\0');
    DWORD got = 0;
    uint64_t begin = 0;
    if (end >= 2) {
        if (!ReadAt(file.get(), 0, &buf[0], 2, got)) {
            error = ::GetLastError();
            return false;
        }
        if (got == 2 && UnitAt(&buf[0]) == 0xFEFF) begin = 2;
    }
    if (end <= begin) {
        error = ERROR_SUCCESS;
        return true;
    }
    if (!ReadAt(file.get(), end - 2, &buf[0], 2, got) || got != 2) {
        error = ::GetLastError();
        return false;
    }
    const bool endsWithLineEnd = UnitAt(&buf[0]) == L'\n';

    if (lineCount) {
        size_t n = endsWithLineEnd ? 0 : 1;
        // The lines that end in the last kMaxLogCountBytes (an even count).
        const uint64_t from = end - begin > kMaxLogCountBytes ? end - kMaxLogCountBytes : begin;
        if (wholeCounted) *wholeCounted = from == begin;
        for (uint64_t at = from; at < end;) {
            const DWORD want = static_cast<DWORD>(std::min<uint64_t>(kLogBlockBytes, end - at));
            if (!ReadAt(file.get(), at, &buf[0], want, got) || got != want) {
                error = got != want ? ERROR_READ_FAULT : ::GetLastError();
                return false;
            }
            for (DWORD i = 0; i + 1 < got; i += 2)
                if (UnitAt(&buf[i]) == L'\n') ++n;
            at += got;
        }
        *lineCount = n;
    }

    // From the end backwards to the line end before the first wanted line.
    uint64_t start = end;
    if (count > 0) {
        start = begin;
        size_t found = 0;
        // The last line end closes the last line; it starts none.
        for (uint64_t pos = endsWithLineEnd ? end - 2 : end; pos > begin;) {
            if (end - pos >= kMaxTailBytes) {
                start = pos;
                break;
            }
            const uint64_t from = pos - std::min<uint64_t>(kLogBlockBytes, pos - begin);
            const DWORD want = static_cast<DWORD>(pos - from);
            if (!ReadAt(file.get(), from, &buf[0], want, got) || got != want) {
                error = got != want ? ERROR_READ_FAULT : ::GetLastError();
                return false;
            }
            bool done = false;
            for (DWORD i = want; i >= 2 && !done; i -= 2) {
                if (UnitAt(&buf[i - 2]) == L'\n' && ++found == count) {
                    start = from + i;
                    done = true;
                }
            }
            if (done) break;
            pos = from;
        }
    }
    std::string tail(static_cast<size_t>(end - start), '\0');
    if (!tail.empty() && (!ReadAt(file.get(), start, &tail[0], static_cast<DWORD>(tail.size()), got) ||
                          got != tail.size())) {
        error = got != tail.size() ? ERROR_READ_FAULT : ::GetLastError();
        return false;
    }
    const std::function<void(const std::wstring&)> keep = [&](const std::wstring& line) { lines.push_back(line); };
    LineSplitter split(keep, false);
    split.Feed(tail.data(), tail.size());
    split.Finish();
    error = ERROR_SUCCESS;
    return true;
}

bool ForEachLogLine(const std::wstring& path, const std::function<void(const std::wstring&)>& onLine, DWORD& error) {
    fw::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        error = ::GetLastError();
        return false;
    }
    std::string buf(kLogBlockBytes, '\0');
    LineSplitter split(onLine, true);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), &buf[0], kLogBlockBytes, &got, nullptr)) {
            error = ::GetLastError();
            return false;
        }
        if (got == 0) break;
        split.Feed(buf.data(), got);
    }
    split.Finish();
    error = ERROR_SUCCESS;
    return true;
}

bool ReadLogLines(const std::wstring& path, std::vector<std::wstring>& lines, DWORD& error) {
    lines.clear();
    return ForEachLogLine(path, [&](const std::wstring& line) { lines.push_back(line); }, error);
}
