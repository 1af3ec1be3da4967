// The worker table: push entries from the locations list, keeping and
// retiring them across relay starts, the table bound, IDs that must not reach
// a command line or a directory name, and removal with its moves.
#include <gtest/gtest.h>

#include <string>

#include "FakeClock.h"
#include "FakeControllerOs.h"
#include "LogCapture.h"
#include "TandrelApp.h"

namespace {

std::wstring FreshBlockName() {
    static int counter = 0;
    return L"TANDREL_LOCATIONS_" + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
}

size_t Count(const std::wstring& text, const std::wstring& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A supervisor after InitLocationObjects and its first StartPendingWorkers,
// with the worker program's side of the block at hand.
struct Table {
    Table() {
        clock.SetLocal(2026, 5, 4, 10, 0);
        app.Log().SetTraceLevel(3);
        app.Launcher().Configure(L"C:\\PRG\\BIN\\Korvex.exe", app.ArgumentText(), L"C:\\WORK");
        const std::wstring name = FreshBlockName();
        app.ReplMem().Attach(name.c_str());
        peer.Attach(name.c_str());
        app.Table().InitLocationObjects();
        app.Table().StartPendingWorkers();
        logs.TakeTrace();
    }
    // The worker program answers slot 11; the loop reads the block and offers
    // the list to the table.
    void List(const wchar_t* text) {
        peer.Read();
        peer.Data().TextsValid = 1;
        peer.SetText(TextLocations, text);
        peer.WriteTexts();
        app.ReplMem().Read();
        app.Table().LoadLocations(app.ReplMem().TextOf(TextLocations));
    }
    // What the supervision loop does when it sees the worker of entry i end
    // (after a run long enough to be no quick end).
    void WorkerEnded(int i) {
        clock.Advance(RestartThrottle::kQuickRunSeconds);
        app.Table().MarkWorkerEnded(i);
    }
    // The relay worker ended and was started again: a new list is due.
    void RestartRelay() {
        WorkerEnded(0);
        app.Table().StartRelay();
    }
    std::wstring Id(int i) const { return app.Table().Entry(i).locationId; }

    fakes::LogCapture logs{L"locations"};
    fakes::FakeClock clock;
    fakes::FakeSleeper sleeper{&clock};
    fakes::FakeControllerOs os;
    CTandrelApp app{clock, sleeper, os};
    ReplMemManager peer;
};

const wchar_t kRefused[] = L"\" has too many/less than allowed characters, starting process only for valid locations";

}  // namespace

TEST(Locations, RelayAndOrigFirstThenTheListedPushLocations) {
    Table t;
    ASSERT_EQ(t.app.Table().Count(), 2);
    EXPECT_EQ(t.app.Table().Entry(0).mode, ReplRelay);
    EXPECT_EQ(t.Id(0), L"...");
    EXPECT_EQ(t.app.Table().Entry(1).mode, ReplOrig);
    EXPECT_EQ(t.Id(1), L"!!!");
    EXPECT_EQ(t.os.processes.size(), 2u);
    EXPECT_EQ(t.app.Table().LocationsLoaded(), 0);

    t.List(L"  A1 B2\tC3 \r\n");
    EXPECT_EQ(t.app.Table().LocationsLoaded(), 1);
    ASSERT_EQ(t.app.Table().Count(), 5);
    const wchar_t* ids[] = {L"A1", L"B2", L"C3"};
    for (int i = 0; i < 3; ++i) {
        const LocationObject& e = t.app.Table().Entry(2 + i);
        EXPECT_EQ(e.mode, ReplPush);
        EXPECT_EQ(t.Id(2 + i), ids[i]);
        EXPECT_TRUE(e.notRunning);
        EXPECT_FALSE(e.toRemove);
    }
    std::wstring trace = t.logs.TakeTrace();
    for (const wchar_t* id : ids) EXPECT_EQ(Count(trace, std::wstring(L"Created new Object: ") + id + L"\r\n"), 1u);

    t.app.Table().StartPendingWorkers();
    ASSERT_EQ(t.os.processes.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(t.app.Table().Entry(2 + i).notRunning);
        EXPECT_EQ(t.os.processes[2 + i].cwd, std::wstring(L"C:\\WORK\\push_") + ids[i]);
    }
    trace = t.logs.TakeTrace();
    EXPECT_NE(trace.find(L"ReplPush start succeeded for: B2\r\n"), std::wstring::npos) << trace;
    EXPECT_NE(trace.find(L"starting process for location object: C3\r\n"), std::wstring::npos) << trace;
}

TEST(Locations, ListIsReadOncePerRelayStartAndKeepsRunningEntries) {
    Table t;
    t.List(L"A1 B2 C3");
    t.app.Table().StartPendingWorkers();
    t.logs.TakeTrace();

    // A changed list without a relay start is not looked at.
    t.List(L"Z9");
    EXPECT_EQ(t.app.Table().Count(), 5);

    // The same list after the next relay start: nothing new, nothing restarted.
    t.RestartRelay();
    EXPECT_EQ(t.app.Table().LocationsLoaded(), 0);
    t.List(L"A1 B2 C3");
    t.app.Table().StartPendingWorkers();
    EXPECT_EQ(t.app.Table().Count(), 5);
    EXPECT_EQ(t.os.processes.size(), 6u);  // the relay's second start only
    const std::wstring trace = t.logs.TakeTrace();
    EXPECT_EQ(Count(trace, L" - Objects exist!\r\n"), 3u) << trace;
    EXPECT_EQ(Count(trace, L"Created new Object"), 0u) << trace;
}

TEST(Locations, UnlistedEntryIsRemovedWhenItsWorkerEndsAndTheRestMoveUp) {
    Table t;
    t.List(L"A1 B2 C3");
    t.app.Table().StartPendingWorkers();
    const PROCESS_INFORMATION c3 = t.app.Table().Entry(4).process;
    const int64_t c3Started = t.app.Table().Entry(4).startTime;

    t.RestartRelay();
    t.List(L"A1 C3");
    EXPECT_TRUE(t.app.Table().Entry(3).toRemove);
    EXPECT_FALSE(t.app.Table().Entry(2).toRemove);
    EXPECT_FALSE(t.app.Table().Entry(4).toRemove);
    t.app.Table().StartPendingWorkers();  // B2 still runs: it is left alone
    EXPECT_EQ(t.app.Table().Count(), 5);
    EXPECT_EQ(t.os.processes.size(), 6u);
    t.logs.TakeTrace();

    t.WorkerEnded(3);

    ASSERT_EQ(t.app.Table().Count(), 4);
    const LocationObject& moved = t.app.Table().Entry(3);
    EXPECT_EQ(t.Id(3), L"C3");
    EXPECT_EQ(moved.mode, ReplPush);
    EXPECT_FALSE(moved.notRunning);
    EXPECT_EQ(moved.process.hProcess, c3.hProcess);
    EXPECT_EQ(moved.process.dwProcessId, c3.dwProcessId);
    EXPECT_EQ(moved.startTime, c3Started);
    const LocationObject& freed = t.app.Table().Entry(4);
    EXPECT_EQ(freed.mode, 0);
    EXPECT_EQ(t.Id(4), L"");
    EXPECT_TRUE(freed.notRunning);
    EXPECT_EQ(freed.process.hProcess, nullptr);
    const std::wstring trace = t.logs.TakeTrace();
    EXPECT_NE(trace.find(L"Currently LocationObjects for Push: 3 and removing Object at Index: 3\r\n"),
              std::wstring::npos)
        << trace;
    EXPECT_NE(trace.find(L"Currently copying: 4 to: 3\r\n"), std::wstring::npos) << trace;

    // B2 is not started again.
    t.app.Table().StartPendingWorkers();
    EXPECT_EQ(t.os.processes.size(), 6u);
}

TEST(Locations, ListingAMarkedLocationAgainKeepsItsEntry) {
    Table t;
    t.List(L"A1 B2");
    t.app.Table().StartPendingWorkers();
    t.RestartRelay();
    t.List(L"A1");
    ASSERT_TRUE(t.app.Table().Entry(3).toRemove);
    t.RestartRelay();
    t.List(L"B2 A1");
    EXPECT_FALSE(t.app.Table().Entry(3).toRemove);
    t.WorkerEnded(3);
    t.app.Table().StartPendingWorkers();
    EXPECT_EQ(t.app.Table().Count(), 4);
    EXPECT_EQ(t.Id(3), L"B2");
    EXPECT_FALSE(t.app.Table().Entry(3).notRunning);  // restarted, not removed
}

TEST(Locations, MarkedEntryWithoutARunningWorkerDoesNotStayInTheTable) {
    // B2's worker never started, or was ended as overdue after the list
    // dropped it.
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed as overdue" : "never started");
        Table t;
        t.List(L"A1 B2 C3");
        t.app.Table().StartPush(2);
        if (killed) t.app.Table().StartPush(3);
        t.app.Table().StartPush(4);
        const HANDLE c3 = t.app.Table().Entry(4).process.hProcess;
        ASSERT_EQ(t.app.Table().Entry(3).notRunning, !killed);

        t.RestartRelay();
        t.List(L"A1 C3");
        if (killed) {
            t.peer.Read();
            t.peer.SetText(TextRestartReplicator, L"1");
            t.peer.WriteTexts();
            t.app.ReplMem().Read();
            t.clock.Advance(1861);
            t.app.Table().KillOverdueWorkers();
            ASSERT_TRUE(t.app.Table().Entry(3).notRunning);
        }
        const size_t started = t.os.processes.size();
        t.app.Table().StartPendingWorkers();

        ASSERT_EQ(t.app.Table().Count(), 4);
        EXPECT_EQ(t.Id(2), L"A1");
        EXPECT_EQ(t.Id(3), L"C3");
        if (!killed) {
            EXPECT_EQ(t.app.Table().Entry(3).process.hProcess, c3);
        }
        // Killed workers other than B2 are started again; B2 never is.
        for (size_t i = started; i < t.os.processes.size(); ++i)
            EXPECT_EQ(t.os.processes[i].commandLine.find(L"PushStartLocation=B2"), std::wstring::npos);
    }
}

TEST(Locations, WhichIdsBecomeEntries) {
    struct Case {
        const wchar_t* id;
        bool accepted;
    };
    const Case cases[] = {
        {L"A1", true},
        {L"a1", true},  // IDs compare with letter case
        {L"0123456789ABCDE", true},
        {L"0123456789ABCDEF", false},
        // Windows drops trailing dots of a folder name: push_A1. is push_A1.
        {L"...", false},
        {L"A1.", false},
        {L"A.1", true},
        {L"!!!", true},
        {L"x(1)", true},
        {L"", false},
        {L"   ", false},
        {L".", false},
        {L"..", false},
        {L"a\\b", false},
        {L"a/b", false},
        {L"c:x", false},
        {L"a*", false},
        {L"a?", false},
        {L"a\"b", false},
        {L"<a", false},
        {L"a>", false},
        {L"a|b", false},
        {L"it's", false},
        {L"a b", false},
        {L"a\tb", false},
        {L"a\x01", false},
        {L"a\x7f", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        Table t;
        t.app.Table().AddLocationObject(c.id, ReplPush);
        const std::wstring trace = t.logs.TakeTrace();
        if (c.accepted) {
            ASSERT_EQ(t.app.Table().Count(), 3);
            EXPECT_EQ(t.Id(2), c.id);
            EXPECT_NE(trace.find(std::wstring(L"Created new Object: ") + c.id), std::wstring::npos) << trace;
        } else {
            EXPECT_EQ(t.app.Table().Count(), 2);
            EXPECT_NE(trace.find(std::wstring(L"The location ID: \"") + c.id + kRefused), std::wstring::npos)
                << trace;
        }
    }
}

TEST(Locations, ListTokensDuplicatesQuotesAndLengths) {
    Table t;
    t.List(L"A1 a1 A1 \"x y\" 0123456789ABCDEF 'B2' 0123456789ABCDE b2 \u00C41 \u00E41 \u03A91 \u03C91");
    ASSERT_EQ(t.app.Table().Count(), 7);
    EXPECT_EQ(t.Id(2), L"A1");
    EXPECT_EQ(t.Id(3), L"B2");
    EXPECT_EQ(t.Id(4), L"0123456789ABCDE");
    EXPECT_EQ(t.Id(5), L"\u00C41");
    EXPECT_EQ(t.Id(6), L"\u03A91");
    const std::wstring trace = t.logs.TakeTrace();
    // On a file system without letter case, a1 and A1 would share a folder;
    // so would ä1 and Ä1, ω1 and Ω1.
    EXPECT_NE(trace.find(std::wstring(L"The location ID: \"a1") + kRefused), std::wstring::npos) << trace;
    EXPECT_NE(trace.find(std::wstring(L"The location ID: \"\u00E41") + kRefused), std::wstring::npos);
    EXPECT_NE(trace.find(std::wstring(L"The location ID: \"\u03C91") + kRefused), std::wstring::npos);
    EXPECT_NE(trace.find(std::wstring(L"The location ID: \"b2") + kRefused), std::wstring::npos) << trace;
    EXPECT_NE(trace.find(std::wstring(L"The location ID: \"x y") + kRefused), std::wstring::npos) << trace;
    EXPECT_NE(trace.find(std::wstring(L"The location ID: \"0123456789ABCDEF") + kRefused), std::wstring::npos)
        << trace;

    // The 15-character ID reaches the push worker whole.
    ASSERT_TRUE(t.app.Table().StartPush(4));
    const fakes::FakeProcess& p = t.os.processes.back();
    EXPECT_NE(p.commandLine.find(L" -repl=push PushStartLocation=0123456789ABCDE "), std::wstring::npos);
    EXPECT_EQ(p.cwd, L"C:\\WORK\\push_0123456789ABCDE");
}

TEST(Locations, ListNotYetSuppliedLeavesTheTableAlone) {
    const wchar_t* const lists[] = {L"", L"  \t \r\n ", L"<<<<LOCATIONS>>>>", L"<<<<LOCATI A1 B2"};
    for (const wchar_t* list : lists) {
        SCOPED_TRACE(testing::Message() << "list [" << testing::PrintToString(std::wstring(list)) << "]");
        Table t;
        t.List(L"A1");
        t.RestartRelay();
        t.List(list);
        EXPECT_EQ(t.app.Table().LocationsLoaded(), 0);
        EXPECT_EQ(t.app.Table().Count(), 3);
        EXPECT_FALSE(t.app.Table().Entry(2).toRemove);
        // Looked at again on the next pass; A1's entry, whose worker never
        // ran, gives its place to B2 at once.
        t.List(L"B2");
        EXPECT_EQ(t.app.Table().LocationsLoaded(), 1);
        EXPECT_EQ(t.app.Table().Count(), 3);
        EXPECT_EQ(t.Id(2), L"B2");
    }
}

TEST(Locations, MoreLocationsThanPlacesAreRefused) {
    Table t;
    // 70 IDs A0 ... G9 for 62 push places; the slot holds them all.
    std::wstring list;
    for (int i = 0; i < 70; ++i) {
        list += static_cast<wchar_t>(L'A' + i / 10);
        list += static_cast<wchar_t>(L'0' + i % 10);
        list += L' ';
    }
    t.List(list.c_str());

    ASSERT_EQ(t.app.Table().Count(), kMaxLocationObjects);
    EXPECT_EQ(t.Id(2), L"A0");
    EXPECT_EQ(t.Id(63), L"G1");
    std::wstring trace = t.logs.TakeTrace();
    EXPECT_EQ(Count(trace, L"Created new Object: "), 62u);
    EXPECT_EQ(Count(trace, L"does not fit, the worker table holds 64 entries, location not started\r\n"), 8u)
        << trace;
    EXPECT_NE(trace.find(L"The location ID: \"G2\" does not fit"), std::wstring::npos);
    EXPECT_NE(trace.find(L"The location ID: \"G9\" does not fit"), std::wstring::npos);
    EXPECT_EQ(Count(t.logs.TakeErrors(), L"does not fit, the worker table holds 64 entries"), 8u);
    // The list is read again in later passes, without repeating the lines.
    EXPECT_EQ(t.app.Table().LocationsLoaded(), 0);
    t.app.Table().LoadLocations(t.app.ReplMem().TextOf(TextLocations));
    EXPECT_EQ(Count(t.logs.TakeTrace(), L"does not fit"), 0u);
    EXPECT_EQ(t.logs.TakeErrors(), L"");

    t.app.Table().StartPendingWorkers();
    EXPECT_EQ(t.os.processes.size(), 64u);

    // A full table still recognises the locations it holds.
    t.RestartRelay();
    t.List(list.c_str());
    EXPECT_EQ(t.app.Table().Count(), kMaxLocationObjects);
    for (int i = 2; i < kMaxLocationObjects; ++i) EXPECT_FALSE(t.app.Table().Entry(i).toRemove) << i;
    trace = t.logs.TakeTrace();
    EXPECT_EQ(Count(trace, L" - Objects exist!"), 62u);
}

TEST(Locations, ChangedFullListReplacesRetiredLocationsAsSoonAsTheirWorkersAreGone) {
    // 62 locations run; the next list drops P0 and P1 and names X1 and X2.
    for (bool retiredStillRun : {false, true}) {
        SCOPED_TRACE(retiredStillRun ? "the retired workers still run" : "the retired workers have ended");
        Table t;
        std::wstring list;
        for (int i = 0; i < 62; ++i) list += L"P" + std::to_wstring(i) + L" ";
        t.List(list.c_str());
        t.app.Table().StartPendingWorkers();
        ASSERT_EQ(t.app.Table().Count(), kMaxLocationObjects);
        if (!retiredStillRun) {
            t.WorkerEnded(2);  // P0
            t.WorkerEnded(3);  // P1
        }
        t.RestartRelay();
        std::wstring changed;
        for (int i = 2; i < 62; ++i) changed += L"P" + std::to_wstring(i) + L" ";
        changed += L"X1 X2";
        t.List(changed.c_str());

        const std::wstring errors = t.logs.TakeErrors();
        if (retiredStillRun) {
            // No room yet: said in the error log, and the list stays to be read again.
            EXPECT_EQ(Count(errors, L"does not fit, the worker table holds 64 entries"), 2u) << errors.size();
            EXPECT_EQ(t.app.Table().LocationsLoaded(), 0);
            t.WorkerEnded(2);  // P0 ends: its entry goes
            t.WorkerEnded(2);  // P1, moved up, too
            t.app.Table().LoadLocations(t.app.ReplMem().TextOf(TextLocations));
        } else {
            EXPECT_EQ(errors, L"");
        }
        EXPECT_EQ(t.app.Table().LocationsLoaded(), 1);
        ASSERT_EQ(t.app.Table().Count(), kMaxLocationObjects);
        EXPECT_EQ(t.Id(62), L"X1");
        EXPECT_EQ(t.Id(63), L"X2");
        for (int i = 2; i < kMaxLocationObjects; ++i) EXPECT_FALSE(t.app.Table().Entry(i).toRemove) << i;
    }
}
