// Quit and restart requests through the block while the loop runs: what a
// pass starts, which stop flags stay, and who ends a restart.
#include "controller_loop_fixture.h"

TEST_F(SupervisionLoop, RestartStartsNothingUntilStopRelayIsCleared) {
    int startsBefore = 0;
    step = [&](int w) {
        if (w == 2) {
            BlockRequests(other).RequestRestart();
            // orig and push end, as they do on their stop flags; the relay
            // waits for them, as it does
            for (size_t i = 1; i < os.processes.size(); ++i) os.EndProcess(i);
            startsBefore = static_cast<int>(os.processes.size());
        }
        if (w == 8) {
            EXPECT_EQ(static_cast<int>(os.processes.size()), startsBefore);
            BlockRequests(other).ClearStopRelay(true);
            os.EndProcess(0);
        }
        if (w == 9) {
            EXPECT_EQ(static_cast<int>(os.processes.size()), startsBefore + 4);
            BlockRequests(other).RequestQuit();
        }
        if (w == 10) os.EndProcess(startsBefore);
    };
    app.Run();
    EXPECT_EQ(Starts(L"-repl=relay"), 2);
    EXPECT_EQ(Starts(L"-repl=orig"), 2);
    EXPECT_EQ(Starts(L"PushStartLocation=A1"), 2);
    EXPECT_EQ(Starts(L"PushStartLocation=B2"), 2);
}

TEST_F(SupervisionLoop, QuitDuringTheStartsOfAPassKeepsItsStopFlagsAndStartsNoMore) {
    locations = L"A1 B2 C3 D4";
    int startsAtQuit = -1;
    step = [&](int w) {
        if (w == 2) {
            // Every worker ends together, as after a restart; while the pass
            // starts them again, a quit arrives after the second start.
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
            const size_t before = os.processes.size();
            os.onCreate = [&, before] {
                if (startsAtQuit < 0 && os.processes.size() == before + 2) {
                    BlockRequests(other).RequestQuit();
                    startsAtQuit = static_cast<int>(os.processes.size());
                }
            };
        }
    };
    EXPECT_EQ(app.Run(), 0);
    ASSERT_GT(startsAtQuit, 0);
    // The start under way when the quit came is the last one.
    EXPECT_EQ(static_cast<int>(os.processes.size()), startsAtQuit + 1);
    ASSERT_TRUE(other.Read());
    EXPECT_EQ(other.Data().StopPushOrig, 1);
    EXPECT_EQ(other.Data().StopRelay, 1);
    EXPECT_EQ(other.Data().ControllerEnded, 1);
}

TEST_F(SupervisionLoop, ARestartDuringTheStartsOfAPassKeepsItsStopFlagsAndStartsNoMore) {
    locations = L"A1 B2 C3 D4";
    int startsAtRestart = -1;
    bool flagsKept = false;
    step = [&](int w) {
        if (w == 2) {
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
            const size_t before = os.processes.size();
            os.onCreate = [&, before] {
                if (startsAtRestart < 0 && os.processes.size() == before + 2) {
                    BlockRequests(other).RequestRestart();
                    startsAtRestart = static_cast<int>(os.processes.size());
                }
            };
        }
        if (startsAtRestart > 0 && w == 4) {
            // Every worker started before the request must still find both
            // flags; none was started after it.
            ASSERT_TRUE(other.Read());
            flagsKept = other.Data().StopPushOrig == 1 && other.Data().StopRelay == 1;
            EXPECT_EQ(static_cast<int>(os.processes.size()), startsAtRestart + 1);
            BlockRequests(other).RequestQuit();
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
        }
    };
    EXPECT_EQ(app.Run(), 0);
    ASSERT_GT(startsAtRestart, 0);
    EXPECT_TRUE(flagsKept) << "a start of the same pass cleared the restart's flag";
}

TEST_F(SupervisionLoop, ARestartWhileNoRelayRunsIsEndedByTheSupervisorOnceTheOthersHaveEnded) {
    // The relay worker program is broken for a while: every relay ends at
    // once. A restart comes meanwhile; nothing on the worker side will ever
    // clear StopRelay.
    app.Log().SetTraceLevel(1);
    bool relayBroken = true;
    int restartAt = -1, startsAtRestart = 0;
    step = [&](int w) {
        for (size_t i = 0; i < os.processes.size(); ++i)
            if (relayBroken && os.processes[i].alive && os.processes[i].commandLine.find(L"-repl=relay") !=
                                                                std::wstring::npos)
                os.EndProcess(i, 0xC0000005);
        if (w == 4) {
            BlockRequests(other).RequestRestart();
            restartAt = w;
            startsAtRestart = static_cast<int>(os.processes.size());
            // Orig and push end on their flag.
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
        }
        if (w == 8) relayBroken = false;
        if (restartAt > 0 && Starts(L"PushStartLocation=B2") == 2 && os.processes.back().alive) {
            BlockRequests(other).RequestQuit();
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
        }
    };
    EXPECT_EQ(app.Run(), 0);
    ASSERT_GT(restartAt, 0);
    // The relay was started by the supervisor, its start cleared StopRelay,
    // and the orig and push workers followed.
    EXPECT_GT(static_cast<int>(os.processes.size()), startsAtRestart);
    for (const wchar_t* kind : {L"-repl=orig", L"PushStartLocation=A1", L"PushStartLocation=B2"})
        EXPECT_EQ(Starts(kind), 2) << std::string(kind, kind + wcslen(kind));
    EXPECT_NE(logs.TakeTrace().find(L"Restart requested while no relay worker runs"), std::wstring::npos);
}

// The relay ran at the request but ends without clearing StopRelay (it
// crashes, or is killed): the supervisor ends the restart itself as soon as
// orig and push have ended, as when no relay ran at the request. Its end
// comes in the wait that brings the request, after the others' ends, or
// before them.
enum class RelayEnd { WithTheRequest, AfterTheOthers, BeforeTheOthers };
class RelayEndedInARestart : public SupervisionLoop, public ::testing::WithParamInterface<RelayEnd> {};

TEST_P(RelayEndedInARestart, IsEndedByTheSupervisorOnceTheOthersHaveEnded) {
    const int requestAt = 4;
    const int relayEndAt = GetParam() == RelayEnd::WithTheRequest ? 4 : GetParam() == RelayEnd::AfterTheOthers ? 9 : 6;
    const int othersEndAt = 7;
    int secondRelayAt = -1;
    os.onCreate = [&] {
        if (Starts(L"-repl=relay") == 1 && waits > requestAt && secondRelayAt < 0) secondRelayAt = waits;
    };
    step = [&](int w) {
        const auto end = [&](bool relayToo) {
            for (size_t i = 0; i < os.processes.size(); ++i)
                if (relayToo == (os.processes[i].commandLine.find(L"-repl=relay") != std::wstring::npos))
                    os.EndProcess(i, relayToo ? 0xC0000005 : 0);
        };
        if (w == requestAt) BlockRequests(other).RequestRestart();
        if (w == relayEndAt) end(true);
        if (w == othersEndAt) end(false);
        if (Starts(L"PushStartLocation=B2") == 2) {
            BlockRequests(other).RequestQuit();
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
        }
    };
    EXPECT_EQ(app.Run(), 0);
    EXPECT_EQ(Starts(L"-repl=relay"), 2);
    EXPECT_EQ(Starts(L"-repl=orig"), 2);
    // In the pass that sees the later of the ends (a relay that ran long
    // has no crash-loop delay).
    EXPECT_LE(secondRelayAt, std::max(relayEndAt, othersEndAt) + 1);
    if (GetParam() != RelayEnd::WithTheRequest) {
        EXPECT_NE(logs.TakeErrors().find(L"The relay worker ended during a restart without ending it"),
                  std::wstring::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, RelayEndedInARestart,
                         ::testing::Values(RelayEnd::WithTheRequest, RelayEnd::AfterTheOthers, RelayEnd::BeforeTheOthers));

TEST_F(SupervisionLoop, WorkersEndingOnAStopRequestAreNoQuickEnds) {
    os.clock = nullptr;  // waits take no time: every later start has run 0 s at its end
    std::wstring errors;
    const auto endAll = [&] {
        for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
    };
    step = [&](int w) {
        if (w == 3 || w == 6) {
            BlockRequests(other).RequestRestart();  // the workers end on their stop flags
            endAll();
        }
        if (w == 4 || w == 7) BlockRequests(other).ClearStopRelay(true);  // the relay's part of a restart
        if (w == 10) {
            BlockRequests(other).RequestQuit();
            endAll();
        }
        errors += logs.TakeErrors();
    };
    EXPECT_EQ(app.Run(), 0);
    errors += logs.TakeErrors();
    // Each restart started every worker again at once, and no end on a stop
    // flag was taken for a crash loop.
    EXPECT_EQ(Starts(L"-repl=relay"), 3);
    EXPECT_EQ(Starts(L"PushStartLocation=B2"), 3);
    EXPECT_EQ(errors.find(L"after its start"), std::wstring::npos) << errors;
}
