// Text helpers of Tandrelctl: escaping for the console and for JSON, the
// daily log files, local times.
#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <functional>

#include "Control.h"
#include "Files.h"
#include "Handles.h"

namespace {

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void AppendHex(std::wstring& out, const wchar_t* format, unsigned value) {
    wchar_t buf[8];
    _snwprintf(buf, 8, format, value);
    buf[7] = L'\0';
    out += buf;
}

}  // namespace

std::wstring JsonString(const std::wstring& text) {
    std::wstring out = L"\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        switch (c) {
        case L'"': out += L"\\\""; continue;
        case L'\\': out += L"\\\\"; continue;
        case L'\n': out += L"\\n"; continue;
        case L'\r': out += L"\\r"; continue;
        case L'\t': out += L"\\t"; continue;
        case L'\b': out += L"\\b"; continue;
        case L'\f': out += L"\\f"; continue;
        default: break;
        }
        if (c < 0x20) {
            AppendHex(out, L"\\u%04x", c);
        } else if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            out += c;
            out += text[++i];
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            // Half a pair cannot be written as UTF-8; JSON can name it.
            AppendHex(out, L"\\u%04x", c);
        } else {
            out += c;
        }
    }
    out += L"\"";
    return out;
}

std::wstring EscapeControlText(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        if ((c < 0x20 && c != L'\t') || c == 0x7F)
            AppendHex(out, L"\\x%02X", c);
        else
            out += c;
    }
    return out;
}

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
                      size_t* lineCount) {
    lines.clear();
    if (lineCount) *lineCount = 0;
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
        for (uint64_t at = begin; at < end;) {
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

bool ReadStateRecord(const std::wstring& path, SupervisorState& state, DWORD& error, ISleeper& sleeper) {
    // The supervisor replaces the file by a move: an open that meets the
    // move in flight is tried again.
    std::string text;
    for (int attempt = 0; !fw::ReadSmallFile(path, kMaxStateBytes + 1, text); ++attempt) {
        error = ::GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) || attempt >= 5) return false;
        sleeper.Sleep(20);
    }
    // A record longer than any whole one is not whole either.
    if (!ParseState(text, state)) {
        error = ERROR_INVALID_DATA;
        return false;
    }
    error = ERROR_SUCCESS;
    return true;
}

int64_t AgeSeconds(int64_t now, int64_t then) {
    int64_t age = 0;
    if (__builtin_sub_overflow(now, then, &age)) return then > now ? -INT64_MAX : INT64_MAX;
    // Kept off INT64_MIN, so that its negation is a number too.
    return age == INT64_MIN ? -INT64_MAX : age;
}

std::wstring DailyLogName(IClock& clock, const wchar_t* extension) {
    struct tm lt {};
    clock.ToLocal(clock.Now(), lt);
    wchar_t name[64];
    _snwprintf(name, 64, L"Tandrel_%4.4d%2.2d%2.2d.%s", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, extension);
    name[63] = L'\0';
    return name;
}

std::wstring LocalTimeText(IClock& clock, int64_t t) {
    if (t == 0) return L"never";
    struct tm lt {};
    if (!clock.ToLocal(t, lt)) return L"?";
    wchar_t text[32];
    _snwprintf(text, 32, L"%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
               lt.tm_hour, lt.tm_min, lt.tm_sec);
    text[31] = L'\0';
    return text;
}
