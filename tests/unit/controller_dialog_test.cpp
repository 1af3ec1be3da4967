// The controller dialog without a window: its text building, and its message
// handling driven through the dialog layer's routing against a real block.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <windows.h>

#include "BlockRequests.h"
#include "FakeClock.h"
#include "ReplMemManager.h"
#include "TandrelDlg.h"
#include "TextUtil.h"
#include "resource.h"

using fakes::FakeClock;
using fakes::UtcSeconds;

namespace {

// Winter: local = UTC + 1. 2026-01-15 07:00 UTC is 08:00 local.
const int64_t kWinter8 = UtcSeconds(2026, 1, 15, 7);

// A zone where times before 1970 have no local time, as with the C run-time.
class NoLocalBefore1970Clock : public FakeClock {
public:
    // The sign is tested first, so for t = -1 the fake zone is never asked and out stays as the
    // caller left it. t = 0 still has a local time.
    bool ToLocal(int64_t t, struct tm& out) override { return t >= 0 && FakeClock::ToLocal(t, out); }
};

// Changes only the given manager's own copy. A test whose dialog reads from a block must call
// WriteTexts afterwards, or the dialog keeps seeing the built-in texts. TextsValid is what marks
// the texts as answered.
void Answer(ReplMemManager& mem, const std::vector<std::pair<int, const wchar_t*>>& answers) {
    for (const auto& a : answers) mem.SetText(a.first, a.second);
    mem.Data().TextsValid = 1;
}

}  // namespace

// The running time is the difference in seconds cut to whole minutes and split into hours and
// minutes. The first row has 2 * 3600 + 5 * 60 + 30 = 7530 s, which gives 2:05, and the odd 30 s
// show only in the end time. Hours and minutes each keep their own sign, so -90 s becomes 0:-01
// and -12600 s becomes -3:-30.
TEST(DialogRunningTime, FormatsHoursMinutesAndLocalTimes) {
    FakeClock clock;
    NoLocalBefore1970Clock pre1970;
    // Each row names its own clock, because the last two need times without a local form. Such a
    // time leaves its place in the brackets empty, while the duration is still worked out from the
    // raw seconds: -30 to 3600 is 3630 s, so 1:00.
    struct Case {
        const char* what;
        IClock* clock;
        int64_t start;
        int64_t last;
        const wchar_t* expected;
    } cases[] = {
        {"example", &clock, kWinter8, kWinter8 + 2 * 3600 + 5 * 60 + 30, L" 2:05   (08:00.00  -  10:05.30)"},
        {"equal times", &clock, kWinter8, kWinter8, L" 0:00   (08:00.00  -  08:00.00)"},
        {"last 90 s before start", &clock, kWinter8, kWinter8 - 90, L" 0:-01   (08:00.00  -  07:58.30)"},
        {"25 hours, no day part", &clock, kWinter8, kWinter8 + 25 * 3600, L" 25:00   (08:00.00  -  09:00.00)"},
        {"negative hours truncate toward zero", &clock, kWinter8, kWinter8 - 3 * 3600 - 30 * 60,
         L" -3:-30   (08:00.00  -  04:30.00)"},
        {"summer time", &clock, UtcSeconds(2026, 7, 1, 6), UtcSeconds(2026, 7, 1, 6, 59, 59),
         L" 0:59   (08:00.00  -  08:59.59)"},
        // 29 March 2026, clocks go from 02:00 to 03:00: one hour passes, the
        // wall clock moves two.
        {"across the spring change", &clock, UtcSeconds(2026, 3, 29, 0, 30), UtcSeconds(2026, 3, 29, 1, 30),
         L" 1:00   (01:30.00  -  03:30.00)"},
        {"start without local time", &pre1970, -30, 3600, L" 1:00   (  -  02:00.00)"},
        {"both without local time", &pre1970, -7200, -60, L" 1:59   (  -  )"},
    };
    // The instance is not needed: the text depends only on the two times and the clock handed in.
    for (const Case& c : cases)
        EXPECT_EQ(CTandrelDlg::RunningTimeText(c.start, c.last, *c.clock), c.expected) << c.what;
}

// INT64_MAX - INT64_MIN does not fit in 64 signed bits, and signed overflow is undefined in C++,
// so a plain subtraction would not do for these two values.
TEST(DialogRunningTime, ExtremeTimesFromTheBlockDoNotOverflow) {
    NoLocalBefore1970Clock clock;
    // The worker side writes these fields; nonsense must still give a text.
    const std::wstring text = CTandrelDlg::RunningTimeText(INT64_MIN, INT64_MAX, clock);
    // The hours and minutes for such input are deliberately left open; only the leading blank,
    // which every running time has, is checked.
    EXPECT_EQ(text.substr(0, 1), L" ");
    // INT64_MIN is before 1970, so the start has no local time and its place must be empty. What
    // follows the dash is not checked.
    EXPECT_NE(text.find(L"   (  -  "), std::wstring::npos) << std::string(text.begin(), text.end());
}

// The layout is path, line break, push heading, line break, push files, an empty line, relay
// heading, line break, relay files. File lists go in as they stand, with their own line breaks and
// with the ampersand of r&d.dat not doubled.
TEST(DialogInformationText, PrgPathHeadingsAndFilesInOrder) {
    ReplMemManager mem;
    mem.SetPrgPath(L"C:\\DATA\\PRG");
    // Bounded by the field's capacity in characters, as the block's fields are fixed arrays.
    CopyBounded(mem.Data().PushStatus.Files, kFilesUnits, L"a.dat\nb.dat");
    CopyBounded(mem.Data().RelayStatus.Files, kFilesUnits, L"r&d.dat");
    EXPECT_EQ(CTandrelDlg::InformationText(mem),
              L"C:\\DATA\\PRG\nPush Files\na.dat\nb.dat\n\nRelay Files\nr&d.dat");

    // The same manager is used again, so path and files stay and only the two headings may change.
    Answer(mem, {{TextPushFiles, L"Push-Dateien"}, {TextRelayFiles, L"Relay-Dateien"}});
    EXPECT_EQ(CTandrelDlg::InformationText(mem),
              L"C:\\DATA\\PRG\nPush-Dateien\na.dat\nb.dat\n\nRelay-Dateien\nr&d.dat");

    // With nothing filled in, the line breaks and the built-in headings remain. The text therefore
    // starts with a line break, after the empty path.
    ReplMemManager empty;
    EXPECT_EQ(CTandrelDlg::InformationText(empty), L"\nPush Files\n\n\nRelay Files\n");
}

// The fields are fixed arrays in memory that other processes write, so a terminating null cannot
// be relied on. Every read has to stop at the capacity of its field.
TEST(DialogInformationText, UnterminatedFieldsAreCutAtTheirCapacity) {
    ReplMemManager mem;
    ReplMemData& d = mem.Data();
    // The loop fills the last element too, which leaves no room for a terminator.
    for (wchar_t& c : d.PrgPath) c = L'P';
    for (wchar_t& c : d.PushStatus.Files) c = L'F';
    // The push field runs straight into the push section's end; the relay
    // field must not be read past its own capacity either.
    for (wchar_t& c : d.RelayStatus.Files) c = L'R';
    const std::wstring text = CTandrelDlg::InformationText(mem);
    // An exact comparison catches both errors: one character too few when the last element is
    // taken for a terminator, and one too many when the read runs into the next field.
    EXPECT_EQ(text, std::wstring(kPrgPathUnits, L'P') + L"\nPush Files\n" + std::wstring(kFilesUnits, L'F') +
                        L"\n\nRelay Files\n" + std::wstring(kFilesUnits, L'R'));
}

// The rows are tried in this order: quit together with ended, quit, StopPushOrig, and otherwise
// the running times. StopRelay alone or ControllerEnded alone selects nothing, so those rows still
// show the times.
TEST(DialogStatusLines, FirstMatchingRowWins) {
    FakeClock clock;
    const std::wstring running = L" running time (Starttime - LastTime): ";
    const std::wstring pushRunning = L"Push Files" + running + L" 2:05   (08:00.00  -  10:05.30)";
    const std::wstring relayRunning = L"Relay Files" + running + L" 0:00   (08:00.00  -  08:00.00)";
    // The four flags are the input and the rest is the expected result. An empty lower line is a
    // real expectation, since the relay line must be blanked when a notice takes the upper one.
    struct Case {
        const char* what;
        int quit, ended, stopPushOrig, stopRelay;
        std::wstring upper, lower;
        bool end;
    } cases[] = {
        {"running", 0, 0, 0, 0, pushRunning, relayRunning, false},
        {"only the relay stop set", 0, 0, 0, 1, pushRunning, relayRunning, false},
        {"controller ended without quit keeps the times", 0, 1, 0, 0, pushRunning, relayRunning, false},
        {"restarting", 0, 0, 1, 1, L"Tandrel will restart Workerprograms ...", L"", false},
        {"quit and restart flags: quit wins", 1, 0, 1, 1, L"Tandrel is waiting while Workerprograms terminate...",
         L"", false},
        {"quit alone", 1, 0, 0, 0, L"Tandrel is waiting while Workerprograms terminate...", L"", false},
        {"quit and ended", 1, 1, 0, 0, L".....", L"", true},
        {"quit, ended and restart flags", 1, 1, 1, 1, L".....", L"", true},
    };
    for (const Case& c : cases) {
        // A new manager for every row, so that no flag of an earlier row is left standing.
        ReplMemManager mem;
        ReplMemData& d = mem.Data();
        d.PushStatus.StartTime = kWinter8;
        // 7530 s after 08:00 is 10:05.30, the end time in the expected push line.
        d.PushStatus.LastTime = kWinter8 + 2 * 3600 + 5 * 60 + 30;
        d.RelayStatus.StartTime = d.RelayStatus.LastTime = kWinter8;
        d.QuitRequested = c.quit;
        d.ControllerEnded = c.ended;
        d.StopPushOrig = c.stopPushOrig;
        d.StopRelay = c.stopRelay;
        const CTandrelDlg::StatusLines lines = CTandrelDlg::ChooseStatusLines(mem, clock);
        EXPECT_EQ(lines.upper, c.upper) << c.what;
        EXPECT_EQ(lines.lower, c.lower) << c.what;
        // Only quit and ended together ask for the end of the dialog. A controller that ended
        // without a quit leaves it open.
        EXPECT_EQ(lines.endDialog, c.end) << c.what;
    }
}

// Heading, answered text and running time are joined without separators, so the blanks in the line
// come from the parts. " Laufzeit: " ends in a blank and the time starts with one, which makes
// two.
TEST(DialogStatusLines, UseTheAnsweredTexts) {
    FakeClock clock;
    ReplMemManager mem;
    Answer(mem, {{TextRunningTime, L" Laufzeit: "},
                 {TextWaiting, L"Warte..."},
                 {TextRestarting, L"Neustart..."},
                 {TextPushFiles, L"Push"},
                 {TextRelayFiles, L"Relay"}});
    mem.Data().PushStatus.StartTime = mem.Data().PushStatus.LastTime = kWinter8;
    mem.Data().RelayStatus.StartTime = kWinter8;
    mem.Data().RelayStatus.LastTime = kWinter8 + 60;
    CTandrelDlg::StatusLines lines = CTandrelDlg::ChooseStatusLines(mem, clock);
    EXPECT_EQ(lines.upper, L"Push Laufzeit:  0:00   (08:00.00  -  08:00.00)");
    EXPECT_EQ(lines.lower, L"Relay Laufzeit:  0:01   (08:00.00  -  08:01.00)");

    // StopPushOrig is enough for the restart notice, although a real restart request sets
    // StopRelay as well.
    mem.Data().StopPushOrig = 1;
    EXPECT_EQ(CTandrelDlg::ChooseStatusLines(mem, clock).upper, L"Neustart...");
    // StopPushOrig is still set here, so this also shows that quit outranks a restart with
    // answered texts.
    mem.Data().QuitRequested = 1;
    EXPECT_EQ(CTandrelDlg::ChooseStatusLines(mem, clock).upper, L"Warte...");
}

namespace {

// The dialog with its window calls recorded instead of made.
class RecordingDlg : public CTandrelDlg {
public:
    using CTandrelDlg::CTandrelDlg;
    using fw::Dialog::Route;

    // The text is held as a copy, because the pointer passed to SetItemText need not outlive the
    // call.
    struct Call {
        int id;
        std::wstring text;
    };
    std::vector<Call> texts;
    std::vector<INT_PTR> ends;
    // The order of everything: "T<id>" for a text, "E<result>" for an end.
    std::vector<std::string> order;

    // Reports success without a window, so the message handling runs on as it would with real
    // controls.
    bool SetItemText(int id, const wchar_t* text) override {
        texts.push_back({id, text});
        order.push_back("T" + std::to_string(id));
        return true;
    }
    // Only records the request. The handler carries on after it, so a test can see what a tick
    // still does once the end has been asked for.
    void EndDialog(INT_PTR result) override {
        ends.push_back(result);
        order.push_back("E" + std::to_string(static_cast<long long>(result)));
    }
    // The default is the dialog's own timer; a test passes another id to show that foreign timers
    // are ignored.
    void Tick(UINT_PTR id = CTandrelDlg::kStatusTimerId) { Route(WM_TIMER, id, 0); }
    // A button message carries the control id in the low word of wParam and the notification code
    // in the high word.
    void Click(int id) { Route(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }
    // Searches from the back, as a control may be set many times. The marker for a control never
    // set differs from an empty text, which is a valid line.
    std::wstring Last(int id) const {
        for (auto it = texts.rbegin(); it != texts.rend(); ++it)
            if (it->id == id) return it->text;
        return L"<none>";
    }
    // Empties all three records together; otherwise the order would no longer match the texts and
    // ends.
    void Clear() {
        texts.clear();
        ends.clear();
        order.clear();
    }
};

// A block as the supervisor and the worker side would fill it, plus the
// dialog instance's own manager attached to it.
class DialogOnBlock : public ::testing::Test {
protected:
    // Builds up the shared state in the order it needs: the supervisor attaches and writes its
    // content, then the dialog's manager attaches to the same name. The two share only the block,
    // so a change in one copy reaches the other through a write and a read.
    void SetUp() override {
        static int counter = 0;
        // The process id keeps parallel test runs apart, and the counter keeps the tests of one
        // run apart.
        name = L"TANDREL_DLG_UNIT_" + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
        ASSERT_TRUE(supervisor.Attach(name.c_str()));
        supervisor.SetPrgPath(L"C:\\DATA\\PRG");
        CopyBounded(supervisor.Data().PushStatus.Files, kFilesUnits, L"p1");
        CopyBounded(supervisor.Data().RelayStatus.Files, kFilesUnits, L"r1");
        supervisor.Data().PushStatus.StartTime = supervisor.Data().PushStatus.LastTime = kWinter8;
        supervisor.Data().RelayStatus.StartTime = supervisor.Data().RelayStatus.LastTime = kWinter8;
        ASSERT_TRUE(supervisor.Write());
        ASSERT_TRUE(instance.Attach(name.c_str()));
        dlg.memManager = &instance;
    }
    // What the supervisor sees in the block now.
    const ReplMemData& Shared() {
        // Refreshes the supervisor's own copy and returns a reference to it. A later call changes
        // what an earlier reference shows, and changes not yet written are lost.
        EXPECT_TRUE(supervisor.Read());
        return supervisor.Data();
    }

    std::wstring name;
    FakeClock clock;
    fakes::FakeSleeper sleeper;
    ReplMemManager supervisor;
    // Declared after the sleeper it is built with. Its waits for the lock are recorded there
    // instead of costing test time.
    ReplMemManager instance{sleeper};
    RecordingDlg dlg{clock};
};

}  // namespace

// Id -1 is the information text, 1001 the upper line for push and 1000 the lower one for relay. No
// captions are set, because no texts have been answered yet.
TEST_F(DialogOnBlock, TickSetsInformationThenUpperThenLowerLine) {
    dlg.Tick();
    EXPECT_EQ(dlg.order, (std::vector<std::string>{"T-1", "T1001", "T1000"}));
    EXPECT_EQ(dlg.Last(-1), L"C:\\DATA\\PRG\nPush Files\np1\n\nRelay Files\nr1");
    EXPECT_EQ(dlg.Last(IDC_STATUS_PUSH),
              L"Push Files running time (Starttime - LastTime):  0:00   (08:00.00  -  08:00.00)");
    EXPECT_EQ(dlg.Last(IDC_STATUS_RELAY),
              L"Relay Files running time (Starttime - LastTime):  0:00   (08:00.00  -  08:00.00)");
    EXPECT_TRUE(dlg.ends.empty());
}

// The dialog remembers in textsApplied which TextsValid it has put on its buttons. A tick that
// finds the same value leaves the captions alone.
TEST_F(DialogOnBlock, CaptionsSwitchOnceWhenTextsBecomeValid) {
    dlg.Tick();
    EXPECT_EQ(dlg.textsApplied, 0);
    EXPECT_EQ(dlg.Last(IDOK), L"<none>");

    Answer(supervisor, {{TextClose, L"Schliessen"}, {TextQuit, L"Beenden"}, {TextRestart, L"Neu starten"}});
    // A value other than 1 shows that the number itself is remembered, not merely that texts were
    // valid.
    supervisor.Data().TextsValid = 7;
    ASSERT_TRUE(supervisor.WriteTexts());
    dlg.Clear();
    dlg.Tick();
    // The captions follow the lines, in the order restart (3), quit (2), close (1).
    EXPECT_EQ(dlg.order, (std::vector<std::string>{"T-1", "T1001", "T1000", "T3", "T2", "T1"}));
    EXPECT_EQ(dlg.Last(IDC_RESTART), L"Neu starten");
    EXPECT_EQ(dlg.Last(IDCANCEL), L"Beenden");
    EXPECT_EQ(dlg.Last(IDOK), L"Schliessen");
    EXPECT_EQ(dlg.textsApplied, 7);

    // Later changes of the answers reach the lines but not the captions.
    supervisor.SetText(TextClose, L"Zu");
    supervisor.SetText(TextPushFiles, L"Geschoben");
    // TextsValid is still 7 here, equal to textsApplied, so the new close text has no effect on
    // its button.
    ASSERT_TRUE(supervisor.WriteTexts());
    dlg.Clear();
    dlg.Tick();
    EXPECT_EQ(dlg.order, (std::vector<std::string>{"T-1", "T1001", "T1000"}));
    EXPECT_EQ(dlg.Last(IDC_STATUS_PUSH).substr(0, 9), L"Geschoben");
}

TEST_F(DialogOnBlock, TicksAndButtonsThatChangeNothing) {
    // A manager that never attached: Read fails.
    ReplMemManager unattached;
    // If the tick went on after its failed read, this flag in the manager's own copy would make it
    // switch the captions, and the record would not be empty.
    unattached.Data().TextsValid = 1;
    struct Case {
        const char* what;
        UINT_PTR timerId;
        ReplMemManager* manager;
        bool lockHeld;  // another party holds the block's lock throughout
    } cases[] = {
        {"another timer id", 4711, &instance, false},
        {"no manager", CTandrelDlg::kStatusTimerId, nullptr, false},
        {"never attached", CTandrelDlg::kStatusTimerId, &unattached, false},
        {"lock not obtained", CTandrelDlg::kStatusTimerId, &instance, true},
    };
    for (const Case& c : cases) {
        dlg.memManager = c.manager;
        if (c.lockHeld) {
            // The supervisor's manager plays the other party that holds the lock.
            ASSERT_TRUE(supervisor.Lock());
        }
        dlg.Clear();
        dlg.Tick(c.timerId);
        // The buttons are left out for the foreign timer id: that row has a working manager, so a
        // press there would rightly change the block.
        if (c.timerId == CTandrelDlg::kStatusTimerId) {
            dlg.Click(IDCANCEL);
            dlg.Click(IDC_RESTART);
        }
        // Given back before Shared reads the block below.
        if (c.lockHeld) supervisor.Unlock();
        EXPECT_TRUE(dlg.order.empty()) << c.what;
        EXPECT_EQ(dlg.textsApplied, 0) << c.what;
        const ReplMemData& d = Shared();
        EXPECT_EQ(d.QuitRequested, 0) << c.what;
        EXPECT_EQ(d.StopRelay, 0) << c.what;
        EXPECT_EQ(d.StopPushOrig, 0) << c.what;
        // A press must not leave a mark even in the copy of a manager that has no block.
        EXPECT_EQ(unattached.Data().QuitRequested, 0) << c.what;
    }
    EXPECT_GT(sleeper.sleeps.size(), 0u) << "the lock case must have waited for the lock";
}

// A press that cannot reach the block is kept by the dialog and delivered by the first tick that
// gets the lock.
TEST_F(DialogOnBlock, ALockLeftHeldNeitherFreezesTheWindowNorLosesAPress) {
    // As the dialog instance sets it up: one attempt per tick, no sleeping.
    instance.SetLockAttempts(1);
    // One expected value serves both stop flags, since quit and restart each set the two together.
    struct Case {
        const char* what;
        std::vector<int> presses;  // buttons pressed while the word is held
        int quit, stop;            // flags the supervisor finds once a tick got the lock
    } cases[] = {
        {"quit", {IDCANCEL}, 1, 1},
        {"restart", {IDC_RESTART}, 0, 1},
        {"quit outranks a later restart", {IDCANCEL, IDC_RESTART}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The row before left its requests in the block, so they are cleared there before the lock
        // is taken.
        supervisor.Data().QuitRequested = supervisor.Data().StopRelay = supervisor.Data().StopPushOrig = 0;
        ASSERT_TRUE(supervisor.Write());
        ASSERT_TRUE(supervisor.Lock());
        dlg.Clear();
        for (int id : c.presses) dlg.Click(id);
        // Two ticks, so that a press has to survive more than one failed attempt.
        dlg.Tick();
        dlg.Tick();
        EXPECT_TRUE(dlg.order.empty()) << "a tick without the lock shows nothing new";
        EXPECT_TRUE(sleeper.sleeps.empty()) << "the window must not wait for the lock";
        supervisor.Unlock();
        // The lock is free but no tick has run since, so the request is not in the block yet.
        EXPECT_EQ(Shared().QuitRequested, 0);

        // This one tick both delivers the kept press and shows its effect in the upper line.
        dlg.Tick();
        const ReplMemData& d = Shared();
        EXPECT_EQ(d.QuitRequested, c.quit);
        EXPECT_EQ(d.StopRelay, c.stop);
        EXPECT_EQ(d.StopPushOrig, c.stop);
        EXPECT_EQ(dlg.Last(IDC_STATUS_PUSH),
                  c.quit ? L"Tandrel is waiting while Workerprograms terminate..." : L"Tandrel will restart Workerprograms ...");
    }
}

// The dialog only posts the request and waits for the supervisor. It closes itself once it sees
// ControllerEnded beside its quit.
TEST_F(DialogOnBlock, QuitAsksAndStaysUntilTheControllerHasEnded) {
    dlg.Click(IDCANCEL);
    EXPECT_TRUE(dlg.ends.empty()) << "Quit does not end the dialog itself";
    {
        // In a block of its own, because the reference shows the supervisor's copy, which the
        // steps below change.
        const ReplMemData& d = Shared();
        EXPECT_EQ(d.QuitRequested, 1);
        EXPECT_EQ(d.StopRelay, 1);
        EXPECT_EQ(d.StopPushOrig, 1);
    }
    dlg.Tick();
    EXPECT_EQ(dlg.Last(IDC_STATUS_PUSH), L"Tandrel is waiting while Workerprograms terminate...");
    EXPECT_EQ(dlg.Last(IDC_STATUS_RELAY), L"");
    EXPECT_TRUE(dlg.ends.empty());

    // The supervisor ends its loop: Read, ControllerEnded = 1, Write.
    supervisor.Read();
    supervisor.Data().ControllerEnded = 1;
    // A whole write puts every field of the copy into the block. The read before it brought in the
    // quit flags, which would otherwise be overwritten with old values.
    ASSERT_TRUE(supervisor.Write());
    dlg.Clear();
    dlg.Tick();
    // The end is asked for and the rest of the tick still runs.
    EXPECT_EQ(dlg.order, (std::vector<std::string>{"T-1", "E255", "T1001", "T1000"}));
    EXPECT_EQ(dlg.Last(IDC_STATUS_PUSH), L".....");
    EXPECT_EQ(dlg.Last(IDC_STATUS_RELAY), L"");
}

// The difference from quit is QuitRequested alone: without it the workers are stopped to be
// started again.
TEST_F(DialogOnBlock, RestartSetsTheStopFlagsOnly) {
    dlg.Click(IDC_RESTART);
    EXPECT_TRUE(dlg.ends.empty());
    {
        const ReplMemData& d = Shared();
        EXPECT_EQ(d.QuitRequested, 0);
        EXPECT_EQ(d.StopRelay, 1);
        EXPECT_EQ(d.StopPushOrig, 1);
    }
    dlg.Tick();
    EXPECT_EQ(dlg.Last(IDC_STATUS_PUSH), L"Tandrel will restart Workerprograms ...");
    // The relay's flag is cleared (by the relay worker, or by the supervisor's
    // start of one), then StopPushOrig when an orig or push worker starts:
    // the running times return.
    ASSERT_TRUE(BlockRequests(supervisor).ClearStopRelay(true));
    // This order is required, as StopPushOrig cannot be cleared while StopRelay stands.
    ASSERT_TRUE(BlockRequests(supervisor).ClearStopPushOrig());
    dlg.Tick();
    EXPECT_EQ(dlg.Last(IDC_STATUS_PUSH).substr(0, 10), L"Push Files");
}

// The dialog ends with IDOK and posts no request, so the supervisor and its workers go on.
TEST_F(DialogOnBlock, CloseEndsOnlyTheDialog) {
    dlg.Click(IDOK);
    EXPECT_EQ(dlg.ends, (std::vector<INT_PTR>{IDOK}));
    const ReplMemData& d = Shared();
    EXPECT_EQ(d.QuitRequested, 0);
    EXPECT_EQ(d.StopRelay, 0);
    EXPECT_EQ(d.StopPushOrig, 0);
}

TEST(DialogRouting, AnswersOfTheMessageTable) {
    FakeClock clock;
    RecordingDlg dlg(clock);
    // A stock icon of the system is shared and must not be destroyed, so the test has nothing to
    // release.
    dlg.icon = ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    ASSERT_NE(dlg.icon, nullptr);
    // A dialog procedure hands the icon back as its return value, hence the cast of the handle.
    EXPECT_EQ(dlg.Route(WM_QUERYDRAGICON, 0, 0), reinterpret_cast<INT_PTR>(dlg.icon));
    // The tick is passed on to the default handling.
    EXPECT_EQ(dlg.Route(WM_TIMER, CTandrelDlg::kStatusTimerId, 0), FALSE);
    // Without a window there is nothing minimised to paint.
    EXPECT_EQ(dlg.Route(WM_PAINT, 0, 0), FALSE);
    // Commands other than the three buttons, and other notifications of them,
    // are not handled.
    EXPECT_EQ(dlg.Route(WM_COMMAND, MAKEWPARAM(IDC_STATUS_PUSH, BN_CLICKED), 0), FALSE);
    // The same button with another code in the high word: the id alone must not trigger a restart.
    EXPECT_EQ(dlg.Route(WM_COMMAND, MAKEWPARAM(IDC_RESTART, BN_SETFOCUS), 0), FALSE);
    EXPECT_EQ(dlg.Route(WM_COMMAND, MAKEWPARAM(IDOK, BN_SETFOCUS), 0), FALSE);
    EXPECT_TRUE(dlg.ends.empty());
    EXPECT_EQ(dlg.Route(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0), TRUE);
    // Exactly one end is recorded, so the two refused commands before it left nothing behind.
    EXPECT_EQ(dlg.ends, (std::vector<INT_PTR>{IDOK}));
}
