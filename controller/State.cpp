// The supervisor's record, written whole: its own line from the recorder,
// the workers from the parts that own them.
#include "StateRecorder.h"

void StateRecorder::SetPlace(const std::wstring& workDir, const std::wstring& blockName) {
    workDir_ = workDir;
    blockName_ = blockName;
}

void StateRecorder::MarkStarted() {
    // Taken once: a start worked out anew from the clocks at each write
    // would move by a second now and then, and read as a new supervisor.
    startTime_ = clock_.Now();
    created_ = os_.CreationTimeOf(::GetCurrentProcess());
}

std::wstring StateRecorder::Path() const {
    std::wstring path = workDir_;
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    return path + kStateFileName;
}

SupervisorRunState StateRecorder::RunState() const {
    if (loopEnded_) return SupervisorRunState::Ended;
    const ReplMemData& block = block_.Data();
    if (block.QuitRequested) return SupervisorRunState::Quitting;
    // The stop flags of a start are those set for the predecessor's workers.
    if (!running_) return SupervisorRunState::Starting;
    if (block.StopRelay) return SupervisorRunState::Restarting;
    return SupervisorRunState::Running;
}

bool StateRecorder::HeartbeatDue() const {
    return lastPublishMs_ == 0 || clock_.MonotonicMs() - lastPublishMs_ >= kHeartbeatEveryMs;
}

bool StateRecorder::Publish() {
    lastPublishMs_ = clock_.MonotonicMs();
    SupervisorState state;
    SupervisorRecord& s = state.supervisor;
    s.pid = ::GetCurrentProcessId();
    s.created = created_;
    s.block = blockName_;
    s.heartbeat = clock_.Now();
    s.heartbeatTick = clock_.MonotonicMs();
    s.started = startTime_;
    s.state = RunState();

    const int64_t now = clock_.Now();
    const uint64_t nowMs = clock_.MonotonicMs();
    for (IRecordContent* content : contents_) content->AddTo(state, now, nowMs);

    if (!live_.Ready() && !blockName_.empty()) {
        DWORD error = 0;
        if (!live_.Create(LiveSectionNameOf(blockName_), error) && !liveReported_) {
            liveReported_ = true;
            log_.WriteErrorLog(LogWarning,
                               L"The live view %s cannot be created (error %u): the record %s is written at every "
                               L"heartbeat instead.",
                               LiveSectionNameOf(blockName_).c_str(), static_cast<unsigned>(error), Path().c_str());
        }
    }
    // A pass in which nothing changed renews the heartbeat and nothing else:
    // no text is made, no file written.
    std::string text;
    const bool same = published_ && SameBesidesClockTimes(*published_, state);
    bool live = same && live_.WriteHeartbeat(s.heartbeat, s.heartbeatTick);
    if (!live) {
        text = SerializeState(state);
        live = live_.Write(text, s.heartbeat, s.heartbeatTick);
    }
    if (!same) published_ = state;
    // Without a live view the file carries the heartbeat, as it always did.
    fileBehind_ = fileBehind_ || !same || !live;
    if (!fileBehind_) {
        dirty_ = false;
        return true;
    }
    if (text.empty()) text = SerializeState(state);
    // A record that could not be written is tried again at the next pass.
    const bool written = os_.WriteWholeFile(Path(), text);
    if (written == writeFailing_)
        log_.WriteErrorLog(written ? LogInfo : LogError,
                           written ? L"The record of the workers %s can be written again."
                                   : L"The record of the workers %s cannot be written: a successor would not know "
                                     L"which workers of this supervisor still run.",
                           Path().c_str());
    writeFailing_ = !written;
    fileBehind_ = !written;
    dirty_ = !written;
    return written;
}
