// Deletion of old trace and error files, at most once per 12 hours, judged by
// each file's last-write time against UTC midnight minus the days to keep.
#include <cwchar>

#include "ControllerLog.h"
#include "TextUtil.h"

namespace {
constexpr int64_t kCleanupInterval = 43200;
constexpr long kMinKeepDays = 2;
constexpr long kMaxKeepDays = 1000;
constexpr int64_t kDay = 86400;
}  // namespace

void LogRetention::RemoveOldLogFiles(const wchar_t* text, bool restartUnderway) {
    const uint64_t nowMs = clock_.MonotonicMs();
    if (restartUnderway) return;
    if (IsBlank(text)) return;
    long days = std::wcstol(text, nullptr, 10);
    if (days < 0) return;
    // Twelve hours of time passing, whatever the calendar was set to.
    if (nextLogCleanupMs_ > nowMs) return;
    if (days > kMaxKeepDays) days = kMaxKeepDays;
    if (days < kMinKeepDays) days = kMinKeepDays;
    // Set before any file is touched, so a failing sweep is not retried at once.
    nextLogCleanupMs_ = nowMs + kCleanupInterval * 1000;

    // The age of a file is the calendar's.
    const int64_t today = clock_.Now() / kDay * kDay;
    const int64_t cutOff = today - static_cast<int64_t>(days) * kDay;

    std::wstring dir;
    if (os_.CurrentDirectory(dir) && !dir.empty() && dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    for (const wchar_t* pattern : {L"Tandrel_*.trace", L"Tandrel_*.err"}) {
        os_.EnumerateFiles(dir + pattern, [&](const FileEntry& f) {
            if (!f.hasTime || f.lastWrite > cutOff) return;
            // Today's logs stay even when the calendar was set far ahead:
            // the ones named for today, and the ones written in the last day.
            if (log_.IsRecentLog(FileNamePart(f.fullPath.c_str()), nowMs)) return;
            if (os_.RemoveFile(f.fullPath))
                log_.WriteTrace(1, L"removed old log-file: %s", f.fullPath.c_str());
            else
                log_.WriteErrorLog(LogError, L"Tandrel, could not remove old log-file: %s", f.fullPath.c_str());
        });
    }
}
