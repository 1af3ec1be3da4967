// The controller's daily trace and error files: UTF-16LE with one byte-order
// mark for a new file, CR LF line ends written by hand, opened and closed for
// every message so each line is complete when the writer returns.
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <string>

#include "ControllerLog.h"
#include "DailyLog.h"

namespace {

// Each name is padded to seven characters, so the closing bracket and the message text start in
// the same column whatever the severity.
const wchar_t* SeverityName(int severity) {
    switch (severity) {
    case LogInfo: return L"Info   ";
    case LogWarning: return L"Warning";
    case LogError: return L"Error  ";
    case LogFatal: return L"Fatal  ";
    case LogTrace: return L"Trace  ";
    default: return L"undef. ";
    }
}

std::wstring FormatV(const wchar_t* format, va_list args) {
    // Measuring the text uses up an argument list, so it runs on a copy and args is still unread
    // for the formatting pass below.
    va_list count;
    va_copy(count, args);
    const int n = _vscwprintf(format, count);
    va_end(count);
    // Covers both a formatting error (negative) and an empty result; either way the caller gets an
    // empty string.
    if (n <= 0) return std::wstring();
    // One unit more than the text leaves room for the terminator, which the resize then drops: for
    // "ab", n is 2, the buffer 3 and the result 2.
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    _vsnwprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    return text;
}

std::wstring Format(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring text = FormatV(format, args);
    va_end(args);
    return text;
}

class LogFile {
public:
    // Append mode keeps earlier messages and creates a missing file; binary mode stops the
    // run-time from translating line ends inside the UTF-16 data.
    explicit LogFile(const wchar_t* name) : file_(_wfopen(name, L"ab")) {}
    ~LogFile() {
        if (file_) std::fclose(file_);
    }
    // A copy would close the same FILE twice.
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    bool IsOpen() const { return file_ != nullptr; }
    // Call only after IsOpen() returned true. The seek comes first because the position after
    // opening for append need not be the end.
    bool IsEmpty() {
        std::fseek(file_, 0, SEEK_END);
        return std::ftell(file_) == 0;
    }
    void Put(const std::wstring& text) { std::fwrite(text.data(), sizeof(wchar_t), text.size(), file_); }

private:
    FILE* file_;
};

std::wstring Timestamp(IClock& clock) {
    wchar_t ts[25];
    FormatCtime24(clock, clock.Now(), ts);
    return ts;
}

}  // namespace

bool ControllerLog::IsRecentLog(const std::wstring& name, uint64_t nowMs) const {
    constexpr uint64_t kDayMs = 86400000;
    if (_wcsicmp(name.c_str(), DailyLogName(clock_, L"trace").c_str()) == 0 ||
        _wcsicmp(name.c_str(), DailyLogName(clock_, L"err").c_str()) == 0)
        return true;
    for (const auto& written : logsWritten_)
        if (_wcsicmp(name.c_str(), written.first.c_str()) == 0 && nowMs - written.second < kDayMs) return true;
    return false;
}

void ControllerLog::NoteLogWritten(const std::wstring& name) {
    constexpr uint64_t kKeepMs = 2 * 86400000ULL;
    const uint64_t nowMs = clock_.MonotonicMs();
    logsWritten_[name] = nowMs;
    // Only the last days matter: a supervisor that runs for years keeps a few names.
    for (auto it = logsWritten_.begin(); it != logsWritten_.end();)
        it = nowMs - it->second > kKeepMs ? logsWritten_.erase(it) : std::next(it);
}

void ControllerLog::WriteTrace(int level, const wchar_t* format, ...) {
    if (level > traceLevel_) return;
    const std::wstring name = DailyLogName(clock_, L"trace");
    LogFile file(name.c_str());
    if (!file.IsOpen()) return;
    NoteLogWritten(name);
    if (file.IsEmpty()) file.Put(L"\xFEFF");
    const wchar_t* marker = !mutexObtained_ ? L" " : (supervisor_ ? L"S" : L"D");
    file.Put(Format(L"%24.24s %s: ", Timestamp(clock_).c_str(), marker));
    va_list args;
    va_start(args, format);
    file.Put(FormatV(format, args));
    va_end(args);
    file.Put(L"\r\n");
}

void ControllerLog::WriteErrorLog(int severity, const wchar_t* format, ...) {
    const std::wstring name = DailyLogName(clock_, L"err");
    LogFile file(name.c_str());
    if (!file.IsOpen()) return;
    NoteLogWritten(name);
    if (file.IsEmpty()) file.Put(L"\xFEFF");
    file.Put(Format(L"%24.24s :%s(%s)", Timestamp(clock_).c_str(), supervisor_ ? L"S" : L"D",
                    SeverityName(severity)));
    va_list args;
    va_start(args, format);
    file.Put(FormatV(format, args));
    va_end(args);
    file.Put(L"\r\n");
}
