// The supervision loop with a fake operating system: the starts of a pass,
// a quit, and the entries it starts again or removes.
#include "controller_loop_fixture.h"

TEST_F(SupervisionLoop, NotTheSupervisorReturns255AtOnce) {
    app.SetSupervisor(false);
    EXPECT_EQ(app.Run(), 255);
    EXPECT_TRUE(os.processes.empty());
}

TEST_F(SupervisionLoop, StartsRelayOrigAndPushThenQuitsAfterAWorkerEnds) {
    step = [this](int w) {
        if (w == 3) BlockRequests(other).RequestQuit();
        if (w == 6) os.EndProcess(0);  // the relay ends: the loop may finish
    };
    EXPECT_EQ(app.Run(), 0);
    EXPECT_EQ(Starts(L"-repl=relay"), 1);
    EXPECT_EQ(Starts(L"-repl=orig"), 1);
    EXPECT_EQ(Starts(L"PushStartLocation=A1"), 1);
    EXPECT_EQ(Starts(L"PushStartLocation=B2"), 1);
    // quit requested at the third wait, but the loop ran on until an entry was found not running
    EXPECT_GE(waits, 6);
    ASSERT_TRUE(other.Read());
    EXPECT_EQ(other.Data().ControllerEnded, 1);
    // the first pass came 5 s after the first starts
    ASSERT_FALSE(sleeper.sleeps.empty());
    EXPECT_EQ(sleeper.sleeps.front(), 5000u);
}

TEST_F(SupervisionLoop, QuitWithAnEntryNotRunningEndsAtTheFirstPass) {
    os.failCreate = true;  // nothing can be started
    BlockRequests(other).RequestQuit();
    EXPECT_EQ(app.Run(), 0);
    EXPECT_EQ(os.waitTimeouts.size(), 0u);  // no worker ran: the wait only slept
    ASSERT_TRUE(other.Read());
    EXPECT_EQ(other.Data().ControllerEnded, 1);
}

TEST_F(SupervisionLoop, EndedWorkerIsStartedAgainInTheSamePass) {
    step = [this](int w) {
        if (w == 2) os.EndProcess(3);  // push B2
        if (w == 4) BlockRequests(other).RequestQuit();
        if (w == 5) os.EndProcess(0);
    };
    app.Run();
    EXPECT_EQ(Starts(L"PushStartLocation=B2"), 2);
    EXPECT_EQ(Starts(L"-repl=relay"), 1);
    // the ended worker's handle was closed, the others' were not
    EXPECT_EQ(os.processes[3].alive, false);
}

TEST_F(SupervisionLoop, MarkedEntryIsRemovedWhenItsWorkerEnds) {
    step = [this](int w) {
        if (w == 2) {
            locations = L"B2";
            os.EndProcess(0);  // the relay ends: restarted, and the new list drops A1
        }
        if (w == 5) {
            EXPECT_EQ(app.Table().Count(), 4);
            os.EndProcess(2);  // A1's worker ends: its entry goes
        }
        if (w == 7) {
            EXPECT_EQ(app.Table().Count(), 3);
            EXPECT_STREQ(app.Table().Entry(2).locationId, L"B2");
            EXPECT_FALSE(app.Table().Entry(2).notRunning);
            BlockRequests(other).RequestQuit();
        }
        if (w == 8) os.EndProcess(1);
    };
    app.Run();
    EXPECT_EQ(Starts(L"PushStartLocation=A1"), 1);
}
