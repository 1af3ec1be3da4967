// The update worker: started at most once per daily time frame, the frame
// being the worker program's answer in slot 8, two local times "h:mm h:mm".
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include <windows.h>

#include "Clock.h"
#include "ControllerLog.h"
#include "ControllerOs.h"
#include "StateRecorder.h"
#include "WorkerLauncher.h"
#include "WorkerTable.h"

class UpdateScheduler : public IRecordContent {
public:
    UpdateScheduler(IClock& clock, IControllerOs& os, ControllerLog& log, StateRecorder& recorder,
                    WorkerLauncher& launcher)
        : clock_(clock), os_(os), log_(log), recorder_(recorder), launcher_(launcher) {}
    ~UpdateScheduler() override = default;
    UpdateScheduler(const UpdateScheduler&) = delete;
    UpdateScheduler& operator=(const UpdateScheduler&) = delete;

    // One look of the loop: frameText is the slot's answer; nothing is done
    // while a restart is under way. TRUE when the update was started.
    BOOL ScheduleUpdate(const wchar_t* frameText, bool restartUnderway);
    // The setting read into the frame's seconds after midnight; false (with
    // the fallback frame) when it cannot be used.
    bool ParseUpdateAttribut(const std::wstring& setting);
    // The next frame from the seconds after midnight.
    bool ComputeTimeFrame();

    // A predecessor's update worker that still runs is let finish as this
    // supervisor's own, so that no second one starts beside it.
    bool HasUpdateProcess() const { return update_.hProcess != nullptr; }
    void AdoptUpdate(HANDLE process, DWORD pid, uint64_t created, int64_t started);
    // A start made by a predecessor in this frame counts: none before t.
    void NoStartBefore(int64_t t) { nextStart_ = t; }
    // Its process runs.
    bool UpdateRuns();

    // A frame held in seconds after midnight, whatever the setting says (one
    // that no setting yields, such as a begin past the day's end).
    void SetFrameSeconds(int32_t begin, int32_t end) {
        frameBeginSecs_ = begin;
        frameEndSecs_ = end;
    }
    const std::wstring& Setting() const { return setting_; }
    int64_t NextStart() const { return nextStart_; }
    int64_t FrameBegin() const { return frameBegin_; }
    int64_t FrameEnd() const { return frameEnd_; }
    int32_t FrameBeginSecs() const { return frameBeginSecs_; }
    int32_t FrameEndSecs() const { return frameEndSecs_; }
    HANDLE UpdateProcess() const { return update_.hProcess; }

    void AddTo(SupervisorState& state, int64_t now, uint64_t nowMs) override;

private:
    // A local wall-clock time on the date `days` after today's (tm_isdst -1:
    // as the date's rule says).
    int64_t LocalTimeOn(const struct tm& today, int days, int32_t secondsAfterMidnight, int isDst = -1);

    IClock& clock_;
    IControllerOs& os_;
    ControllerLog& log_;
    StateRecorder& recorder_;
    WorkerLauncher& launcher_;

    std::wstring setting_;
    int64_t nextStart_ = 0;
    int64_t frameBegin_ = 0;
    int64_t frameEnd_ = 0;
    int32_t frameBeginSecs_ = 0;
    int32_t frameEndSecs_ = 0;
    // The invalid-frame error line was written for the current setting.
    bool frameInvalidReported_ = false;
    PROCESS_INFORMATION update_ = {};
    RestartThrottle throttle_;
    uint64_t created_ = 0;
    int64_t startTime_ = 0;
    uint64_t startTick_ = 0;
    WorkerStats stats_;
};
