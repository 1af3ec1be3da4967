// The update worker runs at most once per daily time frame; the frame is the
// worker program's answer in slot 8, two local times "h:mm h:mm".
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cwchar>

#include "TextUtil.h"
#include "UpdateScheduler.h"

namespace {

// 00:15 to 00:20: where the update goes when its setting cannot be used.
constexpr int32_t kFallbackBegin = 900;
constexpr int32_t kFallbackEnd = 1200;
constexpr int32_t kFallbackLength = 300;
constexpr DWORD kUpdateWaitMs = 100;

// A decimal integer read the way the C run-time reads one (white space and a
// sign first, up to the first non-digit).
int64_t ReadNumber(const wchar_t* p) { return std::wcstol(p, nullptr, 10); }

constexpr int64_t kHoursPerDay = 24;
constexpr int64_t kMinutesPerHour = 60;

struct TimeText {
    TimeText(IClock& clock, int64_t t) { FormatCtime24(clock, t, text); }
    const wchar_t* c_str() const { return text; }
    wchar_t text[25];
};

}  // namespace

BOOL UpdateScheduler::ScheduleUpdate(const wchar_t* text, bool restartUnderway) {
    const int64_t now = clock_.Now();
    if (restartUnderway) return FALSE;
    if (IsBlank(text)) {
        log_.WriteTrace(2, L"UpdateAttribut is empty!");
        return FALSE;
    }
    if (_wcsicmp(text, setting_.c_str()) != 0) {
        log_.WriteTrace(2, L"UpdateAttribut has changed!");
        setting_ = text;
        frameInvalidReported_ = false;
        ParseUpdateAttribut(setting_);
        ComputeTimeFrame();
        return FALSE;
    }
    if (now < nextStart_) {
        log_.WriteTrace(2, L"Next StartUpdateTime = %24.24s", TimeText(clock_, nextStart_).c_str());
        return FALSE;
    }
    if (now < frameBegin_) {
        log_.WriteTrace(3, L"Next TimeFrameBegin = %24.24s", TimeText(clock_, frameBegin_).c_str());
        return FALSE;
    }
    if (frameEnd_ < now) {
        ComputeTimeFrame();
        return FALSE;
    }

    if (update_.hProcess) {
        const DWORD result = os_.WaitOne(update_.hProcess, kUpdateWaitMs);
        if (result == WAIT_TIMEOUT) {
            log_.WriteTrace(2, L"still running: KORVEX.exe -repl=update ...");
        } else {
            // Ended, or the handle cannot be waited on: either way this record
            // is its only owner and lets go of it.
            if (result == WAIT_OBJECT_0) {
                stats_.hasExit = true;
                stats_.lastExitCode = os_.ExitCodeOf(update_.hProcess);
                stats_.lastExitTime = now;
            }
            os_.CloseProcessHandle(update_.hProcess);
            update_ = PROCESS_INFORMATION{};
            created_ = 0;
            startTick_ = 0;
            recorder_.MarkDirty();
        }
        return FALSE;
    }

    // A start that failed is tried again after a growing delay, not on every pass.
    if (!throttle_.StartAllowed(clock_)) return FALSE;
    const int64_t nextStartBefore = nextStart_;
    bool noted = false;
    const BOOL started =
        launcher_.LaunchWorker(L"-repl=update", L"update", update_, !throttle_.reported, [&](uint64_t created) {
            // The frame's start is in the record before the update runs: a
            // successor starts no second one in this frame.
            nextStart_ = frameEnd_ + 1;
            created_ = created;
            startTime_ = now;
            startTick_ = clock_.MonotonicMs();
            ++stats_.starts;
            noted = true;
            return recorder_.Publish();
        });
    if (started) {
        log_.WriteTrace(2, L"ReplUpdate start succeeded");
        if (throttle_.reported) log_.WriteErrorLog(LogInfo, L"Worker Update could be started again.");
        throttle_ = RestartThrottle{};
    } else {
        if (noted) {
            // Created and ended before it ran: no start, and the frame's
            // start is still to come.
            nextStart_ = nextStartBefore;
            created_ = 0;
            startTick_ = 0;
            --stats_.starts;
            recorder_.MarkDirty();
        }
        update_.hProcess = nullptr;
        throttle_.NoteEnd(clock_, log_, L"Update", 0, 0, true);
    }
    return started;
}

bool UpdateScheduler::ParseUpdateAttribut(const std::wstring& setting) {
    const auto beginFailure = [this] {
        frameBeginSecs_ = kFallbackBegin;
        frameEndSecs_ = kFallbackEnd;
        return false;
    };
    const auto endFailure = [this] {
        frameEndSecs_ = static_cast<int32_t>(std::min<int64_t>(INT32_MAX, int64_t{frameBeginSecs_} + kFallbackLength));
        return false;
    };

    // Hours of 24 or more and minutes of 60 or more are no time of a day.
    const wchar_t* p = setting.c_str();
    if (IsBlank(p) || IsBlank(SkipWhitespace(p))) return beginFailure();
    const int64_t beginHours = ReadNumber(p);
    if (beginHours < 0 || beginHours >= kHoursPerDay) return beginFailure();
    p = AfterChar(p, L':');
    if (IsBlank(p)) return endFailure();
    const int64_t beginMinute = ReadNumber(p);
    const int64_t beginMinutes = beginHours * 60 + beginMinute;
    if (beginMinutes < 0 || beginMinute >= kMinutesPerHour) return beginFailure();

    p = SkipWhitespace(TokenEnd(p));
    if (IsBlank(p)) return endFailure();
    const int64_t endHours = ReadNumber(p);
    if (endHours < 0 || endHours >= kHoursPerDay) return endFailure();
    p = AfterChar(p, L':');
    if (IsBlank(p)) return endFailure();
    const int64_t endMinute = ReadNumber(p);
    const int64_t endMinutes = endHours * 60 + endMinute;
    if (endMinutes < 0 || endMinute >= kMinutesPerHour) return endFailure();

    frameBeginSecs_ = static_cast<int32_t>(beginMinutes * 60);
    frameEndSecs_ = static_cast<int32_t>(endMinutes * 60);
    return true;
}

int64_t UpdateScheduler::LocalTimeOn(const struct tm& today, int days, int32_t secondsAfterMidnight, int isDst) {
    struct tm t {};
    t.tm_year = today.tm_year;
    t.tm_mon = today.tm_mon;
    t.tm_mday = today.tm_mday + days;
    t.tm_hour = secondsAfterMidnight / 3600;
    t.tm_min = secondsAfterMidnight % 3600 / 60;
    t.tm_sec = secondsAfterMidnight % 60;
    t.tm_isdst = isDst;
    return clock_.FromLocal(t);
}

bool UpdateScheduler::ComputeTimeFrame() {
    const int64_t now = clock_.Now();
    // Frames are local wall-clock times on calendar dates, each date with its
    // own daylight-saving rule: computed at any moment of a day, the day's
    // frame is the same, so a switch of the clock neither repeats a frame
    // nor skips one.
    struct tm today {};
    clock_.ToLocal(now, today);
    const int64_t now0 = LocalTimeOn(today, 0, 0);
    log_.WriteTrace(2, L"ReplUpdate now: %24.24s   now0: %24.24s ", TimeText(clock_, now).c_str(),
               TimeText(clock_, now0).c_str());

    int day = 0;  // the date of the frame's begin, relative to today
    if (frameBeginSecs_ <= frameEndSecs_) {
        // Today's frame, or tomorrow's once today's has passed.
        if (LocalTimeOn(today, 0, frameEndSecs_) < now) day = 1;
    } else if (now < LocalTimeOn(today, 0, frameEndSecs_)) {
        day = -1;  // began yesterday evening
    }
    const int endDay = frameBeginSecs_ <= frameEndSecs_ ? day : day + 1;
    int64_t begin = LocalTimeOn(today, day, frameBeginSecs_);
    const int64_t end = LocalTimeOn(today, endDay, frameEndSecs_);
    // A begin in the hour the clock skips in spring reads as the hour after
    // it, which may reach the end: it is read as the time before the switch
    // instead, so the day keeps a frame of its length.
    constexpr int64_t kSkippedHour = 3600;
    if ((begin > end && begin - end <= kSkippedHour) || (begin == end && frameBeginSecs_ != frameEndSecs_))
        begin = std::min(end, LocalTimeOn(today, day, frameBeginSecs_, 1));

    if (begin <= end) {
        frameBegin_ = begin;
        frameEnd_ = end;
        log_.WriteTrace(1, L"ReplUpdate next TimeFrame: %24.24s - %24.24s ", TimeText(clock_, begin).c_str(),
                   TimeText(clock_, end).c_str());
        return true;
    }
    // Once per setting: the fallback frame usually lies in the past, so the
    // frame is computed again on every pass until the setting changes.
    if (!frameInvalidReported_)
        log_.WriteErrorLog(LogError, L"ReplUpdate TimeFrame calc invalid: %24.24s - %24.24s ",
                      TimeText(clock_, begin).c_str(), TimeText(clock_, end).c_str());
    frameInvalidReported_ = true;
    frameBegin_ = LocalTimeOn(today, 0, kFallbackBegin);
    frameEnd_ = LocalTimeOn(today, 0, kFallbackEnd);
    log_.WriteTrace(1, L"ReplUpdate next TimeFrame: %24.24s - %24.24s ", TimeText(clock_, frameBegin_).c_str(),
               TimeText(clock_, frameEnd_).c_str());
    return false;
}

void UpdateScheduler::AdoptUpdate(HANDLE process, DWORD pid, uint64_t created, int64_t started) {
    update_ = PROCESS_INFORMATION{};
    update_.hProcess = process;
    update_.dwProcessId = pid;
    created_ = created;
    startTime_ = started;
}

bool UpdateScheduler::UpdateRuns() { return update_.hProcess && os_.WaitOne(update_.hProcess, 0) == WAIT_TIMEOUT; }

void UpdateScheduler::AddTo(SupervisorState& state, int64_t now, uint64_t nowMs) {
    state.supervisor.nextUpdate = nextStart_;
    if (!update_.hProcess && stats_.starts == 0 && !stats_.hasExit) return;
    WorkerRecord w;
    w.kind = WorkerKind::Update;
    const bool runs = UpdateRuns();
    w.state = runs ? WorkerState::Running : WorkerState::Waiting;
    if (runs) {
        w.pid = update_.dwProcessId;
        w.created = created_;
        w.started = startTick_ ? CalendarTimeOfTick(startTick_, now, nowMs) : startTime_;
    }
    w.starts = stats_.starts;
    w.hasExit = stats_.hasExit;
    w.exitCode = stats_.lastExitCode;
    w.exitTime = stats_.lastExitTime;
    state.workers.push_back(w);
}
