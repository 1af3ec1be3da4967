// Tandrelctl status's judgement of the supervisor's record (WSPATH's state
// file, or the running supervisor's live view): the loop's heartbeat, each
// worker, a restart without workers, a record missing, cut short or of
// another supervisor, and which of the two is read.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BlockRequests.h"
#include "Control.h"
#include "SupervisorLive.h"
#include "SupervisorState.h"

#include "ctl_test_support.h"

using namespace ctltest;

// Each case starts from a good record, changes it or the block, and runs the command three times:
// status as JSON for the problems, status as text, and metrics. All three must agree on the code.
TEST_F(Control, StatusJudgesTheLoopAndEachWorkerFromTheRecord) {
    struct Case {
        const char* what;
        // This runs after the supervisor is set up and before the record is written, so it may
        // change both.
        std::function<void(Installation&, SupervisorState&)> arrange;
        int cut;  // bytes cut off the record's end; -1: no record
        int code;
        std::vector<std::wstring> problems;  // in order, each a part of the text
    };
    // Two workers that have run for a minute give a record without problems, so what a case
    // reports comes from its own change.
    const auto running = [](SupervisorState& s) {
        s.workers = {Worker(WorkerKind::Relay, L"", WorkerState::Running, 100, 60, 1),
                     Worker(WorkerKind::Push, L"P1", WorkerState::Running, 104, 60, 1)};
    };
    const int64_t big = INT64_MAX;
    const Case cases[] = {
        {"a heartbeat at the limit", [&](Installation&, SupervisorState& s) {
             running(s);
             s.supervisor.heartbeat = kNow - 60;
             // The tick counts milliseconds, and the record's heartbeat is already 2 s old: 58000
             // more make 60 s, which is the limit and not over it.
             s.supervisor.heartbeatTick -= 58000;
         }, 0, ExitOk, {}},
        {"a heartbeat one second over it", [&](Installation&, SupervisorState& s) {
             running(s);
             // 2 s and 59 s make 61 s. The wall clock time is left fresh, so it is the tick that
             // decides.
             s.supervisor.heartbeatTick -= 59000;
         }, 0, ExitCritical, {L"the supervisor's loop has not turned for 61 s (more than 60 s): it is stuck"}},
        {"the wall clock set back an hour since the last pass", [&](Installation&, SupervisorState& s) {
             running(s);
             // The tick still says 2 s, so a heartbeat that seems to lie an hour ahead is no
             // problem.
             s.supervisor.heartbeat = kNow + 3600;
         }, 0, ExitOk, {}},
        {"the wall clock set forward a day", [&](Installation&, SupervisorState& s) {
             running(s);
             // By the wall clock the loop would have been stuck for a day; the tick, which a
             // changed clock does not move, says 2 s.
             s.supervisor.heartbeat = kNow - 86400;
         }, 0, ExitOk, {}},
        {"a record without the monotonic time, old", [&](Installation&, SupervisorState& s) {
             running(s);
             // A tick of 0 means that the record has none, and the age is then taken from the wall
             // clock: 61 s.
             s.supervisor.heartbeatTick = 0;
             s.supervisor.heartbeat = kNow - 61;
         }, 0, ExitCritical, {L"has not turned for 61 s"}},
        {"a worker in its crash-loop delay", [&](Installation&, SupervisorState& s) {
             running(s);
             // Five starts, and an end with code 3 ten seconds ago: the starts and the code appear
             // in the problem's text.
             WorkerRecord w = Ended(Worker(WorkerKind::Push, L"P2", WorkerState::Delayed, 0, 0, 5), 3, 10);
             w.notBefore = kNow + 50;
             s.workers.push_back(w);
         }, 0, ExitWarning, {L"push worker of location P2 waits for its crash-loop delay (5 starts, last exit code 3)"}},
        {"a worker terminated and not yet ended", [&](Installation&, SupervisorState& s) {
             running(s);
             // The worker keeps its process number in this state, and the problem names it so that
             // an operator can find the process.
             s.workers[0].state = WorkerState::Ending;
         }, 0, ExitWarning, {L"relay (process 100) was terminated and has not ended yet"}},
        {"a restart, no worker for longer than the stale limit", [&](Installation& i, SupervisorState& s) {
             // The request goes into the shared block, not into the record. A failed assertion
             // here leaves just the lambda; the check around the call to arrange then ends the
             // test.
             ASSERT_TRUE(BlockRequests(i.block).RequestRestart());
             // The relay ended 700 s ago and the push worker 601 s ago, and the later end counts:
             // 601 s is over 600. The update worker does not count, or its end 5 s ago would hide
             // that nothing has run since.
             s.workers = {Ended(Worker(WorkerKind::Relay, L"", WorkerState::Waiting, 0, 0, 1), 0, 700),
                          Ended(Worker(WorkerKind::Push, L"P1", WorkerState::Stopped, 0, 0, 1), 0, 601),
                          Ended(Worker(WorkerKind::Update, L"", WorkerState::Waiting, 0, 0, 1), 0, 5)};
         }, 0, ExitCritical, {L"a restart is under way and no worker has run for 601 s (more than 600 s)",
                           L"a restart was requested"}},
        {"a restart, the last worker ended at the limit", [&](Installation& i, SupervisorState& s) {
             ASSERT_TRUE(BlockRequests(i.block).RequestRestart());
             // 600 s is the limit itself, so what remains is the warning for the request.
             s.workers = {Ended(Worker(WorkerKind::Relay, L"", WorkerState::Waiting, 0, 0, 1), 0, 600)};
         }, 0, ExitWarning, {L"a restart was requested"}},
        {"a restart while a worker runs", [&](Installation& i, SupervisorState& s) {
             ASSERT_TRUE(BlockRequests(i.block).RequestRestart());
             // The supervisor and the restart are old enough to be over the limit, but one running
             // worker is enough to keep this at a warning.
             s.supervisor.started = kNow - 5000;
             s.workers = {Worker(WorkerKind::Orig, L"", WorkerState::Running, 100, 4000, 1)};
         }, 0, ExitWarning, {L"a restart was requested"}},
        {"no record", [&](Installation&, SupervisorState&) {}, -1, ExitWarning,
         {L"Tandrel.state cannot be read (error 2)"}},
        {"a record cut short", [&](Installation&, SupervisorState&) {}, 4, ExitWarning, {L"Tandrel.state cannot be read (not a whole record)"}},
        {"another supervisor's record", [&](Installation&, SupervisorState& s) {
             // The record names the block of the supervisor that wrote it. A record for another
             // block must not be used to judge this one.
             s.supervisor.block = L"OTHER_SHAREDMEM";
         }, 0, ExitWarning, {L"is of another supervisor (block OTHER_SHAREDMEM)"}},
        {"status sections written in the future", [&](Installation& i, SupervisorState& s) {
             running(s);
             // Both sections are set, since each is judged and reported on its own.
             i.Change([](ReplMemData& d) { d.RelayStatus.LastTime = d.PushStatus.LastTime = kNow + 30; });
         }, 0, ExitWarning, {L"relay status last written 30 s in the future", L"push status last written 30 s in the future"}},
        {"times at the ends of their range", [&](Installation& i, SupervisorState& s) {
             running(s);
             s.workers[0].started = -big - 1;
             s.workers[1] = Ended(s.workers[1], 1, -big);
             // Without a tick the age must come from the wall clock, so the largest possible
             // heartbeat really enters the subtraction. It lies in the future and is not taken for
             // a stuck loop.
             s.supervisor.heartbeatTick = 0;
             s.supervisor.heartbeat = big;
             i.Change([&](ReplMemData& d) {
                 // The smallest time has no sensible age to print, so the text says that it was
                 // before the machine started.
                 d.RelayStatus.LastTime = -big - 1;
                 d.PushStatus.LastTime = big;
             });
         }, 0, ExitWarning, {L"relay status last written before the machine started",
                          L"s in the future"}},
        // Its record as a successor writes it while it waits for the old
        // workers, whose stop flags it has set.
        {"a successor waits for its predecessor's workers", [&](Installation& i, SupervisorState& s) {
             // The request is set, but it is not listed as a problem of its own: the wait for the
             // old workers is the one entry expected.
             ASSERT_TRUE(BlockRequests(i.block).RequestRestart());
             s.supervisor.state = SupervisorRunState::Starting;
             s.supervisor.started = kNow - 30;
             // Both old workers must be named in that entry, with their process numbers, in the
             // record's order.
             s.workers = {Worker(WorkerKind::Relay, L"", WorkerState::Ending, 100, 0, 0),
                          Worker(WorkerKind::Push, L"P1", WorkerState::Ending, 104, 0, 0)};
         }, 0, ExitWarning, {L"the supervisor is starting: it waits for the previous supervisor's workers to end: "
                             L"relay (process 100), push worker of location P1 (process 104)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new installation for each case keeps a restart request or changed times in the block
        // from reaching the next one.
        Installation inst;
        ASSERT_NO_FATAL_FAILURE(inst.Supervisor());
        const ScratchDir dir(L"ctlrec");
        SupervisorState record = Record(inst);
        ASSERT_NO_FATAL_FAILURE(c.arrange(inst, record));
        const std::string text = SerializeState(record);
        // A cut of 0 writes the record whole, 4 leaves off its last four bytes, and -1 writes no
        // file, which gives error 2, file not found.
        if (c.cut >= 0) dir.Write(L"Tandrel.state", text.substr(0, text.size() - static_cast<size_t>(c.cut)));

        EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + dir.path, L"--json"}), c.code)
            << Narrow(os.out);
        const JsonValue v = ParsedOut();
        // The number must match exactly, so a problem that the case does not expect fails too. It
        // is fatal because the loop below indexes the items.
        ASSERT_EQ(v[L"problems"].items.size(), c.problems.size()) << Narrow(os.out);
        for (size_t k = 0; k < c.problems.size(); ++k)
            EXPECT_NE(v[L"problems"].items[k].text.find(c.problems[k]), std::wstring::npos)
                << Narrow(v[L"problems"].items[k].text);
        // Every form of the output is whole, whatever the times held.
        EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + dir.path}), c.code);
        // The error log closes the text form, so finding its label shows that the output was not
        // broken off before it.
        EXPECT_NE(os.out.find(L"Error log    :"), std::wstring::npos) << Narrow(os.out);
        // Metrics exits with ExitOk even for a critical state and carries the code as a sample
        // instead.
        EXPECT_EQ(Run({L"metrics", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + dir.path}), ExitOk);
        EXPECT_NE(os.outUtf8.find("tandrel_status_code " + std::to_string(c.code) + "\n"), std::string::npos)
            << os.outUtf8;
        // Cleared so that the next case cannot find this one's status code.
        os.outUtf8.clear();
    }
}

// A running supervisor's live view comes before its file, whose heartbeat is
// that of the last start or end; a supervisor without one (an older one), or
// with one that holds no record, is judged by the file.
TEST_F(Control, StatusTakesTheLiveViewFirstAndTheFileWithoutIt) {
    // The two sources differ in their number of workers and in the age of their heartbeat, so the
    // output shows which of them was read.
    struct Case {
        const char* what;
        const wchar_t* prefix;  // of the supervisor's names
        bool section;           // it has a live section
        bool written;           // with a record in it
        int code;
        bool live;
        size_t workers;
    };
    const Case cases[] = {
        {"live view with a fresh heartbeat", L"", true, true, ExitOk, true, 2},
        {"live view under the Global names", kGlobalPrefix, true, true, ExitOk, true, 2},
        {"no live view: an older supervisor", L"", false, false, ExitCritical, false, 1},
        {"a live view never written", L"", true, false, ExitCritical, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst;
        ASSERT_NO_FATAL_FAILURE(inst.Supervisor(c.prefix));
        const ScratchDir dir(L"ctllive");
        // The file: one worker, written two minutes ago.
        SupervisorState file = Record(inst, 120, c.prefix);
        file.workers = {Worker(WorkerKind::Relay, L"", WorkerState::Running, 100, 200, 1)};
        dir.Write(L"Tandrel.state", SerializeState(file));
        // The live view: a push worker started since, a heartbeat of now.
        SupervisorState live = Record(inst, 0, c.prefix);
        // The live view has the file's worker and one more, which gives 2 workers against 1.
        live.workers = file.workers;
        live.workers.push_back(Worker(WorkerKind::Push, L"P1", WorkerState::Running, 104, 5, 1));
        // Declared outside the condition so that it lasts through both runs below: a named section
        // is gone once nothing holds it open.
        LiveSectionWriter writer;
        DWORD error = 0;
        if (c.section) {
            // The section's name is derived from the block's name with its prefix, so the Global
            // case gets a Global section.
            ASSERT_TRUE(writer.Create(LiveSectionNameOf(c.prefix + inst.mutexName + L"_SHAREDMEM"), error)) << error;
        }
        // The text holds the heartbeat of its last change; the header's counts.
        SupervisorState text = live;
        // The text's tick is set back 100 s, which would be critical if it were used. The age of 0
        // expected below proves that the header's heartbeat replaces it.
        text.supervisor.heartbeatTick -= 100000;
        // A section that was created but not written holds no record, and the command must then
        // turn to the file.
        if (c.written) {
            ASSERT_TRUE(writer.Write(SerializeState(text), live.supervisor.heartbeat, live.supervisor.heartbeatTick));
        }

        EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + dir.path, L"--json"}), c.code)
            << Narrow(os.out);
        const JsonValue v = ParsedOut();
        // A record is found in all four cases; live tells where it came from.
        EXPECT_TRUE(v[L"record"][L"found"].boolean);
        EXPECT_EQ(v[L"record"][L"live"].boolean, c.live);
        EXPECT_EQ(v[L"workers"].items.size(), c.workers);
        EXPECT_EQ(v[L"record"][L"heartbeatAgeSeconds"].number, c.live ? 0 : 120) << Narrow(os.out);
        EXPECT_EQ(Run({L"metrics", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + dir.path}), ExitOk);
        // Metrics must choose the same source as status: 0 s from the live view, 120 s from the
        // file.
        const std::string age = c.live ? "0" : "120";
        EXPECT_NE(os.outUtf8.find("tandrel_supervisor_heartbeat_age_seconds " + age + "\n"), std::string::npos)
            << os.outUtf8;
        os.outUtf8.clear();
    }
}
