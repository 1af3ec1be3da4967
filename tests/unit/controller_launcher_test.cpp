// Worker starts and the overdue-worker check: what the worker program gets
// (command line, directory), what the block sees (stop flags, the locations
// request), and which workers end with 250 and how that is logged.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BlockRequests.h"
#include "FakeClock.h"
#include "FakeControllerOs.h"
#include "LogCapture.h"
#include "TandrelApp.h"

namespace {

// Quotes, a double blank and brackets are in here on purpose: the text must reach the worker's
// command line character for character, not split and joined again.
const wchar_t kArgs[] = L"prgpath=\"c:\\data\\prg\" -TraceRepl=2  (a b) -NoDialogRepl";
// Passed to Configure, and expected both as the application and, in quotes, as the first token of
// the command line.
const wchar_t kWorker[] = L"C:\\PRG\\BIN\\Korvex.exe";

// The application without its start-up: Main only hands over the argument text.
class BareApp : public CTandrelApp {
public:
    using CTandrelApp::CTandrelApp;
    BOOL InitInstance() override { return FALSE; }
};

// Process id and counter make the name unique, so that no rig meets the flags or texts of another
// one's block.
std::wstring FreshBlockName() {
    static int counter = 0;
    return L"TANDREL_LAUNCHER_" + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
}

// One controller on a block of its own, plus the worker side of that block.
struct Rig {
    // The order matters: Main stores the argument text that Configure then takes from the
    // application. The relay is added first and orig second, so they are rows 0 and 1 and a push
    // location added by a test becomes row 2.
    Rig() {
        clock.SetLocal(2026, 5, 4, 10, 0);
        app.Main(nullptr, kArgs);
        app.Log().SetTraceLevel(3);
        app.Launcher().Configure(kWorker, app.ArgumentText(), L"C:\\WORK");
        const std::wstring name = FreshBlockName();
        app.ReplMem().Attach(name.c_str());
        // The second manager on the same name is the worker side. It has its own copy, so what it
        // sees has really been in the block.
        peer.Attach(name.c_str());
        app.Table().AddLocationObject(L"...", ReplRelay);
        app.Table().AddLocationObject(L"!!!", ReplOrig);
    }
    // The worker program's answers, written into the block.
    void Answer(int slot, const wchar_t* text) {
        // The read comes first because WriteTexts puts back all texts: from an old copy it would
        // undo the answers given to other slots.
        peer.Read();
        peer.Data().TextsValid = 1;
        peer.SetText(slot, text);
        peer.WriteTexts();
    }
    // Rows are numbered in the order of the AddLocationObject calls.
    const LocationObject& Entry(int i) { return app.Table().Entry(i); }

    fakes::LogCapture logs{L"launcher"};
    fakes::FakeClock clock;
    fakes::FakeSleeper sleeper{&clock};
    fakes::FakeControllerOs os;
    // Declared after the clock, sleeper and system it is built with, since members are constructed
    // in the order of their declaration.
    BareApp app{clock, sleeper, os};
    ReplMemManager peer;
    PROCESS_INFORMATION update{};  // the update's, as its scheduler keeps it
};

enum class Kind { Relay, Orig, Push, Update };

// Push is fixed to row 2, so a test has to add its push location before it starts that kind. The
// update has no row and goes straight to the launcher, with its process information kept in the
// rig.
BOOL StartKind(Rig& rig, Kind kind) {
    switch (kind) {
    case Kind::Relay: return rig.app.Table().StartRelay();
    case Kind::Orig: return rig.app.Table().StartOrig();
    case Kind::Push: return rig.app.Table().StartPush(2);
    case Kind::Update: return rig.app.Launcher().LaunchWorker(L"-repl=update", L"update", rig.update);
    }
    return FALSE;
}

}  // namespace

// The command line is built from the quoted program, the -repl switch, for push the location, the
// unchanged arguments, USERID where a name is known, and AUTOLOGIN=1. The directory is the
// configured base plus the kind, with the location added for push, as in C:\WORK\push_A1.
TEST(Launcher, CommandLineDirectoryAndTraceOfEveryKind) {
    struct Case {
        Kind kind;
        bool hasUser;
        const wchar_t* userName;
        const wchar_t* commandLine;
        const wchar_t* cwd;
        const wchar_t* successLine;
    };
    // The second half repeats the four kinds without a usable account name, once as a failed query
    // and once as an empty name. A missing name drops the token and does not stop the start.
    const Case cases[] = {
        {Kind::Relay, true, L"operator",
         L"\"C:\\PRG\\BIN\\Korvex.exe\" -repl=relay prgpath=\"c:\\data\\prg\" -TraceRepl=2  (a b) -NoDialogRepl "
         L"USERID=operator AUTOLOGIN=1",
         L"C:\\WORK\\relay", L"ReplRelay start succeeded"},
        {Kind::Orig, true, L"operator",
         L"\"C:\\PRG\\BIN\\Korvex.exe\" -repl=orig prgpath=\"c:\\data\\prg\" -TraceRepl=2  (a b) -NoDialogRepl "
         L"USERID=operator AUTOLOGIN=1",
         L"C:\\WORK\\orig", L"ReplOrig start succeeded"},
        {Kind::Push, true, L"operator",
         L"\"C:\\PRG\\BIN\\Korvex.exe\" -repl=push PushStartLocation=A1 prgpath=\"c:\\data\\prg\" -TraceRepl=2  "
         L"(a b) -NoDialogRepl USERID=operator AUTOLOGIN=1",
         L"C:\\WORK\\push_A1", L"ReplPush start succeeded for: A1"},
        {Kind::Update, true, L"operator",
         L"\"C:\\PRG\\BIN\\Korvex.exe\" -repl=update prgpath=\"c:\\data\\prg\" -TraceRepl=2  (a b) -NoDialogRepl "
         L"USERID=operator AUTOLOGIN=1",
         L"C:\\WORK\\update", nullptr},
        // Account name unreadable, or read but empty: no USERID token.
        {Kind::Relay, false, L"operator",
         L"\"C:\\PRG\\BIN\\Korvex.exe\" -repl=relay prgpath=\"c:\\data\\prg\" -TraceRepl=2  (a b) -NoDialogRepl "
         L"AUTOLOGIN=1",
         L"C:\\WORK\\relay", L"ReplRelay start succeeded"},
        {Kind::Orig, true, L"",
         L"\"C:\\PRG\\BIN\\Korvex.exe\" -repl=orig prgpath=\"c:\\data\\prg\" -TraceRepl=2  (a b) -NoDialogRepl "
         L"AUTOLOGIN=1",
         L"C:\\WORK\\orig", L"ReplOrig start succeeded"},
        {Kind::Push, false, L"operator",
         L"\"C:\\PRG\\BIN\\Korvex.exe\" -repl=push PushStartLocation=A1 prgpath=\"c:\\data\\prg\" -TraceRepl=2  "
         L"(a b) -NoDialogRepl AUTOLOGIN=1",
         L"C:\\WORK\\push_A1", L"ReplPush start succeeded for: A1"},
        {Kind::Update, false, L"operator",
         L"\"C:\\PRG\\BIN\\Korvex.exe\" -repl=update prgpath=\"c:\\data\\prg\" -TraceRepl=2  (a b) -NoDialogRepl "
         L"AUTOLOGIN=1",
         L"C:\\WORK\\update", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commandLine);
        // A new rig per row keeps the counts of processes, directories and handles below at
        // exactly one.
        Rig rig;
        rig.os.hasUser = c.hasUser;
        rig.os.userName = c.userName;
        // Added for every kind, so that push finds it at row 2; the other kinds must not be
        // affected by it.
        rig.app.Table().AddLocationObject(L"A1", ReplPush);
        // Moves the clock away from the rig's set-up time, so the start time checked below can
        // only come from the start itself.
        rig.clock.Advance(77);
        const int64_t startedAt = rig.clock.Now();

        ASSERT_TRUE(StartKind(rig, c.kind));

        ASSERT_EQ(rig.os.processes.size(), 1u);
        const fakes::FakeProcess& p = rig.os.processes[0];
        EXPECT_EQ(p.application, kWorker);
        EXPECT_EQ(p.commandLine, c.commandLine);
        EXPECT_EQ(p.cwd, c.cwd);
        // One directory only: a start must not create those of the other kinds.
        ASSERT_EQ(rig.os.directories.size(), 1u);
        EXPECT_EQ(rig.os.directories[0], c.cwd);  // created before the start

        // The table (or updateProcess) keeps the process handle; the thread
        // handle is closed at once.
        const PROCESS_INFORMATION& pi = c.kind == Kind::Relay  ? rig.Entry(0).process
                                        : c.kind == Kind::Orig ? rig.Entry(1).process
                                        : c.kind == Kind::Push ? rig.Entry(2).process
                                                               : rig.update;
        // Looks the handle up in the fake system, which proves that it is the process handle and
        // not the thread's.
        EXPECT_EQ(rig.os.ProcessOf(pi.hProcess), &rig.os.processes[0]);
        EXPECT_EQ(pi.dwProcessId, p.pid);
        // Creating a process yields two handles. One left open means the thread handle was closed
        // and the process handle kept for later checks.
        EXPECT_EQ(rig.os.OpenHandleCount(), 1u);
        EXPECT_EQ(rig.os.open.count(pi.hProcess), 1u);

        const std::wstring trace = rig.logs.TakeTrace();
        // The whole line is compared, so the trace shows the very command line and directory the
        // worker was given.
        EXPECT_NE(trace.find(std::wstring(L"start: ") + c.commandLine + L" , (workdir:" + c.cwd + L") \r\n"),
                  std::wstring::npos)
            << trace;
        // The update has neither a success line nor a table row, so there is nothing more to check
        // for it.
        if (c.successLine) {
            EXPECT_NE(trace.find(c.successLine), std::wstring::npos) << trace;
            const int row = c.kind == Kind::Relay ? 0 : c.kind == Kind::Orig ? 1 : 2;
            EXPECT_FALSE(rig.Entry(row).notRunning);
            // The overdue check counts from this time, so it has to be the moment of the start.
            EXPECT_EQ(rig.Entry(row).startTime, startedAt);
        }
        EXPECT_EQ(rig.logs.TakeErrors(), L"");
    }
}

// A start clears the stop request of its own kind, and a start that may not clear it does not take
// place. That keeps a worker from running beside a restart which is still stopping the others.
TEST(Launcher, EachKindClearsOnlyItsOwnStopRequestAndNoneOfARequestItDidNotSee) {
    struct Case {
        Kind kind;
        int32_t stopRelayBefore;  // StopPushOrig is set before every case
        bool completingRestart;   // the relay is started to end a restart the pass saw
        bool started;
        int32_t stopRelayAfter;
        int32_t stopPushOrigAfter;
    };
    // For example, orig with StopRelay at 1 is refused and both flags stay 1. With StopRelay at 0
    // it starts and StopPushOrig goes to 0.
    const Case cases[] = {
        // A restart's second half: the relay's flag is clear, orig and push clear theirs.
        {Kind::Orig, 0, false, true, 0, 0},
        {Kind::Push, 0, false, true, 0, 0},
        // A restart stands: its flags stay, nothing starts beside it...
        {Kind::Orig, 1, false, false, 1, 1},
        {Kind::Push, 1, false, false, 1, 1},
        {Kind::Relay, 1, false, false, 1, 1},
        // ...but the relay started to end a restart clears the relay's flag only.
        {Kind::Relay, 1, true, true, 0, 1},
        // The update ignores stop flags and clears none.
        {Kind::Update, 1, false, true, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " " << c.stopRelayBefore << " "
                                        << c.completingRestart);
        Rig rig;
        rig.app.Table().AddLocationObject(L"A1", ReplPush);
        // Sets both flags, so the rows need a further step only where StopRelay is to be 0.
        BlockRequests(rig.peer).RequestRestart();
        if (!c.stopRelayBefore) {
            // Passing true stands for a party that has seen the restart; without it the clear is
            // refused and the row would start from the wrong state.
            ASSERT_TRUE(BlockRequests(rig.peer).ClearStopRelay(true));
        }
        // Only the relay has the form that ends a restart, so StartKind, which uses the plain
        // start, cannot be used for that row.
        const BOOL started = c.completingRestart ? rig.app.Table().StartRelay(true) : StartKind(rig, c.kind);
        EXPECT_EQ(started != FALSE, c.started);
        // The start ran through the application's manager, so the peer's copy is out of date until
        // it reads.
        ASSERT_TRUE(rig.peer.Read());
        EXPECT_EQ(rig.peer.Data().StopRelay, c.stopRelayAfter);
        EXPECT_EQ(rig.peer.Data().StopPushOrig, c.stopPushOrigAfter);
    }
}

// Asking for the locations and clearing the flag are done before the process is created. A failed
// creation therefore leaves them done, and only the row stays as not running.
TEST(Launcher, RelayStartRequestsLocationsAgainEvenWhenItFails) {
    Rig rig;
    // A second answer beside the locations, to show that resetting one slot keeps the others.
    rig.Answer(TextUpdateFileData, L"22:00 23:00");
    rig.Answer(TextLocations, L"A1 B2");
    BlockRequests(rig.peer).RequestRestart();
    // Puts the table into the loaded state, so that the drop to 0 after the start can be seen.
    rig.app.Table().LoadLocations(L"A1 B2");
    ASSERT_EQ(rig.app.Table().LocationsLoaded(), 1);
    rig.os.failCreate = true;
    rig.os.createError = ERROR_PATH_NOT_FOUND;

    // Started to end the restart (no relay runs that would).
    EXPECT_FALSE(rig.app.Table().StartRelay(true));

    ASSERT_TRUE(rig.peer.Read());
    // The placeholder replaces the answered list and asks the worker program for it again.
    EXPECT_STREQ(rig.peer.TextOf(TextLocations), L"<<<<LOCATIONS>>>>");
    // The block was read before the texts went back: the other answers stay.
    EXPECT_STREQ(rig.peer.TextOf(TextUpdateFileData), L"22:00 23:00");
    EXPECT_EQ(rig.peer.Data().TextsValid, 1);
    EXPECT_EQ(rig.peer.Data().StopRelay, 0);
    // The table forgets its list together with the text, so the next answer is loaded afresh.
    EXPECT_EQ(rig.app.Table().LocationsLoaded(), 0);
    EXPECT_TRUE(rig.Entry(0).notRunning);
    EXPECT_EQ(rig.Entry(0).process.hProcess, nullptr);

    // 3 is the value of ERROR_PATH_NOT_FOUND set above.
    const std::wstring line = L"Create \"C:\\PRG\\BIN\\Korvex.exe\" failed, last error: 3\r\n";
    const std::wstring errors = rig.logs.TakeErrors();
    // The failure goes to the error log with its prefix and, as checked next, to the trace as
    // well.
    EXPECT_NE(errors.find(L"(Error  )" + line), std::wstring::npos) << errors;
    const std::wstring trace = rig.logs.TakeTrace();
    EXPECT_NE(trace.find(line), std::wstring::npos) << trace;
    EXPECT_EQ(trace.find(L"succeeded"), std::wstring::npos) << trace;

    // The entry stays not running, so the next attempt starts it.
    rig.os.failCreate = false;
    // The plain start is enough now, because the failed attempt has already cleared StopRelay.
    EXPECT_TRUE(rig.app.Table().StartRelay());
    EXPECT_FALSE(rig.Entry(0).notRunning);
}

// A refused start must leave no trace: no second process, no cleared flag, no new request for
// locations.
TEST(Launcher, StartOfARunningEntryDoesNothing) {
    for (Kind kind : {Kind::Relay, Kind::Orig, Kind::Push}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Rig rig;
        rig.app.Table().AddLocationObject(L"A1", ReplPush);
        ASSERT_TRUE(StartKind(rig, kind));
        // Only after the first start, because starting the relay resets the locations text.
        rig.Answer(TextLocations, L"A1");
        BlockRequests(rig.peer).RequestRestart();
        rig.app.Table().LoadLocations(L"A1");
        ASSERT_EQ(rig.app.Table().LocationsLoaded(), 1);

        // The row is marked as running, and that alone is reason to refuse, whatever the flags
        // say.
        EXPECT_FALSE(StartKind(rig, kind));

        EXPECT_EQ(rig.os.processes.size(), 1u);
        ASSERT_TRUE(rig.peer.Read());
        EXPECT_EQ(rig.peer.Data().StopRelay, 1);
        EXPECT_EQ(rig.peer.Data().StopPushOrig, 1);
        // For the relay this is the important check: a start that goes ahead would have put the
        // placeholder here.
        EXPECT_STREQ(rig.peer.TextOf(TextLocations), L"A1");
        EXPECT_EQ(rig.app.Table().LocationsLoaded(), 1);
    }
}

namespace {

// Relay, orig and push A1 started at the rig's start time.
struct RunningRig : Rig {
    // The fake clock stands still between the three starts, so one value serves as the start time
    // of all rows.
    RunningRig() {
        app.Table().AddLocationObject(L"A1", ReplPush);
        started = clock.Now();
        app.Table().StartRelay();
        app.Table().StartOrig();
        app.Table().StartPush(2);
    }
    // The worker program's restart answer, as the loop's last Read brought it.
    void Restart(const wchar_t* minutes) {
        // The answer goes through the block: the peer writes it and the application's read brings
        // it into the copy used by the overdue check. Without that read the check would still work
        // with the old text.
        Answer(TextRestartReplicator, minutes);
        app.ReplMem().Read();
    }
    int64_t started = 0;
};

}  // namespace

// A worker is overdue when it has run longer than the answered minutes * 60 + 1800 seconds. With
// 60 that is 5400 s: at 5400 it stays, at 5401 it is ended.
TEST(Launcher, OverdueLimitIsMinutesPlusHalfAnHourStrictlyAfter) {
    struct Case {
        const wchar_t* answer;
        int64_t runFor;
        bool killed;
    };
    // Leading blanks and tabs are skipped, then digits are read up to the first other character.
    // An answer without leading digits, with a minus sign or with the value zero means no limit.
    // The number with twenty digits must not overflow into a small limit.
    const Case cases[] = {
        {L"60", 60 * 60 + 1800, false},
        {L"60", 60 * 60 + 1801, true},
        {L" 15", 2700, false},
        {L" 15", 2701, true},
        {L"\t15min", 2701, true},  // digits up to the first other character
        {L"0", 10000000, false},    // switched off
        {L"00", 10000000, false},
        {L"abc", 10000000, false},
        {L"x15", 10000000, false},
        {L"-5", 10000000, false},
        {L"", 10000000, false},
        {L"   ", 10000000, false},
        {L"99999999999999999999", 10000000, false},  // huge: effectively never
    };
    for (const Case& c : cases) {
        // Named by position, since answers repeat and some are blank. The loop variable has to
        // stay a reference for this subtraction to work.
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        RunningRig rig;
        rig.Restart(c.answer);
        // Advances to a point measured from the start, so time that may have passed since then is
        // not counted twice.
        rig.clock.Advance(rig.started + c.runFor - rig.clock.Now());  // time passes
        rig.app.Table().KillOverdueWorkers();
        // All three rows started together, so either all of them are overdue or none is.
        EXPECT_EQ(rig.os.terminations.size(), c.killed ? 3u : 0u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.Entry(i).notRunning, c.killed) << i;
    }
}

// The default text has no digits and so sets no limit, however long the workers have run.
TEST(Launcher, NothingIsKilledBeforeTheWorkerProgramAnswers) {
    RunningRig rig;
    rig.app.ReplMem().Read();  // no answers yet: slot 10 reads "Timeout"
    ASSERT_STREQ(rig.app.ReplMem().TextOf(TextRestartReplicator), L"Timeout");
    rig.clock.Advance(rig.started + 10000000 - rig.clock.Now());  // time passes
    rig.app.Table().KillOverdueWorkers();
    EXPECT_TRUE(rig.os.terminations.empty());
}

TEST(Launcher, OverdueWorkersEndWith250AndAreNamed) {
    RunningRig rig;
    rig.app.Table().AddLocationObject(L"B2", ReplPush);
    // B2 starts 1000 s after the others. At the check it has run 861 s, well under the limit of
    // 1860 s.
    rig.clock.Advance(1000);
    ASSERT_TRUE(rig.app.Table().StartPush(3));  // B2 started later: not yet overdue
    ASSERT_TRUE(rig.app.Launcher().LaunchWorker(L"-repl=update", L"update", rig.update));
    rig.Restart(L"1");
    // The handles are noted now, as the rows are reset once their workers have been ended.
    const HANDLE relay = rig.Entry(0).process.hProcess;
    const HANDLE orig = rig.Entry(1).process.hProcess;
    const HANDLE push = rig.Entry(2).process.hProcess;
    // Empties the error log, so that only messages of the check are found below.
    rig.logs.TakeErrors();
    // One minute plus half an hour is 1860 s; the extra second makes the first three overdue.
    rig.clock.Advance(rig.started + 60 + 1800 + 1 - rig.clock.Now());  // time passes

    rig.app.Table().KillOverdueWorkers();

    ASSERT_EQ(rig.os.terminations.size(), 3u);
    // Terminations come in table order, with 250 as the exit code of a worker ended for being
    // overdue.
    EXPECT_EQ(rig.os.terminations[0], std::make_pair(relay, 250u));
    EXPECT_EQ(rig.os.terminations[1], std::make_pair(orig, 250u));
    EXPECT_EQ(rig.os.terminations[2], std::make_pair(push, 250u));
    // Ending a worker also closes its process handle; otherwise each overdue restart would leak
    // one.
    for (HANDLE h : {relay, orig, push}) EXPECT_EQ(rig.os.open.count(h), 0u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(rig.Entry(i).notRunning) << i;
        EXPECT_EQ(rig.Entry(i).process.hProcess, nullptr) << i;
    }
    // The limit is judged per row by its own start time, not for the table as a whole.
    EXPECT_FALSE(rig.Entry(3).notRunning);
    EXPECT_EQ(rig.os.open.count(rig.update.hProcess), 1u);  // the update worker is never examined

    const std::wstring errors = rig.logs.TakeErrors();
    // Relay and orig are named by their role, a push worker by its location.
    for (const wchar_t* name : {L"Relay", L"Orig", L"A1"})
        EXPECT_NE(errors.find(std::wstring(L"(Error  )Successfully Killed Replicator: ") + name + L" Process!\r\n"),
                  std::wstring::npos)
            << errors;

    // Started again in the same pass.
    rig.app.Table().StartPendingWorkers();
    // Five processes had been started before, three by the rig plus B2 and the update. The three
    // restarted ones make eight.
    EXPECT_EQ(rig.os.processes.size(), 8u);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(rig.Entry(i).notRunning) << i;
}

// A worker that could not be ended may still be running. Its row must stay marked as running with
// the handle open, or a second worker of the same kind would be started beside it.
TEST(Launcher, FailedTerminationIsReportedAndTheEntryKept) {
    RunningRig rig;
    rig.Restart(L"1");
    rig.os.failTerminate = true;
    rig.os.terminateError = ERROR_ACCESS_DENIED;
    rig.logs.TakeErrors();
    rig.clock.Advance(rig.started + 1861 - rig.clock.Now());  // time passes

    rig.app.Table().KillOverdueWorkers();

    // Failed attempts are recorded too. Three of them show that the first failure does not end the
    // pass over the table.
    EXPECT_EQ(rig.os.terminations.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(rig.Entry(i).notRunning) << i;
        EXPECT_EQ(rig.os.open.count(rig.Entry(i).process.hProcess), 1u) << i;
    }
    // 5 is the value of ERROR_ACCESS_DENIED set above.
    const std::wstring line = L"(Error  )Killing Velmora Orvanta Professional Replicator 2009 Process failed: 5\r\n";
    const std::wstring errors = rig.logs.TakeErrors();
    size_t count = 0;
    // Counts the occurrences, as one report per failed worker is expected and a single find would
    // not show a missing one.
    for (size_t at = errors.find(line); at != std::wstring::npos; at = errors.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 3u) << errors;
}

// A blank or a tab in the name puts the value in quotes. Unquoted, NETWORK SERVICE would reach the
// worker as USERID=NETWORK and a separate argument SERVICE. A name without them stays unquoted.
TEST(Launcher, AccountNameWithBlanksStaysOneToken) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"operator", L"USERID=operator"},
        {L"NETWORK SERVICE", L"USERID=\"NETWORK SERVICE\""},
        {L"a\tb", L"USERID=\"a\tb\""},
    };
    for (const auto& c : cases) EXPECT_EQ(UserIdArgument(c.first), c.second);
}
