// Ends of workers as the loop's wait finds them: many at once, beyond the
// first wait group, on broken handles, and workers terminated as overdue.
#include "controller_loop_fixture.h"

TEST_F(SupervisionLoop, EndsAtOnceAreAllHandledInOnePassLowerIndexFirst) {
    std::vector<HANDLE> ended;
    step = [&](int w) {
        // (at the third wait every worker has run for a while)
        if (w == 3) {
            ended = {app.Table().Entry(1).process.hProcess, app.Table().Entry(3).process.hProcess};
            os.EndProcess(3);
            os.EndProcess(1);
        }
        if (w == 4) {
            // both ends were handled in the pass that found the first one
            EXPECT_EQ(Starts(L"-repl=orig"), 2);
            EXPECT_EQ(Starts(L"PushStartLocation=B2"), 2);
        }
        if (w == 5) BlockRequests(other).RequestQuit();
        if (w == 6) os.EndProcess(0);
    };
    app.Run();
    // The orig entry (index 1) was handled before B2 (index 3).
    const auto at = [&](HANDLE h) { return std::find(os.closed.begin(), os.closed.end(), h) - os.closed.begin(); };
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_LT(at(ended[0]), at(ended[1]));
    EXPECT_LT(static_cast<size_t>(at(ended[1])), os.closed.size());
}

TEST_F(SupervisionLoop, SixtyFourWorkersAnEndBeyondTheFirstWaitGroupIsNoticed) {
    locations.clear();
    for (int i = 0; i < 62; ++i) locations += L"P" + std::to_wstring(i) + L" ";
    step = [this](int w) {
        if (w == 3) {
            ASSERT_EQ(app.Table().Count(), 64);
            ASSERT_EQ(os.processes.size(), 64u);
            os.EndProcess(63);  // the last entry, outside the first 63 handles
        }
        if (w == 4) {
            EXPECT_EQ(Starts(L"PushStartLocation=P61 "), 2);
            BlockRequests(other).RequestQuit();
            os.EndProcess(0);
        }
    };
    EXPECT_EQ(app.Run(), 0);
    // no single wait was asked to take more than 63 handles
    for (DWORD count : os.waitCounts) EXPECT_LE(count, 63u);
}

TEST_F(SupervisionLoop, FailedWaitsPauseAndFindTheBrokenHandle) {
    step = [this](int w) {
        if (w == 2) {
            // a failing wait with nothing wrong to be found: the pass pauses
            os.scriptedWaits.push_back(WAIT_FAILED);
        }
        if (w == 4) {
            // the orig worker's handle becomes unusable: every multi-wait fails
            os.open.erase(app.Table().Entry(1).process.hProcess);
        }
        if (w == 6) {
            BlockRequests(other).RequestQuit();
            os.EndProcess(0);
        }
    };
    app.Run();
    int pauses = 0;
    for (unsigned long ms : sleeper.sleeps) pauses += ms == 500;
    EXPECT_GE(pauses, 1);
    // the worker behind the broken handle counted as ended and was started again
    EXPECT_EQ(Starts(L"-repl=orig"), 2);
}

TEST_F(SupervisionLoop, SentMessageAndTimeoutOnlyTrace) {
    app.Log().SetTraceLevel(2);
    step = [this](int w) {
        if (w == 2) os.scriptedWaits.push_back(4);  // four workers run: result 4 is the message input
        if (w == 4) {
            BlockRequests(other).RequestQuit();
            os.EndProcess(0);
        }
    };
    app.Run();
    EXPECT_EQ(os.processes.size(), 4u);  // nothing was restarted
    const std::wstring content = logs.TakeTrace();
    EXPECT_NE(content.find(L"Message ist eingetroffen!\r\n"), std::wstring::npos);
    EXPECT_NE(content.find(L"timeout ! nothing to do, check global Memory !\r\n"), std::wstring::npos);
}

TEST_F(SupervisionLoop, OverdueWorkersAreTerminatedAndStartedAgainInTheSamePass) {
    app.Log().SetTraceLevel(1);
    std::vector<int> startTicks;
    step = [&](int w) {
        if (w == 2) {
            // The worker side answers a limit of one minute; the limit is
            // that plus 30 minutes, and all four have run longer.
            other.SetText(TextRestartReplicator, L"1");
            ASSERT_TRUE(other.WriteTexts());
            clock.Advance(60 + 1800 + 1);
        }
        if (w == 5) {
            BlockRequests(other).RequestQuit();
            os.EndProcess(os.processes.size() - 1);
        }
    };
    EXPECT_EQ(app.Run(), 0);

    ASSERT_EQ(os.terminations.size(), 4u);
    for (const auto& t : os.terminations) EXPECT_EQ(t.second, 250u);
    for (const char* mode : {"-repl=relay", "-repl=orig", "PushStartLocation=A1", "PushStartLocation=B2"}) {
        const std::wstring m(mode, mode + strlen(mode));
        EXPECT_EQ(Starts(m.c_str()), 2) << mode;
    }
    // Terminated and started again before the pass waited once more.
    ASSERT_EQ(os.terminatedAtTick.size(), 4u);
    for (int tick : os.terminatedAtTick) EXPECT_EQ(tick, os.terminatedAtTick.front());
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_FALSE(os.processes[i].alive);
        EXPECT_TRUE(os.processes[4 + i].alive || i + 4 == os.processes.size() - 1);
    }
    EXPECT_EQ(os.OpenHandleCount(), 3u) << "killed workers' handles are closed";
    const std::wstring errors = logs.TakeErrors();
    for (const wchar_t* name : {L"Relay", L"Orig", L"A1", L"B2"})
        EXPECT_NE(errors.find(std::wstring(L"Successfully Killed Replicator: ") + name + L" Process!"), std::wstring::npos)
            << std::string(errors.begin(), errors.end());
    const std::wstring trace = logs.TakeTrace();
    size_t relayStarts = 0;
    for (size_t at = 0; (at = trace.find(L"ReplRelay start succeeded", at)) != std::wstring::npos; ++at) ++relayStarts;
    EXPECT_EQ(relayStarts, 2u);
}

TEST_F(SupervisionLoop, ATerminatedWorkerIsReplacedOnlyOnceItsProcessHasEnded) {
    // Termination does not wait for the process to end (one stuck in I/O
    // takes long): these go on until the test ends them.
    os.terminateLeavesAlive = true;
    bool ended = false;
    size_t startsWhileEnding = 0;
    std::wstring errors;
    step = [&](int w) {
        if (w == 2) {
            other.SetText(TextRestartReplicator, L"1");
            ASSERT_TRUE(other.WriteTexts());
            clock.Advance(60 + 1800 + 1);
        }
        if (os.terminations.size() == 4 && !ended) {
            startsWhileEnding = std::max(startsWhileEnding, os.processes.size());
            if (w >= 8) {
                for (size_t i = 0; i < 4; ++i) os.EndProcess(i, 250);
                ended = true;
            }
        }
        errors += logs.TakeErrors();
        if (ended && os.processes.size() == 8) {
            BlockRequests(other).RequestQuit();
            os.EndProcess(4);
        }
    };
    EXPECT_EQ(app.Run(), 0);
    errors += logs.TakeErrors();

    ASSERT_EQ(os.terminations.size(), 4u);
    EXPECT_EQ(startsWhileEnding, 4u) << "a replacement started while its predecessor was still ending";
    EXPECT_EQ(os.processes.size(), 8u) << "each started again once its old process had ended";
    for (const wchar_t* name : {L"Relay", L"Orig", L"A1", L"B2"}) {
        const std::wstring n = name;
        EXPECT_NE(errors.find(L"Worker " + n + L" (process "), std::wstring::npos) << std::string(n.begin(), n.end());
    }
    EXPECT_NE(errors.find(L") was terminated but has not ended after 5 s; it is started again once it has ended."),
              std::wstring::npos)
        << std::string(errors.begin(), errors.end());
    EXPECT_NE(errors.find(L") has ended; a worker of its kind is started again."), std::wstring::npos);
}

// A handle that cannot be waited on, in the first group of 63 or beyond it:
// its worker counts as ended and is started again.
class BrokenHandleInAGroup : public SupervisionLoop, public ::testing::WithParamInterface<int> {};

TEST_P(BrokenHandleInAGroup, CountsAsAnEndedWorker) {
    const int broken = GetParam();
    locations.clear();
    for (int i = 0; i < 62; ++i) locations += L"P" + std::to_wstring(i) + L" ";
    const std::wstring id = L"PushStartLocation=P" + std::to_wstring(broken - 2) + L" ";
    step = [&](int w) {
        if (w == 3) {
            ASSERT_EQ(os.processes.size(), 64u);
            os.open.erase(app.Table().Entry(broken).process.hProcess);
        }
        if (w == 6) {
            BlockRequests(other).RequestQuit();
            os.EndProcess(0);
        }
    };
    EXPECT_EQ(app.Run(), 0);
    EXPECT_EQ(Starts(id.c_str()), 2) << "the worker behind the broken handle was not started again";
}

INSTANTIATE_TEST_SUITE_P(Groups, BrokenHandleInAGroup, ::testing::Values(5, 63));
