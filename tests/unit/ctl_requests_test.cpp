// Tandrelctl quit and restart: the flags they set in the running
// supervisor's block, what they need for it, and quit's wait for the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Control.h"
#include "ReplMemManager.h"

#include "ctl_test_support.h"

using namespace ctltest;

// Runs each command against a supervisor of its own and compares the block afterwards. A quit sets
// the two stop flags that a restart sets and QuitRequested on top, so that flag alone tells the
// two apart. ControllerEnded stays 0 and Initialized 1: a request changes neither.
TEST_F(Control, RestartAndQuitSetTheDialogsFlags) {
    struct Case {
        const wchar_t* command;
        int32_t quit, relay, pushOrig;
        const wchar_t* message;
    };
    const Case cases[] = {
        {L"restart", 0, 1, 1, L"Restart requested for PRGPATH "},
        {L"quit", 1, 1, 1, L"Quit requested for PRGPATH "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.command));
        Installation inst;
        ASSERT_NO_FATAL_FAILURE(inst.Supervisor());
        EXPECT_EQ(Run({c.command, L"PRGPATH=" + inst.prgPath}), ExitOk) << Narrow(os.err);
        // Found at position 0 means the output starts with the message; the path after it differs
        // from run to run and is not compared.
        EXPECT_EQ(os.out.rfind(c.message, 0), 0u) << Narrow(os.out);
        ASSERT_TRUE(inst.block.Read());
        EXPECT_EQ(inst.block.Data().QuitRequested, c.quit);
        EXPECT_EQ(inst.block.Data().StopRelay, c.relay);
        EXPECT_EQ(inst.block.Data().StopPushOrig, c.pushOrig);
        EXPECT_EQ(inst.block.Data().ControllerEnded, 0);
        EXPECT_EQ(inst.block.Data().Initialized, 1);
    }
}

TEST_F(Control, RequestsNeedARunningSupervisorAndItsLock) {
    for (const wchar_t* command : {L"quit", L"restart"}) {
        SCOPED_TRACE(Narrow(command));
        {
            // Only the names exist here: Supervisor(), Mutex() and Block() make the objects, and
            // none of them is called.
            Installation none;
            EXPECT_EQ(Run({command, L"PRGPATH=" + none.prgPath}), ExitCritical);
            EXPECT_NE(os.err.find(L"no supervisor runs"), std::wstring::npos) << Narrow(os.err);
            fw::UniqueHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, (none.mutexName + L"_SHAREDMEM").c_str()));
            EXPECT_FALSE(mapping.valid()) << "a request must not create a block";
        }
        {
            Installation locked;
            ASSERT_NO_FATAL_FAILURE(locked.Supervisor());
            // The test holds the lock through its own ReplMemManager while the command tries for
            // it, so the command runs out of attempts.
            ASSERT_TRUE(locked.block.Lock());
            // Run() empties the texts but not the sleeper, which both commands share; without
            // this, quit's sleeps would count for restart too.
            sleeper.sleeps.clear();
            EXPECT_EQ(Run({command, L"PRGPATH=" + locked.prgPath}), ExitCritical);
            EXPECT_NE(os.err.find(L"was not obtained"), std::wstring::npos) << Narrow(os.err);
            // One sleep between two attempts and none after the last, hence one fewer than the
            // attempts.
            EXPECT_EQ(sleeper.sleeps.size(), static_cast<size_t>(ReplMemManager::kLockAttempts - 1));
            locked.block.Unlock();
            ASSERT_TRUE(locked.block.Read());
            EXPECT_EQ(locked.block.Data().StopRelay, 0) << "nothing set without the lock";
        }
    }
}

TEST_F(Control, QuitWaitsForTheEndOfTheSupervisor) {
    struct Case {
        const char* what;
        int waitSeconds;
        int actAtSleep;  // 0: nobody acts
        bool setEnded;   // the supervisor sets ControllerEnded (else it only goes)
        bool release;    // its mutex goes
        int code;
        size_t sleeps;
        const wchar_t* last;  // the last line of the output or error
    };
    // A wait of 3 s takes 6 sleeps, two a second, so 10 s would allow 20 and the supervisor acts
    // long before that. The count then equals actAtSleep: quit looks again after each sleep and
    // stops at once. ControllerEnded alone is enough for ExitOk, even with the mutex still there.
    const Case cases[] = {
        {"ends after a while", 10, 3, true, true, ExitOk, 3, L"The supervisor has ended (ControllerEnded is set).\n"},
        {"never ends", 3, 0, false, false, ExitWarning, 6,
         L"The supervisor has not ended within 3 s; it is still stopping its workers.\n"},
        {"no time to wait", 0, 0, false, false, ExitWarning, 0, L"The supervisor has not ended within 0 s"},
        {"goes without its flag", 10, 2, false, true, ExitCritical, 2,
         L"the supervisor has gone without setting ControllerEnded\n"},
        {"sets its flag and stays a moment", 10, 4, true, false, ExitOk, 4, L"The supervisor has ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst;
        ASSERT_NO_FATAL_FAILURE(inst.Supervisor());
        // Each case counts its own sleeps and changes the supervisor from inside one of them.
        // Run() would pass the fixture's sleeper, so RunControl is called directly and the texts
        // are cleared by hand.
        fakes::FakeSleeper waits;
        waits.onSleep = [&](size_t n) {
            if (static_cast<int>(n) != c.actAtSleep) return;
            if (c.setEnded) inst.Change([](ReplMemData& d) { d.ControllerEnded = 1; });
            if (c.release) inst.mutex.reset();
        };
        os.out.clear();
        os.err.clear();
        ControlContext ctx{os, clock, waits};
        EXPECT_EQ(RunControl({L"quit", L"PRGPATH=" + inst.prgPath, L"--wait", std::to_wstring(c.waitSeconds)}, ctx),
                  c.code)
            << Narrow(os.out + os.err);
        EXPECT_EQ(waits.sleeps.size(), c.sleeps);
        const std::wstring all = os.out + os.err;
        EXPECT_NE(all.find(c.last), std::wstring::npos) << Narrow(all);
        ASSERT_TRUE(inst.block.Read());
        // The request stands whatever came of the wait: running out of time does not take it back.
        EXPECT_EQ(inst.block.Data().QuitRequested, 1);
    }
}
