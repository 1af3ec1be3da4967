// The forms of Tandrelctl status's output: the text an operator reads, the
// JSON a program reads, whatever the block and the record hold.
#include <gtest/gtest.h>

#include <string>

#include "Control.h"
#include "ControlText.h"
#include "SupervisorState.h"

#include "ctl_test_support.h"

using namespace ctltest;

// The command runs three times here: as text, as JSON with two log lines, and as text again after
// the error log is deleted. The text form is compared whole, so a changed column width, label or
// order of sections fails the test.
TEST_F(Control, StatusTextShowsEverythingAnOperatorAsksFor) {
    Installation inst;
    // A fatal assertion inside a helper returns from that helper alone; this wrapper makes it end
    // the test as well.
    ASSERT_NO_FATAL_FAILURE(inst.Supervisor(kGlobalPrefix));
    // A mutex that exists but that this account may not open still counts.
    os.mutexAnswers[kGlobalPrefix + inst.mutexName] = ERROR_ACCESS_DENIED;
    // The service's own PRGPATH differs from the one on the command line. The command line's
    // decides what is judged, and the service's is shown beside its state.
    os.parameters[L"PRGPATH"] = L"C:\\OTHER";
    os.serviceState = SERVICE_RUNNING;
    os.serviceError = ERROR_SUCCESS;

    const ScratchDir dir(L"ctlws");
    const std::wstring& ws = dir.path;
    std::wstring text = L"\xFEFF";
    for (int n = 1; n <= 7; ++n) text += L"line " + std::to_wstring(n) + L"\r\n";
    const std::wstring errLog = dir.Write(L"Tandrel_20260305.err", Utf16Bytes(text));
    // The 2 is the heartbeat's age in seconds, which comes back as "heartbeat 2 s ago" and as
    // heartbeatAgeSeconds.
    SupervisorState record = Record(inst, 2, kGlobalPrefix);
    record.supervisor.lockGiveUps = 4;
    record.supervisor.lockTakeovers = 1;
    // The running times cover the forms of UP FOR: 3723 s is 01:02:03, 59 s is 00:00:59, and 90061
    // s is one day and 3661 s, so 1d 01:01:01. The literal with \x1b is split because a hex escape
    // would take the digit 1 after it as its own.
    record.workers = {Worker(WorkerKind::Relay, L"", WorkerState::Running, 100, 3723, 1),
                      Worker(WorkerKind::Orig, L"", WorkerState::Running, 104, 59, 2),
                      Ended(Worker(WorkerKind::Push, L"P\x1b" L"1", WorkerState::Running, 108, 90061, 3), 1, 90062),
                      Ended(Worker(WorkerKind::Update, L"", WorkerState::Waiting, 0, 0, 1), 0, 5000)};
    const std::wstring recordPath = dir.Write(L"Tandrel.state", SerializeState(record));
    EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + ws}), ExitOk);
    // The paths are printed in upper case, whatever case the command line used.
    const std::wstring upper = ToUpper(inst.prgPath);
    const std::wstring g = std::wstring(kGlobalPrefix) + inst.mutexName;
    // The times follow from a clock that stands at 2026-03-05 14:07:09: the push worker ended
    // 90062 s earlier, at 13:06:07 the day before, and the update worker 5000 s earlier, at
    // 12:43:49.
    const std::wstring expected =
        L"OK: the supervisor runs; relay status 3 s old, push status 3 s old\n"
        L"PRGPATH      : " + upper + L" (command line)\n"
        L"WSPATH       : " + ws + L" (command line)\n"
        L"Supervisor   : running (mutex " + g + L" exists, access denied)\n"
        L"Block        : " + g + L"_SHAREDMEM\n"
        L"Flags        : Initialized=1 ControllerEnded=0 QuitRequested=0 StopPushOrig=0 StopRelay=0 TextsValid=1\n"
        L"Block PRGPATH: " + upper + L"\n"
        L"Relay status : start 2026-03-05 13:07:09, last 2026-03-05 14:07:06 (3 s ago)\n"
        L"    REL1.xml\n"
        L"    REL2.xml\n"
        L"Push status  : start 2026-03-05 13:07:09, last 2026-03-05 14:07:06 (3 s ago)\n"
        L"    PSH1.xml\n"
        L"Workers      : " + recordPath + L": supervisor process 4242, running, heartbeat 2 s ago, lock give-ups 4, "
        L"taken over 1\n"
        L"    KIND   LOCATION STATE   PID UP FOR      STARTS LAST EXIT\n"
        L"    relay  -        running 100 01:02:03    1      -\n"
        L"    orig   -        running 104 00:00:59    2      -\n"
        L"    push   P\\x1B1   running 108 1d 01:01:01 3      code 1 at 2026-03-04 13:06:07\n"
        L"    update -        waiting -   -           1      code 0 at 2026-03-05 12:43:49\n"
        L"Service      : Velmora Orvanta Professional Replicator Service 2009: RUNNING (for PRGPATH C:\\OTHER)\n"
        L"Error log    : " + errLog + L": 7 lines, the last 5:\n"
        L"    line 3\n    line 4\n    line 5\n    line 6\n    line 7\n";
    EXPECT_EQ(os.out, expected) << Narrow(os.out);

    EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + ws, L"--json", L"--lines", L"2"}), ExitOk);
    const JsonValue v = ParsedOut();
    EXPECT_TRUE(v[L"supervisor"][L"running"].boolean);
    EXPECT_TRUE(v[L"supervisor"][L"global"].boolean);
    // The error is reported although running is true: access denied proves that the mutex exists.
    EXPECT_EQ(v[L"supervisor"][L"error"].number, ERROR_ACCESS_DENIED);
    EXPECT_EQ(v[L"block"][L"name"].text, g + L"_SHAREDMEM");
    EXPECT_EQ(v[L"block"][L"flags"][L"Initialized"].number, 1);
    EXPECT_EQ(v[L"relay"][L"ageSeconds"].number, 3);
    EXPECT_EQ(v[L"relay"][L"last"].text, L"2026-03-05 14:07:06");
    // A JSON number is held as a double here, which is exact for a time in seconds of this size.
    EXPECT_EQ(v[L"relay"][L"lastTime"].number, static_cast<double>(kNow - 3));
    // JSON keeps the CR LF between the file names as the block holds it, where the text form puts
    // each name on its own indented line.
    EXPECT_EQ(v[L"relay"][L"files"].text, L"REL1.xml\r\nREL2.xml");
    EXPECT_EQ(v[L"service"][L"state"].text, L"RUNNING");
    EXPECT_EQ(v[L"errorLog"][L"lineCount"].number, 7);
    // This must be fatal, since the next line indexes the second item.
    ASSERT_EQ(v[L"errorLog"][L"lastLines"].items.size(), 2u);
    EXPECT_EQ(v[L"errorLog"][L"lastLines"].items[1].text, L"line 7");
    EXPECT_EQ(v[L"record"][L"heartbeatAgeSeconds"].number, 2);
    EXPECT_EQ(v[L"record"][L"pid"].number, 4242);
    ASSERT_EQ(v[L"workers"].items.size(), 4u);
    // The workers keep the record's order, so index 2 is the push worker and index 3 the update
    // worker.
    const JsonValue& push = v[L"workers"].items[2];
    EXPECT_EQ(push[L"kind"].text, L"push");
    // The raw control character comes back here, while the text form shows it as \x1B.
    EXPECT_EQ(push[L"location"].text, L"P\x1b" L"1");
    EXPECT_EQ(push[L"state"].text, L"running");
    EXPECT_EQ(push[L"pid"].number, 108);
    EXPECT_EQ(push[L"upSeconds"].number, 90061);
    EXPECT_EQ(push[L"starts"].number, 3);
    EXPECT_EQ(push[L"lastExitCode"].number, 1);
    EXPECT_EQ(push[L"lastExitTime"].number, static_cast<double>(kNow - 90062));
    const JsonValue& update = v[L"workers"].items[3];
    // A waiting worker has no process, yet its key stays present with the value null, so a reader
    // can rely on the same keys for it.
    EXPECT_TRUE(update.Has(L"pid"));
    EXPECT_EQ(update[L"pid"].kind, JsonValue::Null) << Narrow(os.out);
    EXPECT_EQ(update[L"upSeconds"].kind, JsonValue::Null);
    EXPECT_EQ(update[L"lastExitCode"].number, 0);

    ::DeleteFileW(errLog.c_str());
    // A day without an error log is no problem: the exit code stays ExitOk.
    EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + ws}), ExitOk);
    EXPECT_NE(os.out.find(L"Error log    : " + errLog + L": none today\n"), std::wstring::npos) << Narrow(os.out);
}

// The text goes through JsonString and back alone first, then through the block and the whole
// command, and at last through the text form, which must escape what JSON carries.
TEST_F(Control, JsonCarriesAnyTextOfTheBlockUnchanged) {
    // Every control character, quotes, backslashes, a pair outside the BMP,
    // and halves of pairs that cannot be UTF-8 at all.
    std::wstring hostile;
    // The loop starts at 1 because a zero would end the text when it is copied into the block as a
    // C string.
    for (wchar_t c = 1; c < 0x20; ++c) hostile += c;
    // The spaces matter: a hex escape takes all hex digits that follow, so \x7F would swallow the
    // e of "end" without one.
    hostile += L"\"\\/ \u00e4\u20ac\U0001F600 \xD800x\xDC00 \x7F end\xDBFF";
    for (const std::wstring& text : {hostile, std::wstring(L""), std::wstring(L"plain")}) {
        std::string utf8;
        // A half of a pair that was dropped or replaced on the way to UTF-8 would show in the
        // comparison below.
        ASSERT_TRUE(ToUtf8(JsonString(text), utf8));
        JsonValue v;
        ASSERT_TRUE(JsonReader::Parse(utf8, v)) << utf8;
        EXPECT_EQ(v.text, text);
    }

    Installation inst;
    ASSERT_NO_FATAL_FAILURE(inst.Supervisor());
    inst.Change([&](ReplMemData& d) {
        CopyBounded(d.RelayStatus.Files, kFilesUnits, hostile.c_str());
        // A text that fills its field to the last unit, without a terminator.
        for (int k = 0; k < kFilesUnits; ++k) d.PushStatus.Files[k] = L'p';
    });
    EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"--json"}), ExitOk);
    const JsonValue v = ParsedOut();
    EXPECT_EQ(v[L"relay"][L"files"].text, hostile);
    // The reader gives one unit less than the field holds, so the last p is cut and nothing past
    // the field is read.
    EXPECT_EQ(v[L"push"][L"files"].text, std::wstring(kFilesUnits - 1, L'p'));

    // The text form shows control characters as \xHH: none reaches the console.
    EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath}), ExitOk);
    for (wchar_t c : os.out) EXPECT_TRUE(c >= 0x20 || c == L'\n' || c == L'\t') << static_cast<int>(c);
    // The four spaces are the indent of a file name, and \x01 and \x02 are the first two
    // characters of the hostile text.
    EXPECT_NE(os.out.find(L"    \\x01\\x02"), std::wstring::npos);
}

// The result is held between -INT64_MAX and INT64_MAX. From 0 back to INT64_MIN is 2^63 seconds,
// one more than fits, so the age is INT64_MAX.
TEST(ControlTime, AgesNeverOverflow) {
    // INT64_MIN is written as -big - 1 in the table. An age never takes that value, even where it
    // is the exact difference, as for now = INT64_MIN and then = 0, so an age can be negated
    // without overflow.
    const int64_t big = INT64_MAX;
    const struct {
        int64_t now, then, age;
    } cases[] = {
        {100, 40, 60}, {40, 100, -60}, {0, -big - 1, big}, {-big - 1, 0, -big}, {big, -big - 1, big},
        {-big - 1, big, -big}, {big, big, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(AgeSeconds(c.now, c.then), c.age) << c.now << " - " << c.then;
}
