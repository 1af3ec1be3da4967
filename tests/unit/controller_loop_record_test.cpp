// The record and the lock word while the loop runs: every worker recorded
// before it runs, the heartbeat through lock give-ups, a record that cannot
// be written, a held word taken only from an ended holder, and an idle loop
// that writes nothing while its live view keeps the heartbeat.
#include "controller_loop_fixture.h"
#include "SupervisorLive.h"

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
    app.Recorder().SetPlace(L"", name);
    app.Arbiter().SetBlockName(name);
    int resumes = 0;
    os.onResume = [&] {
        ++resumes;
        // The process is created but not running yet: it is in the record.
        EXPECT_TRUE(listed(os.processes.back())) << "process " << os.processes.back().pid;
    };
    step = [this](int w) {
        if (w == 2) os.EndProcess(3);  // B2 ends and is started again
        if (w == 4) {
            BlockRequests(other).RequestQuit();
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
    app.Recorder().SetPlace(L"", name);
    app.Arbiter().SetBlockName(name);
    os.otherProcesses[4242] = true;
    const auto record = [&] {
        SupervisorState state;
        EXPECT_TRUE(ParseState(os.wholeFiles[L"Tandrel.state"], state));
        return state.supervisor;
    };
    // The record also says since when the word is held: from the start of
    // the first wait that gave up, until the lock is obtained again.
    const int64_t heldSince = clock.Now();
    // The lock's wait sees the word held at its first attempt.
    app.Arbiter().OnWordSeenHeld(HeldWord{4242, 0});
    for (int giveUp = 1; giveUp <= 6; ++giveUp) {
        clock.Advance(10);
        EXPECT_FALSE(app.Arbiter().OnLockGiveUp(giveUp, HeldWord{4242, 0}));
        EXPECT_EQ(record().heartbeatTick, clock.MonotonicMs()) << "give-up " << giveUp;
        EXPECT_EQ(record().lockHeldSince, heldSince) << "give-up " << giveUp;
    }
    EXPECT_EQ(app.Arbiter().GiveUps(), 6);
    ASSERT_TRUE(app.ReplMem().Lock());
    app.ReplMem().Unlock();
    app.Recorder().Publish();
    EXPECT_EQ(record().lockHeldSince, 0);
}

// A worker runs only once it is recorded and resumed. While the record
// cannot be written (or the new process cannot be resumed) every start is
// ended before it runs and tried again as a failed start; the record's
// failure is reported once, and when the fault is gone the set starts.
struct UnrecordedCase {
    const char* tag;
    bool failWrites;
    bool failResume;
    const wchar_t* line;
};

void PrintTo(const UnrecordedCase& c, std::ostream* os) { *os << c.tag; }

class UnrecordedWorker : public SupervisionLoop, public ::testing::WithParamInterface<UnrecordedCase> {};

TEST_P(UnrecordedWorker, IsEndedBeforeItRunsAndStartedAgainLikeAFailedStart) {
    const UnrecordedCase& c = GetParam();
    os.failWholeFileWrites = c.failWrites;
    os.failResume = c.failResume;
    std::wstring errors;
    size_t createdWhileFailing = 0;
    step = [&](int w) {
        if (w == 4) {
            createdWhileFailing = os.processes.size();
            os.failWholeFileWrites = false;
            os.failResume = false;
        }
        if (w == 14) {
            BlockRequests(other).RequestQuit();
            for (size_t i = createdWhileFailing; i < os.processes.size(); ++i)
                if (os.processes[i].alive) os.EndProcess(i);
        }
        errors += logs.TakeErrors();
    };
    EXPECT_EQ(app.Run(), 0);
    errors += logs.TakeErrors();
    const std::string text(errors.begin(), errors.end());
    ASSERT_GT(createdWhileFailing, 1u) << "the start was tried again";
    for (size_t i = 0; i < createdWhileFailing; ++i) {
        EXPECT_TRUE(os.processes[i].suspended) << i << " ran";
        EXPECT_FALSE(os.processes[i].alive) << i << " was left";
        EXPECT_EQ(os.processes[i].exitCode, kTerminatedExitCode) << i;
    }
    EXPECT_EQ(os.resumed.size(), os.processes.size() - createdWhileFailing);
    EXPECT_NE(errors.find(c.line), std::wstring::npos) << text;
    EXPECT_NE(errors.find(L"Worker Relay could not be started; it is tried again after a delay"), std::wstring::npos)
        << text;
    size_t failing = 0;
    for (size_t at = 0; (at = errors.find(L"cannot be written", at)) != std::wstring::npos; ++at) ++failing;
    EXPECT_EQ(failing, c.failWrites ? 1u : 0u) << text;
    if (c.failWrites) {
        EXPECT_NE(errors.find(L"The record of the workers Tandrel.state can be written again."), std::wstring::npos);
    }
    SupervisorState state;
    ASSERT_TRUE(ParseState(os.wholeFiles[L"Tandrel.state"], state));
    ASSERT_EQ(state.workers.size(), 4u);
    EXPECT_EQ(state.workers[0].starts, 1) << "a start ended before it ran is no start";
    for (const WorkerRecord& w : state.workers) EXPECT_GE(w.starts, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UnrecordedWorker,
    ::testing::Values(UnrecordedCase{"RecordNotWritten", true, false,
                                     L"Worker process 100 (-repl=relay) was created but could not be recorded: it was "
                                     L"ended before it ran; its start is tried again as a failed one."},
                      UnrecordedCase{"ResumeFails", false, true,
                                     L"Worker process 100 (-repl=relay) could not be resumed (error 5): it was ended "
                                     L"before it ran; its start is tried again as a failed one."}),
    [](const ::testing::TestParamInfo<UnrecordedCase>& info) { return std::string(info.param.tag); });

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
    app.Recorder().SetPlace(L"", name);
    app.Arbiter().SetBlockName(name);
    app.ReplMem().SetLockArbiter(&app.Arbiter());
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
            BlockRequests(other).RequestRestart();
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
            os.failCreate = true;  // and the worker program is gone: the relay that would end it never starts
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
        if (w > 4 && !quitPosted) quitPosted = BlockRequests(dialog).RequestQuit();
        if (quitPosted)
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
    };
    EXPECT_EQ(app.Run(), 0);

    EXPECT_TRUE(quitPosted);
    EXPECT_EQ(stolen, c.takenOver) << "a live holder lost its word, or an ended one kept it";
    EXPECT_EQ(app.Arbiter().Takeovers(), c.takenOver ? 1 : 0);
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

// While nothing starts, ends or changes state, the loop writes nothing to
// disk, no record and no log line, over a long stretch; its heartbeat reaches
// the live view at every pass. The next end is in the record again.
TEST_F(SupervisionLoop, AnIdleLoopWritesNothingWhileItsLiveViewKeepsTheHeartbeat) {
    app.Recorder().SetPlace(L"", name);
    app.Arbiter().SetBlockName(name);
    app.Log().SetTraceLevel(1);
    const std::wstring section = LiveSectionNameOf(name);
    constexpr int kIdleFrom = 4, kIdleTo = 150;  // ticks of 5 s each: about 12 minutes
    int writesBefore = 0, idleWrites = -1, freshBeats = 0, writesAfterEnd = -1;
    std::wstring idleLogs;
    int64_t idleSeconds = 0;
    SupervisorState afterEnd;
    step = [&](int w) {
        if (w == kIdleFrom) {
            writesBefore = os.wholeFileWrites;
            idleSeconds = clock.Now();
            logs.TakeErrors();
            logs.TakeTrace();
        } else if (w > kIdleFrom && w <= kIdleTo) {
            SupervisorState live;
            DWORD error = 0;
            // Each pass ends with its heartbeat: the one before this wait.
            if (ReadLiveState(section, live, error) && live.supervisor.heartbeatTick == clock.MonotonicMs() &&
                live.workers.size() == 4u)
                ++freshBeats;
        }
        if (w == kIdleTo) {
            idleWrites = os.wholeFileWrites - writesBefore;
            idleSeconds = clock.Now() - idleSeconds;
            idleLogs = logs.TakeErrors() + logs.TakeTrace();
            os.EndProcess(3);  // B2 ends and is started again
        }
        if (w == kIdleTo + 1) {
            writesAfterEnd = os.wholeFileWrites - writesBefore - idleWrites;
            EXPECT_TRUE(ParseState(os.wholeFiles[L"Tandrel.state"], afterEnd));
            BlockRequests(other).RequestQuit();
            os.EndProcess(0);
        }
    };
    EXPECT_EQ(app.Run(), 0);
    EXPECT_GE(idleSeconds, 600);
    EXPECT_EQ(idleWrites, 0) << "record writes over " << idleSeconds << " idle s";
    EXPECT_EQ(idleLogs, L"");
    EXPECT_EQ(freshBeats, kIdleTo - kIdleFrom);
    EXPECT_GE(writesAfterEnd, 1);
    ASSERT_EQ(afterEnd.workers.size(), 4u);
    EXPECT_EQ(afterEnd.workers[3].starts, 2);
    EXPECT_TRUE(afterEnd.workers[3].hasExit);
}
