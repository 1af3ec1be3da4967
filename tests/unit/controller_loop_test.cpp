// The supervision loop with a fake operating system: starts, restarts,
// quit and restart requests through the block, and the wait over many workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "FakeClock.h"
#include "FakeControllerOs.h"
#include "LogCapture.h"
#include "SupervisorState.h"
#include "TandrelApp.h"

namespace {

// Calls a hook before every wait, so a test can play the other parties; a
// wait that times out lets its time pass on the clock.
class HookedOs : public fakes::FakeControllerOs {
public:
    DWORD WaitOne(HANDLE process, DWORD ms) override {
        if (onWait && ms != 0) onWait();
        return Passed(FakeControllerOs::WaitOne(process, ms), ms);
    }
    DWORD WaitAnyOrSentMessage(DWORD count, const HANDLE* handles, DWORD ms) override {
        if (onWait && ms != 0) onWait();
        // A loop that waits 0 ms pass after pass never reaches a test's
        // steps: it is ended here, and counted.
        if (ms == 0 && ++zeroWaits > 2000 && onSpin) onSpin();
        return Passed(FakeControllerOs::WaitAnyOrSentMessage(count, handles, ms), ms);
    }
    DWORD Passed(DWORD result, DWORD ms) {
        if (result == WAIT_TIMEOUT && clock) {
            carryMs += ms;
            clock->Advance(carryMs / 1000);
            carryMs %= 1000;
        }
        return result;
    }
    BOOL CreateWorkerProcess(const std::wstring& application, const std::wstring& commandLine,
                             const std::wstring& cwd, PROCESS_INFORMATION& pi, DWORD& error) override {
        if (commandLine.find(L"-repl=relay") != std::wstring::npos) {
            ++relayAttempts;
            if (clock) relayTimes.push_back(clock->Now());
        }
        if (onCreate) onCreate();
        return FakeControllerOs::CreateWorkerProcess(application, commandLine, cwd, pi, error);
    }
    BOOL Terminate(HANDLE process, UINT exitCode, DWORD& error) override {
        terminatedAtTick.push_back(ticks ? *ticks : -1);
        return FakeControllerOs::Terminate(process, exitCode, error);
    }
    void ResumeWorker(HANDLE thread) override {
        if (onResume) onResume();
        FakeControllerOs::ResumeWorker(thread);
    }
    std::function<void()> onResume;
    std::function<void()> onWait;
    std::function<void()> onCreate;
    std::function<void()> onSpin;
    int zeroWaits = 0;
    fakes::FakeClock* clock = nullptr;
    unsigned long carryMs = 0;
    int relayAttempts = 0;
    std::vector<int64_t> relayTimes;
    const int* ticks = nullptr;
    std::vector<int> terminatedAtTick;
};

class HookedSleeper : public fakes::FakeSleeper {
public:
    using FakeSleeper::FakeSleeper;
    void Sleep(unsigned long ms) override {
        FakeSleeper::Sleep(ms);
        if (onSleep) onSleep(ms);
    }
    std::function<void(unsigned long)> onSleep;
};

class SupervisionLoop : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        name = L"TANDREL_LOOP_" + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
        clock.Set(fakes::UtcSeconds(2026, 12, 16, 10));
        ASSERT_TRUE(app.replMem.Attach(name.c_str()));
        ASSERT_TRUE(other.Attach(name.c_str()));
        app.isSupervisor = true;
        // The worker side has answered: no update frame, no kill limit.
        other.Data().TextsValid = 1;
        other.SetText(TextRestartReplicator, L"0");
        other.SetText(TextLocations, L"<<<<LOCATIONS>>>>");
        ASSERT_TRUE(other.Write());
        app.replMem.Data() = other.Data();
        os.onWait = [this] { OnWait(); };
        os.onSpin = [this] {
            other.RequestQuit();
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
        };
        os.ticks = &waits;
        os.clock = &clock;
        // An idle pass sleeps instead of waiting: it counts as a tick too.
        sleeper.onSleep = [this](unsigned long ms) {
            if (ms == 500) OnWait();
            if (onSleep) onSleep(ms);
        };
    }
    // Plays the worker side: answers the locations request again after every
    // relay start, then runs the test's own step.
    void OnWait() {
        ++waits;
        if (other.Read() && std::wstring(other.Data().Texts[TextLocations]).rfind(L"<<<<LOCATI", 0) == 0) {
            other.SetText(TextLocations, locations.c_str());
            other.WriteTexts();
        }
        if (step) step(waits);
        if (waits > 200) {  // a loop that never ends fails, it does not hang
            ADD_FAILURE() << "the loop did not end";
            other.RequestQuit();
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
        }
    }

    int Starts(const wchar_t* mode) const {
        int n = 0;
        for (const auto& p : os.processes)
            if (p.commandLine.find(mode) != std::wstring::npos) ++n;
        return n;
    }

    fakes::LogCapture logs{L"loop"};  // the loop's log lines go here
    fakes::FakeClock clock;
    HookedSleeper sleeper{&clock};
    HookedOs os;
    CTandrelApp app{clock, sleeper, os};
    ReplMemManager other;
    std::wstring name;
    std::wstring locations = L"A1 B2";
    std::function<void(int)> step;
    std::function<void(unsigned long)> onSleep;
    int waits = 0;  // ticks: waits and idle pauses
};

}  // namespace

TEST_F(SupervisionLoop, NotTheSupervisorReturns255AtOnce) {
    app.isSupervisor = false;
    EXPECT_EQ(app.Run(), 255);
    EXPECT_TRUE(os.processes.empty());
}

TEST_F(SupervisionLoop, StartsRelayOrigAndPushThenQuitsAfterAWorkerEnds) {
    step = [this](int w) {
        if (w == 3) other.RequestQuit();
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
    other.RequestQuit();
    EXPECT_EQ(app.Run(), 0);
    EXPECT_EQ(os.waitTimeouts.size(), 0u);  // no worker ran: the wait only slept
    ASSERT_TRUE(other.Read());
    EXPECT_EQ(other.Data().ControllerEnded, 1);
}

TEST_F(SupervisionLoop, EndedWorkerIsStartedAgainInTheSamePass) {
    step = [this](int w) {
        if (w == 2) os.EndProcess(3);  // push B2
        if (w == 4) other.RequestQuit();
        if (w == 5) os.EndProcess(0);
    };
    app.Run();
    EXPECT_EQ(Starts(L"PushStartLocation=B2"), 2);
    EXPECT_EQ(Starts(L"-repl=relay"), 1);
    // the ended worker's handle was closed, the others' were not
    EXPECT_EQ(os.processes[3].alive, false);
}

TEST_F(SupervisionLoop, RestartStartsNothingUntilStopRelayIsCleared) {
    int startsBefore = 0;
    step = [&](int w) {
        if (w == 2) {
            other.RequestRestart();
            // every worker ends, as they do on their stop flags
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
            startsBefore = static_cast<int>(os.processes.size());
        }
        if (w == 8) {
            EXPECT_EQ(static_cast<int>(os.processes.size()), startsBefore);
            other.ClearStopRelay(true);
        }
        if (w == 9) {
            EXPECT_EQ(static_cast<int>(os.processes.size()), startsBefore + 4);
            other.RequestQuit();
        }
        if (w == 10) os.EndProcess(startsBefore);
    };
    app.Run();
    EXPECT_EQ(Starts(L"-repl=relay"), 2);
    EXPECT_EQ(Starts(L"-repl=orig"), 2);
    EXPECT_EQ(Starts(L"PushStartLocation=A1"), 2);
    EXPECT_EQ(Starts(L"PushStartLocation=B2"), 2);
}

TEST_F(SupervisionLoop, EndsAtOnceAreAllHandledInOnePassLowerIndexFirst) {
    std::vector<HANDLE> ended;
    step = [&](int w) {
        // (at the third wait every worker has run for a while)
        if (w == 3) {
            ended = {app.locationObjects[1].process.hProcess, app.locationObjects[3].process.hProcess};
            os.EndProcess(3);
            os.EndProcess(1);
        }
        if (w == 4) {
            // both ends were handled in the pass that found the first one
            EXPECT_EQ(Starts(L"-repl=orig"), 2);
            EXPECT_EQ(Starts(L"PushStartLocation=B2"), 2);
        }
        if (w == 5) other.RequestQuit();
        if (w == 6) os.EndProcess(0);
    };
    app.Run();
    // The orig entry (index 1) was handled before B2 (index 3).
    const auto at = [&](HANDLE h) { return std::find(os.closed.begin(), os.closed.end(), h) - os.closed.begin(); };
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_LT(at(ended[0]), at(ended[1]));
    EXPECT_LT(static_cast<size_t>(at(ended[1])), os.closed.size());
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
                    other.RequestQuit();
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
                    other.RequestRestart();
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
            other.RequestQuit();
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
    app.traceLevel = 1;
    bool relayBroken = true;
    int restartAt = -1, startsAtRestart = 0;
    step = [&](int w) {
        for (size_t i = 0; i < os.processes.size(); ++i)
            if (relayBroken && os.processes[i].alive && os.processes[i].commandLine.find(L"-repl=relay") !=
                                                                std::wstring::npos)
                os.EndProcess(i, 0xC0000005);
        if (w == 4) {
            other.RequestRestart();
            restartAt = w;
            startsAtRestart = static_cast<int>(os.processes.size());
            // Orig and push end on their flag.
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
        }
        if (w == 8) relayBroken = false;
        if (restartAt > 0 && Starts(L"PushStartLocation=B2") == 2 && os.processes.back().alive) {
            other.RequestQuit();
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

TEST_F(SupervisionLoop, ARestartInWhichNoWorkerRunsForFiveMinutesIsEnded) {
    // The relay ran at the request but ended without clearing StopRelay, as
    // a crashing one does.
    int restartAt = -1;
    step = [&](int w) {
        if (w == 3) {
            other.RequestRestart();
            restartAt = w;
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
        }
        if (restartAt > 0 && Starts(L"-repl=relay") == 1) clock.Advance(30);  // time passes, nothing runs
        if (Starts(L"PushStartLocation=B2") == 2) {
            other.RequestQuit();
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
        }
    };
    EXPECT_EQ(app.Run(), 0);
    EXPECT_EQ(Starts(L"-repl=relay"), 2);
    EXPECT_EQ(Starts(L"-repl=orig"), 2);
    const std::wstring errors = logs.TakeErrors();
    EXPECT_NE(errors.find(L"A restart has been under way with no worker running for 30"), std::wstring::npos)
        << std::string(errors.begin(), errors.end());
}

TEST_F(SupervisionLoop, NoPassWaitsZeroMillisecondsForAStartItCannotMake) {
    // B2 crash-loops (its next start is delayed); a restart comes while the
    // orig worker ignores its flag, so the restart lasts, and B2's delay
    // passes while nothing may be started.
    bool b2Crashing = true;
    int restartAt = -1;
    step = [&](int w) {
        for (size_t i = 0; i < os.processes.size(); ++i)
            if (b2Crashing && os.processes[i].alive &&
                os.processes[i].commandLine.find(L"PushStartLocation=B2") != std::wstring::npos)
                os.EndProcess(i, 0xC0000005);
        if (w == 3) {
            b2Crashing = false;
            other.RequestRestart();
            restartAt = w;
            os.zeroWaits = 0;  // before, a due start was made in the pass that waited 0 ms for it
            for (size_t i = 0; i < os.processes.size(); ++i)
                if (os.processes[i].commandLine.find(L"-repl=orig") == std::wstring::npos) os.EndProcess(i);
        }
        if (restartAt > 0 && w == restartAt + 10) {
            other.RequestQuit();
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
        }
    };
    EXPECT_EQ(app.Run(), 0);
    ASSERT_GT(restartAt, 0);
    EXPECT_EQ(os.zeroWaits, 0) << "passes waited 0 ms for a start they could not make";
}

TEST_F(SupervisionLoop, WorkersEndingOnAStopRequestAreNoQuickEnds) {
    os.clock = nullptr;  // waits take no time: every later start has run 0 s at its end
    std::wstring errors;
    const auto endAll = [&] {
        for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
    };
    step = [&](int w) {
        if (w == 3 || w == 6) {
            other.RequestRestart();  // the workers end on their stop flags
            endAll();
        }
        if (w == 4 || w == 7) other.ClearStopRelay(true);  // the relay's part of a restart
        if (w == 10) {
            other.RequestQuit();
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

TEST_F(SupervisionLoop, MarkedEntryIsRemovedWhenItsWorkerEnds) {
    step = [this](int w) {
        if (w == 2) {
            locations = L"B2";
            os.EndProcess(0);  // the relay ends: restarted, and the new list drops A1
        }
        if (w == 5) {
            EXPECT_EQ(app.objectCount, 4);
            os.EndProcess(2);  // A1's worker ends: its entry goes
        }
        if (w == 7) {
            EXPECT_EQ(app.objectCount, 3);
            EXPECT_STREQ(app.locationObjects[2].locationId, L"B2");
            EXPECT_FALSE(app.locationObjects[2].notRunning);
            other.RequestQuit();
        }
        if (w == 8) os.EndProcess(1);
    };
    app.Run();
    EXPECT_EQ(Starts(L"PushStartLocation=A1"), 1);
}

TEST_F(SupervisionLoop, MissingWorkerProgramIsRetriedWithAGrowingDelayAndReportedOnce) {
    os.failCreate = true;
    const int64_t t0 = clock.Now();
    onSleep = [&](unsigned long) {
        if (clock.Now() >= t0 + 70) other.RequestQuit();
    };
    EXPECT_EQ(app.Run(), 0);
    // Tried at once, then after 1, 2, 4, 8, 16, 32 s (up to 60 s): never
    // faster than the delay, at most one idle pause later. The first delay
    // falls into the loop's pause of 5 s before its first pass.
    const std::vector<int64_t> delays = {5, 2, 4, 8, 16, 32};
    const std::vector<int64_t>& relayTries = os.relayTimes;
    ASSERT_GE(relayTries.size(), delays.size() + 1) << os.relayAttempts;
    for (size_t i = 0; i < delays.size(); ++i) {
        EXPECT_GE(relayTries[i + 1] - relayTries[i], delays[i]) << i;
        EXPECT_LE(relayTries[i + 1] - relayTries[i], delays[i] + 1) << i;
    }
    for (unsigned long ms : sleeper.sleeps) EXPECT_TRUE(ms == 5000 || ms == 500) << ms;
    // Per worker (relay, orig and the two push locations) the first failure
    // and the throttle are reported once; the later tries write no lines.
    const std::wstring errors = logs.TakeErrors();
    size_t lines = 0;
    for (size_t at = errors.find(L"\r\n"); at != std::wstring::npos; at = errors.find(L"\r\n", at + 1)) ++lines;
    EXPECT_EQ(lines, 8u) << std::string(errors.begin(), errors.end());
    EXPECT_NE(errors.find(L"Worker Relay could not be started; it is tried again after a delay"), std::wstring::npos);
    EXPECT_NE(errors.find(L"Worker Orig could not be started; it is tried again after a delay"), std::wstring::npos);
}

TEST_F(SupervisionLoop, CrashLoopIsThrottledPerEntryAndRecovers) {
    // B2's worker ends right after every start until `crashing` is cleared.
    bool crashing = true;
    const int64_t t0 = clock.Now();
    std::vector<int64_t> b2Starts;
    int64_t recoveredAt = 0;
    std::wstring errors;
    step = [&](int) {
        int b2 = 0;
        for (size_t i = 0; i < os.processes.size(); ++i) {
            if (os.processes[i].commandLine.find(L"PushStartLocation=B2") == std::wstring::npos) continue;
            if (++b2 > static_cast<int>(b2Starts.size())) b2Starts.push_back(clock.Now() - t0);
            if (crashing && os.processes[i].alive) os.EndProcess(i, 0xC0000005);
        }
        if (crashing && clock.Now() - t0 >= 70) crashing = false;
        errors += logs.TakeErrors();
        if (!crashing && !recoveredAt && errors.find(L"Worker B2 has run for") != std::wstring::npos)
            recoveredAt = clock.Now() - t0;
        if (recoveredAt && clock.Now() - t0 >= recoveredAt + 10) {
            other.RequestQuit();
            os.EndProcess(0);
        }
    };
    EXPECT_EQ(app.Run(), 0);
    // Other entries are never delayed: each started once.
    EXPECT_EQ(Starts(L"-repl=relay"), 1);
    EXPECT_EQ(Starts(L"-repl=orig"), 1);
    EXPECT_EQ(Starts(L"PushStartLocation=A1"), 1);
    // B2: 1, 2, 4, 8, 16, 32 s apart, then it runs.
    const std::vector<int64_t> delays = {1, 2, 4, 8, 16, 32};
    ASSERT_GE(b2Starts.size(), delays.size() + 1);
    for (size_t i = 0; i < delays.size(); ++i) {
        EXPECT_GE(b2Starts[i + 1] - b2Starts[i], delays[i]) << i;
        EXPECT_LE(b2Starts[i + 1] - b2Starts[i], delays[i] + 1) << i;
    }
    EXPECT_GT(recoveredAt, 0) << "no recovery line";
    EXPECT_LE(b2Starts.size(), delays.size() + 2);
    // One line when it became throttled, one when it recovered, nothing more.
    errors += logs.TakeErrors();
    size_t lines = 0;
    for (size_t at = errors.find(L"\r\n"); at != std::wstring::npos; at = errors.find(L"\r\n", at + 1)) ++lines;
    EXPECT_EQ(lines, 2u) << std::string(errors.begin(), errors.end());
    EXPECT_NE(errors.find(L"Worker B2 ended 0 s after its start with exit code 0xC0000005; it is started again after a "
                          L"delay that doubles with every quick end (now 1 s, at most 60 s)."),
              std::wstring::npos);
}

TEST_F(SupervisionLoop, SixtyFourWorkersAnEndBeyondTheFirstWaitGroupIsNoticed) {
    locations.clear();
    for (int i = 0; i < 62; ++i) locations += L"P" + std::to_wstring(i) + L" ";
    step = [this](int w) {
        if (w == 3) {
            ASSERT_EQ(app.objectCount, 64);
            ASSERT_EQ(os.processes.size(), 64u);
            os.EndProcess(63);  // the last entry, outside the first 63 handles
        }
        if (w == 4) {
            EXPECT_EQ(Starts(L"PushStartLocation=P61 "), 2);
            other.RequestQuit();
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
            os.open.erase(app.locationObjects[1].process.hProcess);
        }
        if (w == 6) {
            other.RequestQuit();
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
    app.traceLevel = 2;
    step = [this](int w) {
        if (w == 2) os.scriptedWaits.push_back(4);  // four workers run: result 4 is the message input
        if (w == 4) {
            other.RequestQuit();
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
    app.traceLevel = 1;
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
            other.RequestQuit();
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
            other.RequestQuit();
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

TEST_F(SupervisionLoop, EveryWorkerIsRecordedByIdentityBeforeItRuns) {
    const auto record = [&] {
        SupervisorState state;
        EXPECT_TRUE(ParseState(os.wholeFiles[L"Tandrel.state"], state));
        return state;
    };
    const auto listed = [&](const fakes::FakeProcess& p) {
        for (const WorkerRecord& w : record().workers)
            if (w.pid == p.pid && w.created == p.created && w.state == WorkerState::Running) return true;
        return false;
    };
    app.sharedMemoryName = name;
    int resumes = 0;
    os.onResume = [&] {
        ++resumes;
        // The process is created but not running yet: it is in the record.
        EXPECT_TRUE(listed(os.processes.back())) << "process " << os.processes.back().pid;
    };
    step = [this](int w) {
        if (w == 2) os.EndProcess(3);  // B2 ends and is started again
        if (w == 4) {
            other.RequestQuit();
            os.EndProcess(0);  // the relay ends: the loop ends, the others run on
        }
    };
    EXPECT_EQ(app.Run(), 0);
    EXPECT_EQ(resumes, 5);
    // The ended supervisor's record names the workers still running, for
    // the successor to wait for.
    const SupervisorState last = record();
    EXPECT_EQ(last.supervisor.state, SupervisorRunState::Ended);
    EXPECT_EQ(last.supervisor.block, name);
    ASSERT_EQ(last.workers.size(), 4u);
    EXPECT_FALSE(listed(os.processes[0]));
    EXPECT_FALSE(listed(os.processes[3]));
    for (size_t i : {1u, 2u, 4u}) EXPECT_TRUE(listed(os.processes[i])) << i;
    EXPECT_EQ(last.workers[3].location, L"B2");
    EXPECT_EQ(last.workers[3].starts, 2);
    EXPECT_TRUE(last.workers[3].hasExit);
}

// A pass that waits on a word a live worker holds (one give-up per lock
// operation, ten seconds each) renews its heartbeat at each give-up: a pass
// with many such operations is alive, not stuck.
TEST_F(SupervisionLoop, EachLockGiveUpRenewsTheHeartbeat) {
    app.sharedMemoryName = name;
    os.otherProcesses[4242] = true;
    const auto heartbeatTick = [&] {
        SupervisorState state;
        return ParseState(os.wholeFiles[L"Tandrel.state"], state) ? state.supervisor.heartbeatTick : 0;
    };
    for (int giveUp = 1; giveUp <= 6; ++giveUp) {
        clock.Advance(10);
        EXPECT_FALSE(app.OnLockGiveUp(giveUp, 4242));
        EXPECT_EQ(heartbeatTick(), clock.MonotonicMs()) << "give-up " << giveUp;
    }
    EXPECT_EQ(app.lockGiveUps, 6);
}

TEST_F(SupervisionLoop, ARecordThatCannotBeWrittenIsReportedOnceAndWhenItCanAgain) {
    os.failWholeFileWrites = true;
    std::wstring errors;
    step = [&](int w) {
        if (w == 2) os.EndProcess(3);  // a change to record while it fails
        if (w == 4) os.failWholeFileWrites = false;
        if (w == 6) {
            other.RequestQuit();
            os.EndProcess(0);
        }
        errors += logs.TakeErrors();
    };
    EXPECT_EQ(app.Run(), 0);
    errors += logs.TakeErrors();
    size_t failing = 0;
    for (size_t at = 0; (at = errors.find(L"cannot be written", at)) != std::wstring::npos; ++at) ++failing;
    EXPECT_EQ(failing, 1u) << std::string(errors.begin(), errors.end());
    EXPECT_NE(errors.find(L"The record of the workers Tandrel.state can be written again."), std::wstring::npos);
    SupervisorState state;
    ASSERT_TRUE(ParseState(os.wholeFiles[L"Tandrel.state"], state));
    EXPECT_EQ(state.workers.size(), 4u);
}

// A lock word held while the loop runs: taken from its holder only on
// evidence that the holder has ended; a live holder keeps it however long it
// holds it, and the error log tells who holds it, at most once a minute.
struct HeldWordCase {
    const char* tag;
    DWORD noted;        // the holder's note: a party of this system; 0 a worker
    bool holderRuns;    // the noted party still runs
    int endWorker;      // index of a worker that ends as the word is taken; -1 none
    bool restartFirst;  // every worker ends on a restart first
    int releaseAfter;   // ticks after which a live holder lets go; -1 never
    bool takenOver;
    const wchar_t* line;
};

void PrintTo(const HeldWordCase& c, std::ostream* os) { *os << c.tag; }

class HeldLockWord : public SupervisionLoop, public ::testing::WithParamInterface<HeldWordCase> {};

TEST_P(HeldLockWord, IsTakenOnlyFromAnEndedHolder) {
    const HeldWordCase& c = GetParam();
    app.sharedMemoryName = name;
    app.replMem.SetLockArbiter(&app);
    other.SetLockAttempts(1);  // the worker side's ticks must not wait for real
    if (c.noted) {
        other.NoteHolderIdentity(c.noted);
        os.otherProcesses[c.noted] = c.holderRuns;
    }
    // A dialog that tries once per tick to post its quit.
    fakes::FakeSleeper dialogSleeper;
    ReplMemManager dialog(dialogSleeper);
    ASSERT_TRUE(dialog.Attach(name.c_str()));
    dialog.SetLockAttempts(1);
    bool held = false, quitPosted = false, stolen = false;
    int heldTicks = 0;
    int64_t heldFrom = 0, heldUntil = 0;
    step = [&](int w) {
        if (c.restartFirst && w == 2) {
            other.RequestRestart();
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
        }
        if (w == 4 && !held && heldTicks == 0) {
            ASSERT_TRUE(other.Lock());
            held = true;
            heldFrom = clock.Now();
            if (c.endWorker >= 0) os.EndProcess(static_cast<size_t>(c.endWorker));
        } else if (held) {
            // Until it lets go the word is its holder's: never free, nobody
            // else's note.
            if (!other.WordHeld() || other.NotedHolder() != c.noted) stolen = true;
            if (++heldTicks == c.releaseAfter) {
                other.Unlock();
                held = false;
                heldUntil = clock.Now();
            }
        }
        if (w > 4 && !quitPosted) quitPosted = dialog.RequestQuit();
        if (quitPosted)
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
    };
    EXPECT_EQ(app.Run(), 0);

    EXPECT_TRUE(quitPosted);
    EXPECT_EQ(stolen, c.takenOver) << "a live holder lost its word, or an ended one kept it";
    EXPECT_EQ(app.lockTakeovers, c.takenOver ? 1 : 0);
    ASSERT_TRUE(other.Read());
    EXPECT_EQ(other.Data().ControllerEnded, 1);
    const std::wstring errors = logs.TakeErrors();
    EXPECT_NE(errors.find(L"Lock of the shared memory " + name), std::wstring::npos);
    EXPECT_NE(errors.find(c.line), std::wstring::npos) << std::string(errors.begin(), errors.end());
    int64_t lines = 0;
    for (size_t at = 0; (at = errors.find(L"Lock of the shared memory", at)) != std::wstring::npos; ++at) ++lines;
    if (c.takenOver) {
        EXPECT_EQ(lines, 1) << "one line when taken over";
    } else {
        // Held through many lock waits: a line when first found held, then
        // at most one a minute.
        EXPECT_GT(heldUntil - heldFrom, 60);
        EXPECT_GE(lines, 1);
        EXPECT_LE(lines, 1 + (heldUntil - heldFrom) / 60) << heldUntil - heldFrom;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldLockWord,
    ::testing::Values(
        HeldWordCase{"EndedParty", 4242, false, -1, false, -1, true,
                     L"held for 10 s: its holder, process 4242 of this system, has ended; the lock was taken over."},
        HeldWordCase{"LiveParty", 4242, true, -1, false, 8, false,
                     L"by process 4242 (Tandrelctl.exe) of this system, which still runs; it is left to its holder"},
        HeldWordCase{"WorkerKilledInside", 0, false, 2, false, -1, true,
                     L"worker A1 (process 102) ended while it was held; the lock was taken over."},
        HeldWordCase{"SlowLiveWorker", 0, false, -1, false, 8, false,
                     L"by a worker or another process that is not a party of this system, which may be slow"},
        HeldWordCase{"NoWorkerRuns", 0, false, -1, true, -1, true,
                     L"no worker and no party of this system that could hold it runs any more; the lock was taken "
                     L"over."}),
    [](const ::testing::TestParamInfo<HeldWordCase>& info) { return std::string(info.param.tag); });

// The calendar set back or forth while the loop runs: a crash-loop delay, a
// worker's run time and the restart limit are durations, and time passing
// measures them, not the calendar.
class ClockJump : public SupervisionLoop, public ::testing::WithParamInterface<int64_t> {};

TEST_P(ClockJump, MovesNoDelayNoRunTimeAndNoLimit) {
    const int64_t jump = GetParam();
    // A limit of one minute (and 30 of grace): nobody runs that long here.
    other.SetText(TextRestartReplicator, L"1");
    ASSERT_TRUE(other.WriteTexts());
    uint64_t b2EndedMs = 0, b2RestartedMs = 0;
    step = [&](int w) {
        if (w == 2) {
            os.EndProcess(3, 0xC0000005);  // B2 ends at once: its next start waits 1 s
            b2EndedMs = clock.MonotonicMs();
        }
        if (w == 3) clock.Set(clock.Now() + jump);
        if (b2EndedMs && !b2RestartedMs && Starts(L"PushStartLocation=B2") == 2) b2RestartedMs = clock.MonotonicMs();
        if (w == 6) os.EndProcess(2);  // A1 ends after a long run
        if (w == 9) {
            other.RequestQuit();
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
        }
    };
    EXPECT_EQ(app.Run(), 0);
    ASSERT_NE(b2RestartedMs, 0u) << "the delayed start never came";
    EXPECT_LE(b2RestartedMs - b2EndedMs, 7000u) << "the delay followed the calendar";
    EXPECT_TRUE(os.terminations.empty()) << "a worker was taken for overdue";
    const std::wstring errors = logs.TakeErrors();
    EXPECT_EQ(errors.find(L"Worker A1 ended"), std::wstring::npos) << std::string(errors.begin(), errors.end());
    EXPECT_EQ(Starts(L"PushStartLocation=A1"), 2) << "A1 was not started again at once";
}

INSTANTIATE_TEST_SUITE_P(Jumps, ClockJump, ::testing::Values(-3600, 7200, -365 * 86400LL, 365 * 86400LL),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                             const int64_t j = info.param;
                             return std::string(j < 0 ? "Back" : "Forward") + std::to_string(j < 0 ? -j : j) + "s";
                         });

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
            os.open.erase(app.locationObjects[broken].process.hProcess);
        }
        if (w == 6) {
            other.RequestQuit();
            os.EndProcess(0);
        }
    };
    EXPECT_EQ(app.Run(), 0);
    EXPECT_EQ(Starts(id.c_str()), 2) << "the worker behind the broken handle was not started again";
}

INSTANTIATE_TEST_SUITE_P(Groups, BrokenHandleInAGroup, ::testing::Values(5, 63));
