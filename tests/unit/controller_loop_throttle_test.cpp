// Delays of the loop: crash-loop throttles, a missing worker program, no
// pass that waits for nothing, and the calendar set back or forth.
#include "controller_loop_fixture.h"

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
            BlockRequests(other).RequestRestart();
            restartAt = w;
            os.zeroWaits = 0;  // before, a due start was made in the pass that waited 0 ms for it
            for (size_t i = 0; i < os.processes.size(); ++i)
                if (os.processes[i].commandLine.find(L"-repl=orig") == std::wstring::npos) os.EndProcess(i);
        }
        if (restartAt > 0 && w == restartAt + 10) {
            BlockRequests(other).RequestQuit();
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
        }
    };
    EXPECT_EQ(app.Run(), 0);
    ASSERT_GT(restartAt, 0);
    EXPECT_EQ(os.zeroWaits, 0) << "passes waited 0 ms for a start they could not make";
}

// The class of the rule above: a due start that waits for something else
// ends no wait early. The relay crash-loops when a restart comes, and orig
// and push look at their flags rarely, so the relay's delay runs out while
// they still run; or a push worker's delay runs out while a process of its
// location (left by a predecessor) has not ended yet.
enum class Blocker { RelayAwaitsTheOthers, PushAwaitsItsEndingProcess };
class DueStartThatWaits : public SupervisionLoop, public ::testing::WithParamInterface<Blocker> {};

TEST_P(DueStartThatWaits, EndsNoWaitEarly) {
    const bool relay = GetParam() == Blocker::RelayAwaitsTheOthers;
    const wchar_t* crashing = relay ? L"-repl=relay" : L"PushStartLocation=B2";
    int blockedAt = -1;
    step = [&](int w) {
        for (size_t i = 0; i < os.processes.size(); ++i)
            if (blockedAt < 0 && os.processes[i].alive && os.processes[i].commandLine.find(crashing) != std::wstring::npos)
                os.EndProcess(i, 0xC0000005);
        if (w == 4) {
            blockedAt = w;
            os.zeroWaits = 0;
            if (relay) {
                BlockRequests(other).RequestRestart();  // orig and push see it much later
            } else {
                const size_t n = os.AddForeignProcess(L"Korvex.exe -repl=push PushStartLocation=B2");
                EndingProcess p;
                p.mode = ReplPush;
                p.location = L"B2";
                p.process = os.OpenRecordedProcess(os.processes[n].pid, os.processes[n].created);
                p.pid = os.processes[n].pid;
                p.name = L"B2";
                app.Table().AddEnding(p);
            }
        }
        if (blockedAt > 0 && w == blockedAt + 12) {
            BlockRequests(other).RequestQuit();
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
        }
    };
    EXPECT_EQ(app.Run(), 0);
    ASSERT_GT(blockedAt, 0);
    EXPECT_EQ(os.zeroWaits, 0) << "passes waited 0 ms for a start they could not make";
}

INSTANTIATE_TEST_SUITE_P(Blockers, DueStartThatWaits,
                         ::testing::Values(Blocker::RelayAwaitsTheOthers, Blocker::PushAwaitsItsEndingProcess));

TEST_F(SupervisionLoop, MissingWorkerProgramIsRetriedWithAGrowingDelayAndReportedOnce) {
    os.failCreate = true;
    const int64_t t0 = clock.Now();
    onSleep = [&](unsigned long) {
        if (clock.Now() >= t0 + 70) BlockRequests(other).RequestQuit();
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
            BlockRequests(other).RequestQuit();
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
            BlockRequests(other).RequestQuit();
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
