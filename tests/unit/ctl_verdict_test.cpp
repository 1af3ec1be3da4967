// Tandrelctl status's verdict from the block: the exit code and its reasons
// as the program shows them for a real block and mutex in every state a
// supervisor leaves them, and what status never does to them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <windows.h>
#include <sddl.h>

#include "BlockRequests.h"
#include "Control.h"
#include "ReplMemManager.h"
#include "StatusVerdict.h"

#include "ctl_test_support.h"

using namespace ctltest;

// Each case builds real kernel objects under names of its own, then status runs twice on them,
// once for JSON and once for text, and both runs must give the same code. The problems are
// compared by parts because paths and object names contain the process id and a counter.
TEST_F(Control, StatusDecidesTheExitCodeFromTheBlock) {
    struct Case {
        const char* what;
        std::function<void(Installation&)> arrange;
        int code;
        std::vector<std::wstring> problems;  // in order, each a part of the text
    };
    // The limit itself still passes: sections 600 s old give ExitOk, 601 s give a warning for each
    // section. Where a case expects several problems, their order is part of the check.
    const Case cases[] = {
        {"nothing runs", [](Installation&) {}, ExitCritical, {L"no supervisor runs for PRGPATH C:\\TANDREL_CTL\\"}},
        {"a running supervisor", [](Installation& i) { i.Supervisor(); }, ExitOk, {}},
        {"sections exactly at the threshold", [](Installation& i) { i.Supervisor(L"", 600); }, ExitOk, {}},
        {"sections one second older",
         [](Installation& i) { i.Supervisor(L"", 601); },
         ExitWarning,
         {L"relay status last written 601 s ago (more than 600 s)",
          L"push status last written 601 s ago (more than 600 s)"}},
        // The test machine has been up for a day: no worker of this boot
        // wrote a time two days old.
        {"sections of a time before the machine started",
         [](Installation& i) { i.Supervisor(L"", 2 * 86400); },
         ExitWarning,
         {L"relay status last written before the machine started", L"push status last written before the machine started"}},
        {"push never written",
         [](Installation& i) {
             i.Supervisor();
             // A LastTime of 0 stands for a section never written, not for a very old one, so the
             // text gives no age. The relay section keeps its fresh time and adds no problem.
             i.Change([](ReplMemData& d) { d.PushStatus.LastTime = 0; });
         },
         ExitWarning,
         {L"no push status written yet"}},
        {"a restart under way",
         [](Installation& i) {
             i.Supervisor();
             // An ASSERT in a lambda leaves only the lambda; the ASSERT_NO_FATAL_FAILURE around
             // arrange in the loop is what ends the test.
             ASSERT_TRUE(BlockRequests(i.block).RequestRestart());
         },
         ExitWarning,
         {L"a restart was requested, the workers are being restarted"}},
        {"a quit under way",
         [](Installation& i) {
             i.Supervisor();
             // A quit sets the restart's stop flags as well, yet only the quit is reported.
             ASSERT_TRUE(BlockRequests(i.block).RequestQuit());
         },
         ExitWarning,
         {L"a quit was requested, the supervisor is ending"}},
        {"an uninitialised block",
         [](Installation& i) {
             i.Supervisor();
             i.Change([](ReplMemData& d) { d.Initialized = 0; });
         },
         ExitWarning,
         {L"the block has not been initialised by a supervisor"}},
        {"the controller ended, its process not yet gone",
         [](Installation& i) {
             i.Supervisor();
             // The mutex is still held here, so a supervisor is found, but the flag alone makes
             // the state critical.
             i.Change([](ReplMemData& d) { d.ControllerEnded = 1; });
         },
         ExitCritical,
         {L"the controller has ended (ControllerEnded is set)"}},
        {"a quit one: ended and gone, its block still held",
         [](Installation& i) {
             i.Supervisor();
             ASSERT_TRUE(BlockRequests(i.block).RequestQuit());
             i.Change([](ReplMemData& d) { d.ControllerEnded = 1; });
             // Closing the mutex makes the supervisor count as gone, while i.block keeps the
             // mapping alive. Status therefore still reads the flags and reports both facts, the
             // missing supervisor first.
             i.mutex.reset();
         },
         ExitCritical,
         {L"no supervisor runs", L"the controller has ended"}},
        {"the lock left held",
         [](Installation& i) {
             i.Supervisor();
             // The lock stays held beyond this lambda so that both runs of status meet it; the
             // loop releases it at its end. The fixture's fake sleeper stands in for the waits
             // between the attempts.
             ASSERT_TRUE(i.block.Lock());
         },
         ExitCritical,
         {L"the block's lock was not obtained"}},
        {"a mutex without its block", [](Installation& i) { i.Mutex(); }, ExitCritical,
         {L"_SHAREDMEM cannot be opened (error 2)"}},
        {"a supervisor under the global names", [](Installation& i) { i.Supervisor(kGlobalPrefix); }, ExitOk, {}},
        {"a stale supervisor under the global names",
         [](Installation& i) { i.Supervisor(kGlobalPrefix, 5000); },
         ExitWarning,
         {L"relay status last written 5000 s ago", L"push status last written 5000 s ago"}},
    };
    // Indexed by the exit code, so the order has to follow the values of ExitOk, ExitWarning,
    // ExitCritical and ExitUnknown.
    const wchar_t* const names[] = {L"OK", L"WARNING", L"CRITICAL", L"UNKNOWN"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst;
        // Catches fatal failures inside the lambda and inside the Installation methods it calls,
        // which would otherwise only return early and leave a half-built supervisor to be judged.
        ASSERT_NO_FATAL_FAILURE(c.arrange(inst));

        EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"--json"}), c.code) << Narrow(os.out);
        // Parsed into a value of its own before the text run below, because Run() clears os.out.
        const JsonValue v = ParsedOut();
        EXPECT_EQ(v[L"exitCode"].number, c.code);
        EXPECT_EQ(v[L"status"].text, names[c.code]);
        // The sizes must agree before the loop indexes both lists; this also fails on a problem
        // nobody expected.
        ASSERT_EQ(v[L"problems"].items.size(), c.problems.size()) << Narrow(os.out);
        for (size_t k = 0; k < c.problems.size(); ++k)
            EXPECT_NE(v[L"problems"].items[k].text.find(c.problems[k]), std::wstring::npos)
                << Narrow(v[L"problems"].items[k].text);

        // The text form begins with the same verdict.
        EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath}), c.code);
        const std::wstring verdict = std::wstring(names[c.code]) + L": ";
        EXPECT_EQ(os.out.substr(0, verdict.size()), verdict) << Narrow(os.out);
        // Needed for the case that left the lock held, and only after both runs. Cases that made
        // no block have nothing attached and are skipped.
        if (inst.block.IsAttached()) inst.block.Unlock();
    }
}

// The supervisor's objects as another account's default security leaves them
// to us: the block exists, but we may not open it for the lock.
TEST_F(Control, ABlockWeMayNotOpenIsUnknownNotCritical) {
    // Only the mutex comes from the Installation. Its Block() would create the mapping with the
    // usual access, so the test makes one by hand under the same name, with a security descriptor
    // that grants too little to open it.
    Installation inst;
    ASSERT_NO_FATAL_FAILURE(inst.Mutex());
    // The conversion allocates the descriptor and the caller frees it with LocalFree. That has to
    // wait until the mapping is created, since the SECURITY_ATTRIBUTES below hold only a pointer
    // to it.
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x00100000;;;WD)", SDDL_REVISION_1, &sd,
                                                                       nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    // The descriptor is checked when somebody opens the name later, not for the handle returned
    // here. The handle must live to the end of the test: without it the mapping would vanish and
    // status would find no block instead of a forbidden one.
    fw::UniqueHandle denied(::CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, kReplMemSize,
                                                 (inst.mutexName + L"_SHAREDMEM").c_str()));
    ::LocalFree(sd);
    ASSERT_TRUE(denied.valid());

    EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"--json"}), ExitUnknown) << Narrow(os.out);
    const JsonValue v = ParsedOut();
    EXPECT_EQ(v[L"status"].text, L"UNKNOWN");
    // The mutex proves that a supervisor runs; only its condition cannot be read. That is why the
    // verdict is unknown and not critical.
    EXPECT_TRUE(v[L"supervisor"][L"running"].boolean);
    EXPECT_EQ(v[L"block"][L"error"].number, ERROR_ACCESS_DENIED);
    // Exactly one problem: a block that could not be opened does not also count as a lock not
    // obtained or as sections never written.
    ASSERT_EQ(v[L"problems"].items.size(), 1u);
    EXPECT_EQ(v[L"problems"].items[0].text, L"access to the block " + inst.mutexName + L"_SHAREDMEM denied (error 5)");

    // Requests follow the same rule: ExitUnknown for a denied block, where a missing supervisor
    // gives ExitCritical. The error text also tells the user which account to use.
    for (const wchar_t* command : {L"quit", L"restart"}) {
        EXPECT_EQ(Run({command, L"PRGPATH=" + inst.prgPath}), ExitUnknown);
        EXPECT_NE(os.err.find(L"denied (error 5); run as an administrator or as the service's account"),
                  std::wstring::npos)
            << Narrow(os.err);
    }
}

TEST_F(Control, StatusNeverCreatesABlock) {
    Installation inst;
    EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath}), ExitCritical);
    // Neither the mutex nor the block was made for this Installation, so both possible names must
    // still be free after the run.
    for (const std::wstring& name : {kGlobalPrefix + inst.mutexName + L"_SHAREDMEM", inst.mutexName + L"_SHAREDMEM"}) {
        fw::UniqueHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()));
        EXPECT_FALSE(mapping.valid()) << Narrow(name);
    }
    // The global names are looked for first.
    ASSERT_GE(os.probed.size(), 2u);
    // The probed names are those of the mutex, without the block's suffix. The size check above
    // guards these two indexes and leaves room for further probes.
    EXPECT_EQ(os.probed[0], kGlobalPrefix + inst.mutexName);
    EXPECT_EQ(os.probed[1], inst.mutexName);
}

namespace {

// What status gathers from a supervisor that runs well: its block read under
// the lock, both sections written a few seconds ago, WSPATH unknown.
StatusFacts Healthy() {
    // The limits keep the defaults of StatusFacts, which the expected texts below show as 600 s
    // for a section and 60 s for the supervisor's loop. Cases that need others set staleSeconds or
    // stuckSeconds themselves.
    StatusFacts f;
    f.target.prgPath = L"C:\\PRG";
    f.now = kNow;
    f.supervisor.found = true;
    f.blockName = L"Global\\B_SHAREDMEM";
    f.blockOpened = true;
    f.lockObtained = true;
    f.initialized = 1;
    // Time and age are set separately and must agree, as nothing here works out one from the
    // other. The same goes for stale: a case that makes a section old has to set that flag as
    // well.
    for (SectionReport* s : {&f.relay, &f.push}) {
        s->lastTime = kNow - 3;
        s->ageSeconds = 3;
    }
    return f;
}

// The same with the supervisor's record read from WSPATH.
StatusFacts WithRecord(StatusFacts f) {
    // Takes the facts by value and returns the changed copy, hence f = WithRecord(f) in the cases.
    // No file is read: the path serves only the texts.
    f.record.path = L"D:\\WS\\Tandrel.state";
    f.record.found = true;
    f.record.heartbeatAge = 2;
    // The start lies 7200 s back, well beyond the 600 s of the restart rule. A case that measures
    // from the supervisor's start therefore sets its own.
    f.record.state.supervisor.started = kNow - 7200;
    f.record.state.supervisor.state = SupervisorRunState::Running;
    return f;
}

// One line of the record's worker table. With endedAgo left at -1 the worker has no exit on
// record; from 0 upwards it ended with code 3 that many seconds before kNow. The 5 starts, the
// exit code and the location P2 return in the expected texts.
WorkerRecord Entry(WorkerKind kind, WorkerState state, int64_t endedAgo = -1) {
    WorkerRecord w;
    w.kind = kind;
    w.state = state;
    w.location = kind == WorkerKind::Push ? L"P2" : L"";
    // Only a running or ending worker has a process; the others carry 0. Two such workers in one
    // table share the id 100 unless the case changes one.
    w.pid = state == WorkerState::Running || state == WorkerState::Ending ? 100 : 0;
    w.starts = 5;
    if (endedAgo >= 0) {
        w.hasExit = true;
        w.exitCode = 3;
        w.exitTime = kNow - endedAgo;
    }
    return w;
}

}  // namespace

// Each rule of the verdict on facts alone: the exit code is the worst
// problem's, and the problems come worst first, in the order found within a
// code.
TEST(StatusVerdict, EveryRuleFromTheGatheredFacts) {
    struct Case {
        const char* what;
        std::function<void(StatusFacts&)> arrange;
        int code;
        std::vector<std::wstring> problems;  // whole texts, in order
    };
    // Texts that several cases expect, word for word; the block name is the one Healthy() sets.
    const std::wstring denied = L"access to the block Global\\B_SHAREDMEM denied (error 5)";
    const std::wstring restart = L"a restart was requested, the workers are being restarted";
    const Case cases[] = {
        {"a supervisor that runs well", [](StatusFacts&) {}, ExitOk, {}},
        {"nothing runs, whatever record WSPATH holds",
         [](StatusFacts& f) {
             f = WithRecord(f);
             // The heartbeat of 5000 s would mean a stuck loop if a supervisor were found. Without
             // one, neither the old record nor the missing block adds a problem.
             f.supervisor.found = false;
             f.blockOpened = f.lockObtained = false;
             f.blockError = ERROR_FILE_NOT_FOUND;
             f.record.heartbeatAge = 5000;
         },
         ExitCritical, {L"no supervisor runs for PRGPATH C:\\PRG"}},
        {"the block denied to this account",
         [](StatusFacts& f) {
             // Without an open block there can be no lock, so both facts are cleared together. The
             // verdict names only the cause, the denied access.
             f.blockOpened = f.lockObtained = false;
             f.blockError = ERROR_ACCESS_DENIED;
         },
         ExitUnknown, {denied}},
        {"a stuck loop found after a denied block still comes first",
         [](StatusFacts& f) {
             f = WithRecord(f);
             f.blockOpened = f.lockObtained = false;
             f.blockError = ERROR_ACCESS_DENIED;
             // 61 s is one more than the limit. The critical problem goes before the unknown one
             // although it is found later, and it decides the exit code. The worst code is thus
             // not the highest number: ExitUnknown comes after ExitCritical in value but ranks
             // below it.
             f.record.heartbeatAge = 61;
         },
         ExitCritical, {L"the supervisor's loop has not turned for 61 s (more than 60 s): it is stuck", denied}},
        {"the block cannot be opened",
         [](StatusFacts& f) {
             f.blockOpened = f.lockObtained = false;
             // An error other than denied access is critical: here the account is not what keeps
             // status from the block.
             f.blockError = ERROR_INVALID_HANDLE;
         },
         ExitCritical, {L"the supervisor's block Global\\B_SHAREDMEM cannot be opened (error 6)"}},
        {"the lock not obtained",
         [](StatusFacts& f) {
             f.lockObtained = false;
             f.lockHeldSeconds = 250;
         },
         ExitCritical, {L"the block's lock was not obtained: held for 250 s"}},
        {"the controller ended during a quit: nothing else of the block counts",
         [](StatusFacts& f) {
             f.controllerEnded = f.quitRequested = 1;
             // Taken alone, the missing initialisation and the empty push section would each be a
             // warning; after the controller's end they are left out, and so is the quit.
             f.initialized = 0;
             f.push.lastTime = 0;
         },
         ExitCritical, {L"the controller has ended (ControllerEnded is set)"}},
        {"a quit wins over the restart it implies",
         [](StatusFacts& f) { f.quitRequested = f.stopRelay = f.stopPushOrig = 1; }, ExitWarning,
         {L"a quit was requested, the supervisor is ending"}},
        {"a restart of the push and orig workers alone", [](StatusFacts& f) { f.stopPushOrig = 1; }, ExitWarning,
         {restart}},
        {"uninitialised, and each section in its own way",
         [](StatusFacts& f) {
             // An uninitialised block does not hide its sections: all three warnings appear. The
             // age of -30 is shown as 30 s in the future, and the push section's LastTime of 0
             // wins over its stale flag.
             f.initialized = 0;
             f.relay.ageSeconds = -30;
             f.relay.stale = true;
             f.push.lastTime = 0;
             f.push.stale = true;
         },
         ExitWarning,
         {L"the block has not been initialised by a supervisor",
          L"relay status last written 30 s in the future (the clock was set back, or the time is wrong)",
          L"no push status written yet"}},
        {"a stale section, under a limit of the command line",
         [](StatusFacts& f) {
             f.staleSeconds = 30;
             // 31 s is far below the default of 600 s but above the 30 s set here, and the text
             // must name the limit in force. The relay's 3 s stay within it.
             f.push.ageSeconds = 31;
             f.push.stale = true;
         },
         ExitWarning, {L"push status last written 31 s ago (more than 30 s)"}},
        {"the record cannot be read",
         [](StatusFacts& f) {
             f = WithRecord(f);
             // A path with found false and an error is a record that should be there but could not
             // be read. ERROR_INVALID_DATA, in the next case, gets words of its own instead of a
             // number.
             f.record.found = false;
             f.record.error = ERROR_ACCESS_DENIED;
         },
         ExitWarning, {L"the supervisor's record D:\\WS\\Tandrel.state cannot be read (error 5)"}},
        {"the record is not whole",
         [](StatusFacts& f) {
             f = WithRecord(f);
             f.record.found = false;
             f.record.error = ERROR_INVALID_DATA;
         },
         ExitWarning, {L"the supervisor's record D:\\WS\\Tandrel.state cannot be read (not a whole record)"}},
        {"another supervisor's record says nothing of this one",
         [](StatusFacts& f) {
             f = WithRecord(f);
             f.record.otherBlock = true;
             f.record.state.supervisor.block = L"OTHER_SHAREDMEM";
             // Both the old heartbeat and the delayed worker would be problems in this
             // supervisor's own record. Here only the mismatch of the blocks is reported.
             f.record.heartbeatAge = 5000;
             f.record.state.workers = {Entry(WorkerKind::Push, WorkerState::Delayed, 1)};
         },
         ExitWarning,
         {L"the record D:\\WS\\Tandrel.state is of another supervisor (block OTHER_SHAREDMEM): is WSPATH its working "
          L"folder?"}},
        {"a heartbeat at the stuck limit",
         [](StatusFacts& f) {
             f = WithRecord(f);
             f.stuckSeconds = 10;
             // The heartbeat may be as old as the limit; only an older one means stuck.
             f.record.heartbeatAge = 10;
         },
         ExitOk, {}},
        {"workers delayed and ending, in the table's order",
         [](StatusFacts& f) {
             f = WithRecord(f);
             // The running relay is no problem, and neither is the delayed update worker, whose
             // delay is left out of the verdict. The other two are reported in table order.
             f.record.state.workers = {Entry(WorkerKind::Relay, WorkerState::Running),
                                       Entry(WorkerKind::Push, WorkerState::Delayed, 10),
                                       Entry(WorkerKind::Relay, WorkerState::Ending),
                                       Entry(WorkerKind::Update, WorkerState::Delayed, 10)};
         },
         ExitWarning,
         {L"push worker of location P2 waits for its crash-loop delay (5 starts, last exit code 3)",
          L"relay (process 100) was terminated and has not ended yet"}},
        {"a restart and no worker since the limit; the update does not count",
         [](StatusFacts& f) {
             f = WithRecord(f);
             f.stopRelay = 1;
             // The time counts from the latest end of a worker, so 601 s and not 700 s, and that
             // is over 600. The update worker runs but does not count as a sign that the restart
             // gets on. The critical problem comes before the restart itself.
             f.record.state.workers = {Entry(WorkerKind::Relay, WorkerState::Waiting, 700),
                                       Entry(WorkerKind::Orig, WorkerState::Waiting, 601),
                                       Entry(WorkerKind::Update, WorkerState::Running, 5)};
         },
         ExitCritical, {L"a restart is under way and no worker has run for 601 s (more than 600 s)", restart}},
        {"a restart, no worker has ended since the supervisor's start",
         [](StatusFacts& f) {
             f = WithRecord(f);
             f.stopRelay = 1;
             // With no worker's end on record the time counts from the supervisor's start, here
             // 700 s ago.
             f.record.state.supervisor.started = kNow - 700;
         },
         ExitCritical, {L"a restart is under way and no worker has run for 700 s (more than 600 s)", restart}},
        {"a restart, the last worker ended at the limit",
         [](StatusFacts& f) {
             f = WithRecord(f);
             f.stopRelay = 1;
             // The supervisor started 7200 s ago, but the later end of the relay is what counts.
             // 600 s is not yet over the limit, so only the ordinary restart warning remains.
             f.record.state.workers = {Entry(WorkerKind::Relay, WorkerState::Waiting, 600)};
         },
         ExitWarning, {restart}},
        {"a working folder that ordinary users can write",
         [](StatusFacts& f) {
             f.target.wsPath = L"D:\\WS";
             f.workingFolderWriters = FolderWriters::Users;
         },
         ExitWarning,
         {L"ordinary users can write the working folder D:\\WS: whoever can write it can plant the records and logs "
          L"the supervisor reads"}},
        {"a working folder whose security cannot be read is no finding",
         [](StatusFacts& f) {
             f.target.wsPath = L"D:\\WS";
             // Not knowing who can write the folder is kept apart from knowing that users can;
             // only the latter is a warning.
             f.workingFolderWriters = FolderWriters::Unknown;
             f.workingFolderError = ERROR_ACCESS_DENIED;
         },
         ExitOk, {}},
        {"an installed service without restart on failure",
         [](StatusFacts& f) {
             f.serviceName = L"Svc";
             f.serviceState = SERVICE_RUNNING;
             // The recovery actions are judged even while the service runs, since they matter only
             // once it fails.
             f.serviceRestart = RestartOnFailure::Missing;
         },
         ExitWarning, {L"the service Svc is not restarted after a failure: its recovery actions are missing"}},
        {"a system that does not answer the question (Wine 8) is no finding",
         [](StatusFacts& f) {
             f.serviceState = SERVICE_RUNNING;
             f.serviceRestart = RestartOnFailure::Unknown;
             f.serviceRestartError = ERROR_INVALID_LEVEL;
         },
         ExitOk, {}},
        {"a service with its restarts", [](StatusFacts& f) {
             // A stopped service is no problem in itself; the supervisor is judged by its mutex,
             // block and record.
             f.serviceState = SERVICE_STOPPED;
             f.serviceRestart = RestartOnFailure::Present;
         },
         ExitOk, {}},
        // A successor's start: the stop flags are those it set for the
        // predecessor's workers, which are ending; it has run for 40 s.
        {"a successor waits for its predecessor's workers",
         [](StatusFacts& f) {
             f = WithRecord(f);
             // These flags would read as a restart in a running supervisor. In the Starting state
             // they are not reported, and the ending workers are listed as what the start waits
             // for, with no line of their own. The waiting orig worker is not in that list.
             f.stopRelay = f.stopPushOrig = 1;
             f.record.state.supervisor.state = SupervisorRunState::Starting;
             f.record.state.supervisor.started = kNow - 40;
             WorkerRecord push = Entry(WorkerKind::Push, WorkerState::Ending);
             // Entry() gives each ending worker the id 100; another one here shows that the text
             // takes each worker's own.
             push.pid = 104;
             f.record.state.workers = {Entry(WorkerKind::Relay, WorkerState::Ending), push,
                                       Entry(WorkerKind::Orig, WorkerState::Waiting)};
         },
         ExitWarning,
         {L"the supervisor is starting: it waits for the previous supervisor's workers to end: relay (process 100), "
          L"push worker of location P2 (process 104)"}},
        {"a start with nothing to wait for", [](StatusFacts& f) {
             f = WithRecord(f);
             // Without workers still ending, the text stops after the plain statement.
             f.record.state.supervisor.state = SupervisorRunState::Starting;
         },
         ExitWarning, {L"the supervisor is starting"}},
        {"a starting supervisor whose loop does not turn is stuck all the same",
         [](StatusFacts& f) {
             f = WithRecord(f);
             f.stopRelay = 1;
             f.record.state.supervisor.state = SupervisorRunState::Starting;
             // Starting excuses the stop flag but not a heartbeat over 60 s: the stuck loop is
             // critical and comes first.
             f.record.heartbeatAge = 61;
         },
         ExitCritical,
         {L"the supervisor's loop has not turned for 61 s (more than 60 s): it is stuck", L"the supervisor is starting"}},
        {"a section of a time before the machine started states no age",
         [](StatusFacts& f) {
             f.relay.beforeBoot = f.relay.stale = true;
             // An age of 0 would look fresh, so beforeBoot has to decide the text, and no number
             // appears in it.
             f.relay.ageSeconds = 0;
         },
         ExitWarning,
         {L"relay status last written before the machine started (the clock was set forward since, or the time is "
          L"wrong)"}},
        {"a quit: its workers are meant to be gone",
         [](StatusFacts& f) {
             f = WithRecord(f);
             f.quitRequested = f.stopRelay = 1;
             // 5000 s without a worker would be critical during a restart. QuitRequested switches
             // that rule off.
             f.record.state.workers = {Entry(WorkerKind::Relay, WorkerState::Stopped, 5000)};
         },
         ExitWarning, {L"a quit was requested, the supervisor is ending"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh facts for each case, so no change carries over. JudgeStatus gets nothing else: no
        // kernel object, clock or file takes part.
        StatusFacts facts = Healthy();
        c.arrange(facts);
        const StatusVerdict v = JudgeStatus(facts);
        EXPECT_EQ(v.exitCode, c.code);
        EXPECT_EQ(v.problems, c.problems);
    }
}

// What status asks of the installation, and how it shows the answers: the
// working folder's writers for WSPATH, the service's restart on failure only
// for an installed service, an answer the system does not give as unknown.
TEST_F(Control, StatusAsksWhoCanWriteWspathAndWhetherTheServiceRestarts) {
    struct Case {
        const char* what;
        // 0 stands for a service that is not installed; the Windows service states start at 1, so
        // it cannot be mistaken for one.
        DWORD serviceState;
        RestartOnFailure restart;
        DWORD restartError;
        FolderWriters writers;
        int code;
        const wchar_t* restartJson;  // null: JSON null
        const wchar_t* serviceLine;  // a part of the text's service line
        std::vector<std::wstring> problems;  // parts, in order
    };
    // The last case sets Missing on purpose: for a service that is not installed, that answer must
    // show up neither as a problem nor in the JSON. In the third case the folder's problem comes
    // before the service's.
    const Case cases[] = {
        {"restarts set, a private folder", SERVICE_RUNNING, RestartOnFailure::Present, 0,
         FolderWriters::AdministratorsOnly, ExitOk, L"set", L": RUNNING\n", {}},
        {"Wine's answer", SERVICE_RUNNING, RestartOnFailure::Unknown, ERROR_INVALID_LEVEL,
         FolderWriters::AdministratorsOnly, ExitOk, L"unknown",
         L": RUNNING, restart after a failure unknown (error 124)\n", {}},
        {"no restarts, a folder open to users", SERVICE_STOPPED, RestartOnFailure::Missing, 0, FolderWriters::Users,
         ExitWarning, L"missing", L": STOPPED, no restart after a failure\n",
         {L"ordinary users can write the working folder", L"is not restarted after a failure"}},
        {"not installed: not asked", 0, RestartOnFailure::Missing, 0, FolderWriters::AdministratorsOnly, ExitOk,
         nullptr, L": not installed\n", {}},
    };
    const ScratchDir dir(L"ctlsec");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst;
        ASSERT_NO_FATAL_FAILURE(inst.Supervisor());
        // Written anew for each case because the record names the block of its Installation. One
        // left from the case before would count as another supervisor's and add a warning.
        dir.Write(L"Tandrel.state", SerializeState(Record(inst, 2)));
        os.serviceState = c.serviceState;
        // State and error are set together, so that the fake system reports a missing service the
        // way Windows does.
        os.serviceError = c.serviceState ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST;
        os.restart = c.restart;
        os.restartError = c.restartError;
        os.folderWriters = c.writers;
        // The fake system is shared by all cases and Run() clears only its texts, so the list is
        // emptied here. It must then hold the folder exactly once.
        os.folderAsked.clear();

        EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + dir.path, L"--json"}), c.code)
            << Narrow(os.out);
        EXPECT_EQ(os.folderAsked, std::vector<std::wstring>{dir.path});
        const JsonValue v = ParsedOut();
        ASSERT_EQ(v[L"problems"].items.size(), c.problems.size()) << Narrow(os.out);
        for (size_t k = 0; k < c.problems.size(); ++k)
            EXPECT_NE(v[L"problems"].items[k].text.find(c.problems[k]), std::wstring::npos);
        // JSON null means there was no service to ask about; the text "unknown" means the system
        // was asked and gave no answer.
        if (c.restartJson)
            EXPECT_EQ(v[L"service"][L"restartOnFailure"].text, c.restartJson);
        else
            EXPECT_EQ(v[L"service"][L"restartOnFailure"].kind, JsonValue::Null);
        EXPECT_EQ(v[L"wsPathWritableByUsers"].boolean, c.writers == FolderWriters::Users);

        EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + dir.path}), c.code);
        // The newline in each expected part pins the end of the line: ": RUNNING\n" also proves
        // that nothing about restarts follows when they are set.
        EXPECT_NE(os.out.find(c.serviceLine), std::wstring::npos) << Narrow(os.out);
    }
}
