// The supervisor's record as the recorder writes it: the start and the
// heartbeat on both clocks, the run state from the block's request words,
// and the parts' contents in the order they were added.
#include <gtest/gtest.h>

#include <string>

#include "FakeClock.h"
#include "FakeControllerOs.h"
#include "LogCapture.h"
#include "StateRecorder.h"
#include "SupervisorLive.h"

namespace {

// A part with one worker of its own and a field of the supervisor's line.
class OneWorker : public IRecordContent {
public:
    OneWorker(WorkerKind kind, int64_t nextUpdate) : kind_(kind), nextUpdate_(nextUpdate) {}
    void AddTo(SupervisorState& state, int64_t, uint64_t) override {
        WorkerRecord w;
        w.kind = kind_;
        state.workers.push_back(w);
        if (nextUpdate_) state.supervisor.nextUpdate = nextUpdate_;
    }

private:
    WorkerKind kind_;
    int64_t nextUpdate_;
};

struct Recorder {
    Recorder() {
        clock.Set(fakes::UtcSeconds(2026, 12, 16, 10));
        recorder.SetPlace(L"C:\\WORK", L"BLOCK_SHAREDMEM");
    }
    SupervisorState Record() {
        SupervisorState state;
        EXPECT_TRUE(ParseState(os.wholeFiles[L"C:\\WORK\\Tandrel.state"], state));
        return state;
    }
    // What an onlooker reads while the supervisor runs: the live view, whose
    // heartbeat is renewed at every write even when the file is not.
    SupervisorState Live() {
        SupervisorState state;
        DWORD error = 0;
        EXPECT_TRUE(ReadLiveState(LiveSectionNameOf(L"BLOCK_SHAREDMEM"), state, error)) << error;
        return state;
    }

    fakes::LogCapture logs{L"recorder"};
    fakes::FakeClock clock;
    fakes::FakeSleeper sleeper{&clock};
    fakes::FakeControllerOs os;
    ControllerLog log{clock};
    ReplMemManager block{sleeper};
    StateRecorder recorder{clock, os, log, block};
};

}  // namespace

// The start is taken once and kept: worked out anew from the clocks at each
// write it moved between two adjacent seconds, and it read 0 during the
// wait for a predecessor's workers; the creation time read 0 too.
TEST(StateRecorder, TheStartAndTheCreationTimeAreTakenOnceAndKept) {
    Recorder r;
    r.recorder.Publish();
    EXPECT_EQ(r.Record().supervisor.started, 0) << "not started yet";
    EXPECT_EQ(r.Record().supervisor.state, SupervisorRunState::Starting);

    r.os.ownCreated = 133000000000000000ULL;
    // The calendar's second begins half-way through the monotonic clock's.
    r.clock.SetCalendarFractionMs(500);
    r.clock.AdvanceMs(700);
    const int64_t startedAt = r.clock.Now();
    r.recorder.MarkStarted();
    EXPECT_EQ(r.recorder.StartTime(), startedAt);
    // Through the wait for the predecessor's workers, whose stop flags are
    // set: the start is there, the state is starting.
    r.block.Data().StopRelay = 1;
    r.block.Data().StopPushOrig = 1;
    r.recorder.Publish();
    EXPECT_EQ(r.Record().supervisor.started, startedAt);
    EXPECT_EQ(r.Record().supervisor.state, SupervisorRunState::Starting);
    r.block.Data().StopRelay = 0;
    r.block.Data().StopPushOrig = 0;
    r.recorder.MarkRunning();

    // Every write at every phase of the second, and after the calendar was
    // set back an hour: the same start.
    for (int step = 0; step < 40; ++step) {
        r.clock.AdvanceMs(step == 20 ? 250 : 300);
        if (step == 30) r.clock.Set(r.clock.Now() - 3600);
        r.recorder.Publish();
        const SupervisorRecord s = r.Live().supervisor;
        ASSERT_EQ(s.started, startedAt) << "write " << step;
        EXPECT_EQ(r.Record().supervisor.started, startedAt) << "write " << step;
        EXPECT_EQ(s.created, r.os.ownCreated);
        EXPECT_EQ(s.heartbeat, r.clock.Now());
        EXPECT_EQ(s.heartbeatTick, r.clock.MonotonicMs());
        EXPECT_EQ(s.state, SupervisorRunState::Running);
    }
    EXPECT_EQ(r.Record().supervisor.block, L"BLOCK_SHAREDMEM");
}

TEST(StateRecorder, RunStateFollowsTheRequestWordsThenTheLoopsEnd) {
    Recorder r;
    r.recorder.MarkStarted();
    r.recorder.MarkRunning();
    r.block.Data().StopRelay = 1;
    EXPECT_EQ(r.recorder.RunState(), SupervisorRunState::Restarting);
    r.block.Data().QuitRequested = 1;
    EXPECT_EQ(r.recorder.RunState(), SupervisorRunState::Quitting);
    r.recorder.MarkLoopEnded();
    EXPECT_EQ(r.recorder.RunState(), SupervisorRunState::Ended);
}

TEST(StateRecorder, HeartbeatIsDueEveryTwoSecondsOfTheMonotonicClock) {
    Recorder r;
    EXPECT_TRUE(r.recorder.HeartbeatDue()) << "never written";
    r.recorder.Publish();
    EXPECT_FALSE(r.recorder.Dirty());
    EXPECT_FALSE(r.recorder.HeartbeatDue());
    r.clock.Set(r.clock.Now() + 86400);  // the calendar alone moves no heartbeat
    EXPECT_FALSE(r.recorder.HeartbeatDue());
    r.clock.Advance(2);
    EXPECT_TRUE(r.recorder.HeartbeatDue());
}

TEST(StateRecorder, ContentsInTheirOrderAndAFailedWriteStaysDirty) {
    Recorder r;
    OneWorker relay(WorkerKind::Relay, 0), update(WorkerKind::Update, 12345);
    r.recorder.AddContent(relay);
    r.recorder.AddContent(update);
    r.os.failWholeFileWrites = true;
    r.recorder.Publish();
    r.recorder.Publish();
    EXPECT_TRUE(r.recorder.Dirty());
    const std::wstring errors = r.logs.TakeErrors();
    EXPECT_EQ(errors.find(L"cannot be written"), errors.rfind(L"cannot be written")) << "reported once";
    EXPECT_NE(errors.find(L"The record of the workers C:\\WORK\\Tandrel.state cannot be written"), std::wstring::npos);

    r.os.failWholeFileWrites = false;
    r.recorder.Publish();
    EXPECT_FALSE(r.recorder.Dirty());
    EXPECT_NE(r.logs.TakeErrors().find(L"can be written again."), std::wstring::npos);
    const SupervisorState state = r.Record();
    ASSERT_EQ(state.workers.size(), 2u);
    EXPECT_EQ(state.workers[0].kind, WorkerKind::Relay);
    EXPECT_EQ(state.workers[1].kind, WorkerKind::Update);
    EXPECT_EQ(state.supervisor.nextUpdate, 12345);
}
