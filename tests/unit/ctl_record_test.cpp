// Tandrelctl status's judgement of the supervisor's record (WSPATH's state
// file): the loop's heartbeat, each worker, a restart without workers, and a
// record missing, cut short or of another supervisor.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BlockRequests.h"
#include "Control.h"
#include "SupervisorState.h"

#include "ctl_test_support.h"

using namespace ctltest;

TEST_F(Control, StatusJudgesTheLoopAndEachWorkerFromTheRecord) {
    struct Case {
        const char* what;
        std::function<void(Installation&, SupervisorState&)> arrange;
        int cut;  // bytes cut off the record's end; -1: no record
        int code;
        std::vector<std::wstring> problems;  // in order, each a part of the text
    };
    const auto running = [](SupervisorState& s) {
        s.workers = {Worker(WorkerKind::Relay, L"", WorkerState::Running, 100, 60, 1),
                     Worker(WorkerKind::Push, L"P1", WorkerState::Running, 104, 60, 1)};
    };
    const int64_t big = INT64_MAX;
    const Case cases[] = {
        {"a heartbeat at the limit", [&](Installation&, SupervisorState& s) {
             running(s);
             s.supervisor.heartbeat = kNow - 60;
             s.supervisor.heartbeatTick -= 58000;
         }, 0, ExitOk, {}},
        {"a heartbeat one second over it", [&](Installation&, SupervisorState& s) {
             running(s);
             s.supervisor.heartbeatTick -= 59000;
         }, 0, ExitCritical, {L"the supervisor's loop has not turned for 61 s (more than 60 s): it is stuck"}},
        {"the wall clock set back an hour since the last pass", [&](Installation&, SupervisorState& s) {
             running(s);
             s.supervisor.heartbeat = kNow + 3600;
         }, 0, ExitOk, {}},
        {"the wall clock set forward a day", [&](Installation&, SupervisorState& s) {
             running(s);
             s.supervisor.heartbeat = kNow - 86400;
         }, 0, ExitOk, {}},
        {"a record without the monotonic time, old", [&](Installation&, SupervisorState& s) {
             running(s);
             s.supervisor.heartbeatTick = 0;
             s.supervisor.heartbeat = kNow - 61;
         }, 0, ExitCritical, {L"has not turned for 61 s"}},
        {"a worker in its crash-loop delay", [&](Installation&, SupervisorState& s) {
             running(s);
             WorkerRecord w = Ended(Worker(WorkerKind::Push, L"P2", WorkerState::Delayed, 0, 0, 5), 3, 10);
             w.notBefore = kNow + 50;
             s.workers.push_back(w);
         }, 0, ExitWarning, {L"push worker of location P2 waits for its crash-loop delay (5 starts, last exit code 3)"}},
        {"a worker terminated and not yet ended", [&](Installation&, SupervisorState& s) {
             running(s);
             s.workers[0].state = WorkerState::Ending;
         }, 0, ExitWarning, {L"relay (process 100) was terminated and has not ended yet"}},
        {"a restart, no worker for longer than the stale limit", [&](Installation& i, SupervisorState& s) {
             ASSERT_TRUE(BlockRequests(i.block).RequestRestart());
             s.workers = {Ended(Worker(WorkerKind::Relay, L"", WorkerState::Waiting, 0, 0, 1), 0, 700),
                          Ended(Worker(WorkerKind::Push, L"P1", WorkerState::Stopped, 0, 0, 1), 0, 601),
                          Ended(Worker(WorkerKind::Update, L"", WorkerState::Waiting, 0, 0, 1), 0, 5)};
         }, 0, ExitCritical, {L"a restart is under way and no worker has run for 601 s (more than 600 s)",
                           L"a restart was requested"}},
        {"a restart, the last worker ended at the limit", [&](Installation& i, SupervisorState& s) {
             ASSERT_TRUE(BlockRequests(i.block).RequestRestart());
             s.workers = {Ended(Worker(WorkerKind::Relay, L"", WorkerState::Waiting, 0, 0, 1), 0, 600)};
         }, 0, ExitWarning, {L"a restart was requested"}},
        {"a restart while a worker runs", [&](Installation& i, SupervisorState& s) {
             ASSERT_TRUE(BlockRequests(i.block).RequestRestart());
             s.supervisor.started = kNow - 5000;
             s.workers = {Worker(WorkerKind::Orig, L"", WorkerState::Running, 100, 4000, 1)};
         }, 0, ExitWarning, {L"a restart was requested"}},
        {"no record", [&](Installation&, SupervisorState&) {}, -1, ExitWarning,
         {L"Tandrel.state cannot be read (error 2)"}},
        {"a record cut short", [&](Installation&, SupervisorState&) {}, 4, ExitWarning, {L"Tandrel.state cannot be read (not a whole record)"}},
        {"another supervisor's record", [&](Installation&, SupervisorState& s) {
             s.supervisor.block = L"OTHER_SHAREDMEM";
         }, 0, ExitWarning, {L"is of another supervisor (block OTHER_SHAREDMEM)"}},
        {"status sections written in the future", [&](Installation& i, SupervisorState& s) {
             running(s);
             i.Change([](ReplMemData& d) { d.RelayStatus.LastTime = d.PushStatus.LastTime = kNow + 30; });
         }, 0, ExitWarning, {L"relay status last written 30 s in the future", L"push status last written 30 s in the future"}},
        {"times at the ends of their range", [&](Installation& i, SupervisorState& s) {
             running(s);
             s.workers[0].started = -big - 1;
             s.workers[1] = Ended(s.workers[1], 1, -big);
             s.supervisor.heartbeatTick = 0;
             s.supervisor.heartbeat = big;
             i.Change([&](ReplMemData& d) {
                 d.RelayStatus.LastTime = -big - 1;
                 d.PushStatus.LastTime = big;
             });
         }, 0, ExitWarning, {L"relay status last written before the machine started",
                          L"s in the future"}},
        // Its record as a successor writes it while it waits for the old
        // workers, whose stop flags it has set.
        {"a successor waits for its predecessor's workers", [&](Installation& i, SupervisorState& s) {
             ASSERT_TRUE(BlockRequests(i.block).RequestRestart());
             s.supervisor.state = SupervisorRunState::Starting;
             s.supervisor.started = kNow - 30;
             s.workers = {Worker(WorkerKind::Relay, L"", WorkerState::Ending, 100, 0, 0),
                          Worker(WorkerKind::Push, L"P1", WorkerState::Ending, 104, 0, 0)};
         }, 0, ExitWarning, {L"the supervisor is starting: it waits for the previous supervisor's workers to end: "
                             L"relay (process 100), push worker of location P1 (process 104)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst;
        ASSERT_NO_FATAL_FAILURE(inst.Supervisor());
        const ScratchDir dir(L"ctlrec");
        SupervisorState record = Record(inst);
        ASSERT_NO_FATAL_FAILURE(c.arrange(inst, record));
        const std::string text = SerializeState(record);
        if (c.cut >= 0) dir.Write(L"Tandrel.state", text.substr(0, text.size() - static_cast<size_t>(c.cut)));

        EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + dir.path, L"--json"}), c.code)
            << Narrow(os.out);
        const JsonValue v = ParsedOut();
        ASSERT_EQ(v[L"problems"].items.size(), c.problems.size()) << Narrow(os.out);
        for (size_t k = 0; k < c.problems.size(); ++k)
            EXPECT_NE(v[L"problems"].items[k].text.find(c.problems[k]), std::wstring::npos)
                << Narrow(v[L"problems"].items[k].text);
        // Every form of the output is whole, whatever the times held.
        EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + dir.path}), c.code);
        EXPECT_NE(os.out.find(L"Error log    :"), std::wstring::npos) << Narrow(os.out);
        EXPECT_EQ(Run({L"metrics", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + dir.path}), ExitOk);
        EXPECT_NE(os.outUtf8.find("tandrel_status_code " + std::to_string(c.code) + "\n"), std::string::npos)
            << os.outUtf8;
        os.outUtf8.clear();
    }
}
