// Removal of old log files: the keep-days setting, the 12-hour interval and
// the inclusive cut-off at UTC midnight minus the days.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FakeClock.h"
#include "FakeControllerOs.h"
#include "LogCapture.h"
#include "ControllerLog.h"
#include "ReplMemManager.h"

namespace {

class Retention : public ::testing::Test {
protected:
    void SetUp() override {
        clock.Set(fakes::UtcSeconds(2026, 12, 16, 10, 30));
        os.cwd = L"C:\\WORK";
        block.Data().TextsValid = 1;
    }
    void Days(const wchar_t* text) { block.SetText(TextKeepLogFileDays, text); }
    // One look of the loop, with the block's answer and request words.
    void Sweep() { retention->RemoveOldLogFiles(block.TextOf(TextKeepLogFileDays), block.Data().StopRelay != 0); }
    // A part that has not swept yet.
    void Fresh() { retention = std::make_unique<LogRetention>(clock, os, log); }
    void AddFile(const wchar_t* name, int64_t lastWrite) { os.files[std::wstring(L"C:\\WORK\\") + name] = lastWrite; }
    int64_t Midnight() const { return fakes::UtcSeconds(2026, 12, 16); }

    fakes::LogCapture logs{L"retention"};  // the sweep's own log lines go here
    fakes::FakeClock clock;
    fakes::FakeSleeper sleeper{&clock};
    fakes::FakeControllerOs os;
    ControllerLog log{clock};
    ReplMemManager block{sleeper};  // the supervisor's local copy
    std::unique_ptr<LogRetention> retention = std::make_unique<LogRetention>(clock, os, log);
};

}  // namespace

TEST_F(Retention, CutOffIsInclusiveAtUtcMidnightMinusDays) {
    Days(L"14");
    const int64_t cutOff = Midnight() - 14 * 86400;
    AddFile(L"Tandrel_20261202.trace", cutOff);
    AddFile(L"Tandrel_20261202.err", cutOff + 1);
    AddFile(L"Tandrel_old.trace", cutOff - 5000);
    AddFile(L"Tandrel_20261101.ERR", cutOff - 1);  // patterns match in any case
    AddFile(L"Other_20261101.err", cutOff - 1);
    Sweep();
    EXPECT_EQ(os.files.count(L"C:\\WORK\\Tandrel_20261202.trace"), 0u);
    EXPECT_EQ(os.files.count(L"C:\\WORK\\Tandrel_20261202.err"), 1u);
    EXPECT_EQ(os.files.count(L"C:\\WORK\\Tandrel_old.trace"), 0u);
    EXPECT_EQ(os.files.count(L"C:\\WORK\\Tandrel_20261101.ERR"), 0u);
    EXPECT_EQ(os.files.count(L"C:\\WORK\\Other_20261101.err"), 1u);
    // .trace files are swept before .err files
    ASSERT_EQ(os.removed.size(), 3u);
    EXPECT_EQ(os.removed.back(), L"C:\\WORK\\Tandrel_20261101.ERR");
    EXPECT_EQ(retention->NextSweepMs(), clock.MonotonicMs() + 43200000);
}

TEST_F(Retention, KeepDaysAreClampedOrStopTheSweep) {
    struct Case {
        const wchar_t* text;
        int keptDays;  // -1: no sweep at all
    } cases[] = {
        {L"0", 2},   {L"1", 2},      {L"abc", 2},  {L"5000", 1000}, {L" 7x", 7},
        {L"-3", -1}, {L"", -1},      {L"  \t", -1}, {L"$(REPL_KeepLogFileDays:-14)", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "keep-days text: \"" << std::string(c.text, c.text + wcslen(c.text)) << "\"");
        os.files.clear();
        Fresh();
        Days(c.text);
        const int days = c.keptDays < 0 ? 2 : c.keptDays;
        AddFile(L"Tandrel_a.err", Midnight() - days * 86400);      // at the cut-off: goes
        AddFile(L"Tandrel_b.err", Midnight() - days * 86400 + 1);  // a second later: stays
        Sweep();
        if (c.keptDays < 0) {
            EXPECT_EQ(os.files.size(), 2u);
            EXPECT_EQ(retention->NextSweepMs(), 0u);
        } else {
            EXPECT_EQ(os.files.count(L"C:\\WORK\\Tandrel_a.err"), 0u);
            EXPECT_EQ(os.files.count(L"C:\\WORK\\Tandrel_b.err"), 1u);
        }
    }
}

TEST_F(Retention, NeverTwiceWithinTwelveHours) {
    Days(L"2");
    Sweep();
    AddFile(L"Tandrel_x.trace", 0);
    clock.Advance(43199);
    Days(L"3");  // a changed setting does not make a sweep due
    Sweep();
    EXPECT_EQ(os.files.size(), 1u);
    clock.Advance(1);
    Sweep();
    EXPECT_TRUE(os.files.empty());
}

TEST_F(Retention, NothingWhileTheRelayIsStopped) {
    Days(L"2");
    AddFile(L"Tandrel_x.trace", 0);
    block.Data().StopRelay = 1;
    Sweep();
    EXPECT_EQ(os.files.size(), 1u);
    EXPECT_EQ(retention->NextSweepMs(), 0u);
}

TEST_F(Retention, UndeletableFileIsReportedAndTheSweepGoesOn) {
    Days(L"2");
    AddFile(L"Tandrel_a.trace", 0);
    AddFile(L"Tandrel_b.trace", 0);
    os.undeletable.insert(L"C:\\WORK\\Tandrel_a.trace");
    Sweep();
    EXPECT_EQ(os.files.size(), 1u);
    // the error line names the file
    const std::wstring content = logs.TakeErrors();
    EXPECT_NE(content.find(L"(Error  )Tandrel, could not remove old log-file: C:\\WORK\\Tandrel_a.trace\r\n"),
              std::wstring::npos);
}

// The calendar set back or forth: the next sweep still comes twelve hours of
// passing time after the last, and today's logs stay whatever the calendar
// says (a file's age is still the calendar's).
TEST_F(Retention, SweepsFollowTimePassingAndNeverTakeTodaysLogs) {
    struct Case {
        const char* tag;
        int64_t jump;
        bool oldOneGoes;  // a file written 30 days before the jump
    };
    const Case cases[] = {
        {"back a day", -86400, true},
        {"forward a year", 365 * 86400LL, true},
        {"back a year", -365 * 86400LL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        clock.Set(fakes::UtcSeconds(2026, 12, 16, 10, 30));
        os.files.clear();
        ControllerLog freshLog{clock};
        LogRetention fresh{clock, os, freshLog};
        const auto sweep = [&] { fresh.RemoveOldLogFiles(block.TextOf(TextKeepLogFileDays), block.Data().StopRelay != 0); };
        Days(L"14");
        sweep();  // the first sweep: the next is due in 12 h
        // Today's error log, written by this supervisor, and an old one.
        freshLog.WriteErrorLog(LogInfo, L"a line of today");
        AddFile(L"Tandrel_20261216.err", clock.Now());
        AddFile(L"Tandrel_20261116.err", clock.Now() - 30 * 86400);

        clock.Set(clock.Now() + c.jump);
        sweep();
        EXPECT_EQ(os.files.size(), 2u) << "a sweep came before twelve hours had passed";
        clock.Advance(43200);
        sweep();
        EXPECT_EQ(os.files.count(L"C:\\WORK\\Tandrel_20261216.err"), 1u) << "today's log was removed";
        EXPECT_EQ(os.files.count(L"C:\\WORK\\Tandrel_20261116.err"), c.oldOneGoes ? 0u : 1u);
        logs.TakeErrors();
    }
}
