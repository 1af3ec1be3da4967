// The supervisor's own record in its working folder: itself and every
// worker, with the identity of each process, for a successor and for
// onlookers. The recorder owns the file, the live view, the heartbeat and the
// supervisor's start; the parts that own workers describe them.
//
// The file is replaced only when what it says changes (a worker starts, ends
// or changes state), so an idle supervisor writes nothing to disk; the
// heartbeat and the live view go to a section of memory onlookers read.
// Without that section the file carries the heartbeat, as it always did.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Clock.h"
#include "ControllerLog.h"
#include "ControllerOs.h"
#include "ReplMemManager.h"
#include "SupervisorLive.h"
#include "SupervisorState.h"

// A part whose state shows in the record.
class IRecordContent {
public:
    virtual ~IRecordContent() = default;
    // Adds its workers (and its fields of the supervisor's line) as they
    // are at now (calendar) and nowMs (monotonic).
    virtual void AddTo(SupervisorState& state, int64_t now, uint64_t nowMs) = 0;
};

class StateRecorder {
public:
    // The live view is written again after this long even when nothing
    // changed: its time is the heartbeat onlookers judge the loop by.
    static constexpr uint64_t kHeartbeatEveryMs = 2000;

    // block: the supervisor's local copy, whose request words give the run state.
    StateRecorder(IClock& clock, IControllerOs& os, ControllerLog& log, const ReplMemManager& block)
        : clock_(clock), os_(os), log_(log), block_(block) {}

    // The working folder the file lies in and the block's name it states.
    void SetPlace(const std::wstring& workDir, const std::wstring& blockName);
    // Contents in the order their workers are listed.
    void AddContent(IRecordContent& content) { contents_.push_back(&content); }

    // The supervisor has started (now): its start and its process's
    // creation time, taken once and kept in every record from here on.
    void MarkStarted();
    // Its start is done (the predecessor's workers have ended): it runs.
    void MarkRunning() { running_ = true; }
    void MarkLoopEnded() { loopEnded_ = true; }
    // The supervisor's start (calendar), 0 before it.
    int64_t StartTime() const { return startTime_; }

    // Something shown in the record changed: it is published at the end of the pass.
    void MarkDirty() { dirty_ = true; }
    bool Dirty() const { return dirty_; }
    bool HeartbeatDue() const;
    // The live view and the heartbeat; the file too when what it says changed
    // (or when there is no live view to carry the heartbeat). False when the
    // file is behind: it could not be written.
    bool Publish();
    void PublishIfDue() {
        if (dirty_ || HeartbeatDue()) Publish();
    }

    SupervisorRunState RunState() const;
    std::wstring Path() const;

private:
    IClock& clock_;
    IControllerOs& os_;
    ControllerLog& log_;
    const ReplMemManager& block_;
    std::vector<IRecordContent*> contents_;
    std::wstring workDir_;
    std::wstring blockName_;
    int64_t startTime_ = 0;  // the calendar's at the start
    uint64_t created_ = 0;   // this process's creation time (FILETIME units)
    uint64_t lastPublishMs_ = 0;
    bool dirty_ = true;
    bool writeFailing_ = false;
    bool running_ = false;
    LiveSectionWriter live_;
    bool liveReported_ = false;
    // What the last publication showed (its clock-driven times aside), and
    // whether the file has yet to be written with it.
    std::optional<SupervisorState> published_;
    bool fileBehind_ = false;
    bool loopEnded_ = false;
};
