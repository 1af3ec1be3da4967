// The update time frame: reading the setting (with its fallback frames),
// placing the frame around now in a zone with daylight saving, and starting
// the update worker once per frame. Local time is the fake clock's Central
// European zone; 2026-05-04 is a Monday in summer time (UTC+2).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeClock.h"
#include "FakeControllerOs.h"
#include "LogCapture.h"
#include "UpdateScheduler.h"

namespace {

using fakes::UtcSeconds;

struct Scheduler {
    Scheduler() {
        log.SetTraceLevel(3);
        launcher.Configure(L"C:\\PRG\\BIN\\Korvex.exe", L"", L"C:\\WORK");
        block.Data().TextsValid = 1;
    }
    // The worker program's answer in slot 8, as the loop's last Read brought it.
    void Setting(const wchar_t* text) { block.SetText(TextUpdateFileData, text); }
    // Time passes to a later local time (a delay runs out on the way); an
    // earlier one is a clock set back.
    BOOL At(int y, int mon, int d, int h, int mi, int s = 0) {
        const int64_t before = clock.Now();
        clock.SetLocal(y, mon, d, h, mi, s);
        const int64_t after = clock.Now();
        if (after > before && before != 0) {
            clock.Set(before);
            clock.Advance(after - before);
        }
        return Look();
    }
    // One look of the loop, with the block's answer and request words.
    BOOL Look() { return scheduler.ScheduleUpdate(block.TextOf(TextUpdateFileData), block.Data().StopRelay != 0); }
    BOOL On4May(int h, int mi, int s = 0) { return At(2026, 5, 4, h, mi, s); }
    BOOL On5May(int h, int mi, int s = 0) { return At(2026, 5, 5, h, mi, s); }

    fakes::LogCapture logs{L"scheduler"};
    fakes::FakeClock clock;
    fakes::FakeSleeper sleeper{&clock};
    fakes::FakeControllerOs os;
    ControllerLog log{clock};
    ReplMemManager block{sleeper};  // the supervisor's local copy
    StateRecorder recorder{clock, os, log, block};
    WorkerLauncher launcher{os, log};
    UpdateScheduler scheduler{clock, os, log, recorder, launcher};
};

bool Has(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

size_t Count(const std::wstring& text, const std::wstring& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(UpdateScheduler, FrameOfEachSetting) {
    struct Case {
        const wchar_t* setting;
        int hour;  // local time of the first call on 4 May
        int minute;
        int64_t begin;  // UTC
        int64_t end;
    };
    const Case cases[] = {
        // Over midnight: computed at 01:00 it began yesterday evening; at
        // 03:00 it begins this evening.
        {L"22:00 02:00", 1, 0, UtcSeconds(2026, 5, 3, 20), UtcSeconds(2026, 5, 4, 0)},
        {L"22:00 02:00", 3, 0, UtcSeconds(2026, 5, 4, 20), UtcSeconds(2026, 5, 5, 0)},
        // Same day, already over: tomorrow.
        {L"22:00 23:00", 23, 30, UtcSeconds(2026, 5, 5, 20), UtcSeconds(2026, 5, 5, 21)},
        {L"22:00 23:00", 21, 0, UtcSeconds(2026, 5, 4, 20), UtcSeconds(2026, 5, 4, 21)},
        {L"22:00 22:00", 21, 0, UtcSeconds(2026, 5, 4, 20), UtcSeconds(2026, 5, 4, 20)},
        // Hours of 24 or more and minutes of 60 or more are no time of a day.
        {L"10:75 23:00", 12, 0, UtcSeconds(2026, 5, 4, 22, 15), UtcSeconds(2026, 5, 4, 22, 20)},
        {L"24:00 01:00", 12, 0, UtcSeconds(2026, 5, 4, 22, 15), UtcSeconds(2026, 5, 4, 22, 20)},
        {L"22:00 24:00", 12, 0, UtcSeconds(2026, 5, 4, 22), UtcSeconds(2026, 5, 4, 22, 5)},
        {L"22:00 23:60", 12, 0, UtcSeconds(2026, 5, 4, 22), UtcSeconds(2026, 5, 4, 22, 5)},
        {L"23:59 0:00", 12, 0, UtcSeconds(2026, 5, 4, 21, 59), UtcSeconds(2026, 5, 4, 22)},
        {L"  8:30\t9:45  ", 9, 0, UtcSeconds(2026, 5, 4, 6, 30), UtcSeconds(2026, 5, 4, 7, 45)},
        // End unreadable as the first setting: 00:00 to 00:05.
        {L"22:00", 12, 0, UtcSeconds(2026, 5, 4, 22), UtcSeconds(2026, 5, 4, 22, 5)},
        {L"22.00 23.00", 12, 0, UtcSeconds(2026, 5, 4, 22), UtcSeconds(2026, 5, 4, 22, 5)},
        {L"22-23", 12, 0, UtcSeconds(2026, 5, 4, 22), UtcSeconds(2026, 5, 4, 22, 5)},
        {L"22:00 -1:00", 12, 0, UtcSeconds(2026, 5, 4, 22), UtcSeconds(2026, 5, 4, 22, 5)},
        {L"22:00 23", 12, 0, UtcSeconds(2026, 5, 4, 22), UtcSeconds(2026, 5, 4, 22, 5)},
        // Begin unreadable: 00:15 to 00:20.
        {L"-1:00 02:00", 12, 0, UtcSeconds(2026, 5, 4, 22, 15), UtcSeconds(2026, 5, 4, 22, 20)},
        {L"-1:90 02:00", 12, 0, UtcSeconds(2026, 5, 4, 22, 15), UtcSeconds(2026, 5, 4, 22, 20)},
        {L"0:-5 02:00", 12, 0, UtcSeconds(2026, 5, 4, 22, 15), UtcSeconds(2026, 5, 4, 22, 20)},
        // Hours beyond what a second count of a day can hold.
        {L"99999999:00 01:00", 12, 0, UtcSeconds(2026, 5, 4, 22, 15), UtcSeconds(2026, 5, 4, 22, 20)},
        {L"30:00 01:00", 12, 0, UtcSeconds(2026, 5, 4, 22, 15), UtcSeconds(2026, 5, 4, 22, 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.setting)));
        Scheduler s;
        s.Setting(c.setting);
        EXPECT_FALSE(s.On4May(c.hour, c.minute));  // the first sight only computes
        EXPECT_EQ(s.scheduler.FrameBegin(), c.begin);
        EXPECT_EQ(s.scheduler.FrameEnd(), c.end);
        EXPECT_TRUE(s.os.processes.empty());
        EXPECT_TRUE(Has(s.logs.TakeTrace(), L"UpdateAttribut has changed!\r\n"));
        const std::wstring errors = s.logs.TakeErrors();
        EXPECT_FALSE(Has(errors, L"ReplUpdate TimeFrame calc invalid")) << errors;
    }
}

TEST(UpdateScheduler, InvalidFrameIsLoggedOncePerSetting) {
    // Settings are read as times of a day now, so no setting yields a frame
    // whose begin lies after its end; a frame in seconds held from elsewhere
    // still can. The fallback lies in the past, so every pass computes again.
    Scheduler s;
    s.Setting(L"21:00 23:00");
    s.On4May(12, 0);
    s.logs.TakeErrors();
    s.scheduler.SetFrameSeconds(30 * 3600, 3600);
    s.On4May(23, 30);  // past the frame: computed again
    EXPECT_TRUE(Has(s.logs.TakeErrors(), L"(Error  )ReplUpdate TimeFrame calc invalid: Tue May 05 06:00:00 2026 - "
                                         L"Tue May 05 01:00:00 2026 \r\n"));
    const std::wstring trace = s.logs.TakeTrace();
    EXPECT_TRUE(Has(trace, L"ReplUpdate next TimeFrame: Mon May 04 00:15:00 2026 - Mon May 04 00:20:00 2026 \r\n"))
        << trace;
    for (int minute = 31; minute < 40; ++minute) s.On4May(23, minute);
    EXPECT_FALSE(Has(s.logs.TakeErrors(), L"calc invalid")) << "once per setting, not on every pass";
    EXPECT_GE(Count(s.logs.TakeTrace(), L"ReplUpdate next TimeFrame"), 9u);

    // A changed setting may be reported again.
    s.Setting(L"21:00 23:01");
    s.On4May(23, 40);
    s.scheduler.SetFrameSeconds(30 * 3600, 3600);
    s.On5May(23, 41);
    EXPECT_EQ(Count(s.logs.TakeErrors(), L"calc invalid"), 1u);
}

TEST(UpdateScheduler, UnreadableEndKeepsTheLastBeginReadWhole) {
    struct Step {
        const wchar_t* setting;
        int32_t beginSecs;
        int32_t endSecs;
    };
    const Step steps[] = {
        {L"22:00", 0, 300},                // nothing read whole yet
        {L"21:00 23:00", 75600, 82800},    //
        {L"21:00", 75600, 75900},          // 21:00 to 21:05
        {L"1:00 x", 75600, 75900},         // the begin read here is not kept
        {L"-1:00 02:00", 900, 1200},       // begin failure
        {L"5:00", 900, 1200},              // end failure after it: 00:15 to 00:20
    };
    Scheduler s;
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(step.setting)));
        s.Setting(step.setting);
        s.On4May(12, 0);
        EXPECT_EQ(s.scheduler.FrameBeginSecs(), step.beginSecs);
        EXPECT_EQ(s.scheduler.FrameEndSecs(), step.endSecs);
    }
}

TEST(UpdateScheduler, OneStartPerFrameAndNoSecondWorkerWhileOneRuns) {
    Scheduler s;
    s.Setting(L"22:00 23:00");
    s.On4May(21, 0);
    std::wstring trace = s.logs.TakeTrace();
    EXPECT_TRUE(Has(trace, L"ReplUpdate now: Mon May 04 21:00:00 2026   now0: Mon May 04 00:00:00 2026 \r\n"))
        << trace;
    EXPECT_TRUE(Has(trace, L"ReplUpdate next TimeFrame: Mon May 04 22:00:00 2026 - Mon May 04 23:00:00 2026 \r\n"))
        << trace;

    EXPECT_FALSE(s.On4May(21, 59, 59));
    EXPECT_TRUE(Has(s.logs.TakeTrace(), L"Next TimeFrameBegin = Mon May 04 22:00:00 2026\r\n"));
    EXPECT_TRUE(s.os.processes.empty());

    // The first second of the frame.
    EXPECT_TRUE(s.On4May(22, 0, 0));
    ASSERT_EQ(s.os.processes.size(), 1u);
    EXPECT_EQ(s.os.processes[0].cwd, L"C:\\WORK\\update");
    EXPECT_TRUE(Has(s.os.processes[0].commandLine, L"\" -repl=update "));
    EXPECT_TRUE(Has(s.logs.TakeTrace(), L"ReplUpdate start succeeded\r\n"));
    EXPECT_EQ(s.scheduler.NextStart(), UtcSeconds(2026, 5, 4, 21, 0, 1));

    // Later in the same frame, and up to its last second: no second start.
    for (int minute : {30, 59}) {
        EXPECT_FALSE(s.On4May(22, minute, 59));
        EXPECT_TRUE(Has(s.logs.TakeTrace(), L"Next StartUpdateTime = Mon May 04 23:00:01 2026\r\n"));
    }
    EXPECT_FALSE(s.On4May(23, 0, 0));
    EXPECT_EQ(s.os.processes.size(), 1u);

    // Past the frame: tomorrow's frame.
    EXPECT_FALSE(s.On4May(23, 0, 1));
    EXPECT_EQ(s.scheduler.FrameBegin(), UtcSeconds(2026, 5, 5, 20));
    EXPECT_EQ(s.scheduler.FrameEnd(), UtcSeconds(2026, 5, 5, 21));

    // The worker of yesterday still runs when the frame begins.
    const HANDLE first = s.scheduler.UpdateProcess();
    for (int minute : {0, 10}) {
        EXPECT_FALSE(s.On5May(22, minute));
        EXPECT_TRUE(Has(s.logs.TakeTrace(), L"still running: KORVEX.exe -repl=update ...\r\n"));
        EXPECT_EQ(s.os.waitTimeouts.back(), 100u);
    }
    EXPECT_EQ(s.os.processes.size(), 1u);
    EXPECT_EQ(s.os.open.count(first), 1u);

    // Once it has ended: the handle is let go in one pass, the next pass starts.
    s.os.EndProcess(0);
    EXPECT_FALSE(s.On5May(22, 20));
    EXPECT_EQ(s.os.open.count(first), 0u);
    EXPECT_EQ(s.scheduler.UpdateProcess(), nullptr);
    EXPECT_EQ(s.os.processes.size(), 1u);
    EXPECT_TRUE(s.On5May(22, 21));
    EXPECT_EQ(s.os.processes.size(), 2u);
    EXPECT_EQ(s.scheduler.NextStart(), UtcSeconds(2026, 5, 5, 21, 0, 1));
}

TEST(UpdateScheduler, ZeroLengthFrameStartsOnlyInItsOwnSecond) {
    for (const int second : {0, 1}) {
        SCOPED_TRACE(second);
        Scheduler s;
        s.Setting(L"22:00 22:00");
        s.On4May(21, 0);
        EXPECT_EQ(s.On4May(22, 0, second), second == 0 ? TRUE : FALSE);
        EXPECT_EQ(s.os.processes.size(), second == 0 ? 1u : 0u);
        if (second == 1) {
            EXPECT_EQ(s.scheduler.FrameBegin(), UtcSeconds(2026, 5, 5, 20));
        }
    }
}

TEST(UpdateScheduler, FailedStartOrWaitIsTriedAgainInTheFrame) {
    Scheduler s;
    s.Setting(L"22:00 23:00");
    s.On4May(21, 0);
    s.os.failCreate = true;
    s.os.createError = ERROR_FILE_NOT_FOUND;
    EXPECT_FALSE(s.On4May(22, 5));
    EXPECT_EQ(s.scheduler.UpdateProcess(), nullptr);
    EXPECT_EQ(s.scheduler.NextStart(), 0);
    EXPECT_TRUE(Has(s.logs.TakeErrors(), L"Create \"C:\\PRG\\BIN\\Korvex.exe\" failed, last error: 2\r\n"));

    s.os.failCreate = false;
    EXPECT_TRUE(s.On4May(22, 6));
    ASSERT_EQ(s.os.processes.size(), 1u);

    // A handle that cannot be waited on is let go; the next frame starts anew.
    s.On4May(23, 1);
    s.os.scriptedWaits.push_back(WAIT_FAILED);
    const HANDLE first = s.scheduler.UpdateProcess();
    EXPECT_FALSE(s.On5May(22, 0));
    EXPECT_EQ(s.scheduler.UpdateProcess(), nullptr);
    EXPECT_EQ(s.os.open.count(first), 0u);
    EXPECT_TRUE(s.On5May(22, 1));
    EXPECT_EQ(s.os.processes.size(), 2u);
}

TEST(UpdateScheduler, ChangedSettingOnlyComputes) {
    Scheduler s;
    // Inside the frame all along: each change only computes the frame.
    s.Setting(L"22:00 23:00x");
    EXPECT_FALSE(s.On4May(22, 10));
    s.Setting(L" 22:00 23:00x");  // a blank more is a change
    EXPECT_FALSE(s.On4May(22, 11));
    s.Setting(L" 22:00 23:00x ");
    EXPECT_FALSE(s.On4May(22, 12));
    EXPECT_EQ(Count(s.logs.TakeTrace(), L"UpdateAttribut has changed!\r\n"), 3u);
    EXPECT_TRUE(s.os.processes.empty());
    s.Setting(L" 22:00 23:00X ");  // only the letter case differs: no change
    EXPECT_TRUE(s.On4May(22, 13));
    EXPECT_EQ(s.os.processes.size(), 1u);
    EXPECT_EQ(s.scheduler.Setting(), L" 22:00 23:00x ");
}

TEST(UpdateScheduler, NothingHappensWithoutASettingOrWhileTheRelayIsToStop) {
    struct Case {
        const char* name;
        int32_t textsValid;
        const wchar_t* setting;
        int32_t stopRelay;
        bool emptyLine;
    };
    const Case cases[] = {
        {"not answered yet", 0, L"22:00 23:00", 0, true},
        {"empty answer", 1, L"", 0, true},
        {"blank answer", 1, L" \t ", 0, true},
        {"relay stop requested", 1, L"22:00 23:00", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scheduler s;
        s.block.Data().TextsValid = c.textsValid;
        s.block.Data().StopRelay = c.stopRelay;
        s.Setting(c.setting);
        for (int minute : {0, 10, 20}) EXPECT_FALSE(s.On4May(22, minute));
        EXPECT_TRUE(s.os.processes.empty());
        EXPECT_EQ(s.scheduler.Setting(), L"");
        const std::wstring trace = s.logs.TakeTrace();
        EXPECT_EQ(Count(trace, L"UpdateAttribut is empty!\r\n"), c.emptyLine ? 3u : 0u) << trace;
    }
}

TEST(UpdateScheduler, FrameOnDaylightSavingChangeDaysIsTheDaysWallClockTime) {
    // A frame is the local wall-clock time of its date, whenever it is
    // computed: before or after the switch of that day, the same.
    struct Case {
        int mon, day, hour;  // local time of computing, 2026
        int64_t begin;       // UTC
        int64_t end;
        const wchar_t* traceLine;
    };
    const Case cases[] = {
        // 29 March: summer time from 02:00 on; 22:00 is summer time.
        {3, 29, 1, UtcSeconds(2026, 3, 29, 20), UtcSeconds(2026, 3, 29, 21),
         L"ReplUpdate next TimeFrame: Sun Mar 29 22:00:00 2026 - Sun Mar 29 23:00:00 2026 \r\n"},
        {3, 29, 12, UtcSeconds(2026, 3, 29, 20), UtcSeconds(2026, 3, 29, 21),
         L"ReplUpdate next TimeFrame: Sun Mar 29 22:00:00 2026 - Sun Mar 29 23:00:00 2026 \r\n"},
        // 25 October: winter time from 03:00 on; 22:00 is winter time.
        {10, 25, 1, UtcSeconds(2026, 10, 25, 21), UtcSeconds(2026, 10, 25, 22),
         L"ReplUpdate next TimeFrame: Sun Oct 25 22:00:00 2026 - Sun Oct 25 23:00:00 2026 \r\n"},
        {10, 25, 12, UtcSeconds(2026, 10, 25, 21), UtcSeconds(2026, 10, 25, 22),
         L"ReplUpdate next TimeFrame: Sun Oct 25 22:00:00 2026 - Sun Oct 25 23:00:00 2026 \r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mon << "/" << c.day << " " << c.hour << ":00");
        Scheduler s;
        s.Setting(L"22:00 23:00");
        s.At(2026, c.mon, c.day, c.hour, 0);
        EXPECT_EQ(s.scheduler.FrameBegin(), c.begin);
        EXPECT_EQ(s.scheduler.FrameEnd(), c.end);
        const std::wstring trace = s.logs.TakeTrace();
        EXPECT_TRUE(Has(trace, c.traceLine)) << trace;
    }
}

// Passes every five minutes through the four days around each switch of the
// clock, the update ending within a pass: every daily frame gets exactly one
// start, none is repeated on the day that has an hour twice and none skipped
// on the day that has one hour less.
TEST(UpdateScheduler, OneStartPerDailyFrameAcrossBothSwitchesOfTheClock) {
    const wchar_t* const settings[] = {L"22:00 23:00", L"01:30 02:30", L"02:15 02:45", L"02:30 03:00",
                                       L"02:00 03:00", L"00:00 00:05", L"23:30 00:30", L"22:00 02:00"};
    struct Switch {
        const char* tag;
        int mon;
        int firstDay;  // four days from its local midnight; the switch is on the third
    };
    const Switch switches[] = {{"spring", 3, 27}, {"autumn", 10, 23}};
    for (const Switch& sw : switches) {
        for (const wchar_t* setting : settings) {
            SCOPED_TRACE(testing::Message() << sw.tag << " " << testing::PrintToString(std::wstring(setting)));
            Scheduler s;
            s.Setting(setting);
            s.clock.SetLocal(2026, sw.mon, sw.firstDay, 0, 0);
            const int64_t from = s.clock.Now();
            s.clock.SetLocal(2026, sw.mon, sw.firstDay + 4, 0, 0);
            const int64_t to = s.clock.Now();
            std::vector<int64_t> starts;
            for (int64_t t = from; t < to; t += 300) {
                s.clock.Set(t);
                s.Look();
                if (s.os.processes.size() > starts.size()) {
                    starts.push_back(t);
                    s.os.EndProcess(s.os.processes.size() - 1);
                }
            }
            // Same-day frames: one a day. Frames over midnight: also the one
            // that began the evening before the first day.
            const bool overMidnight = std::wstring(setting) == L"23:30 00:30" || std::wstring(setting) == L"22:00 02:00";
            EXPECT_EQ(starts.size(), overMidnight ? 5u : 4u);
            for (size_t i = 1; i < starts.size(); ++i) {
                EXPECT_GE(starts[i] - starts[i - 1], 20 * 3600) << "twice in one frame, start " << i;
                EXPECT_LE(starts[i] - starts[i - 1], 28 * 3600) << "a day without a start, start " << i;
            }
        }
    }
}
