// A clock and a sleeper for tests: time stands still unless a test or a
// sleep moves it. Local time is a fixed zone, by default Central European
// time with the European daylight-saving rule (last Sunday of March to last
// Sunday of October, changing at 01:00 UTC).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Clock.h"

namespace fakes {

// Days since 1970-01-01 of a civil date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);
// Seconds since 1970 of a UTC calendar time.
int64_t UtcSeconds(int y, int mon, int d, int h = 0, int mi = 0, int s = 0);

class FakeClock : public IClock {
public:
    explicit FakeClock(int64_t now = 0, int standardOffsetSeconds = 3600, bool europeanDst = true)
        : now_(now), offset_(standardOffsetSeconds), dst_(europeanDst) {}

    int64_t Now() override { return now_; }
    uint64_t MonotonicMs() override { return monoMs_; }
    bool ToLocal(int64_t t, struct tm& out) override;
    int64_t FromLocal(struct tm& local) override;

    // Setting the calendar does not move the monotonic clock (a clock set
    // back or forth); time passing moves both.
    void Set(int64_t t) { now_ = t; }
    void Advance(int64_t seconds) {
        now_ += seconds;
        monoMs_ += static_cast<uint64_t>(seconds) * 1000;
    }
    // Time passing by the millisecond: the calendar shows whole seconds, its
    // fraction (which need not be in step with the monotonic clock's) carried.
    void AdvanceMs(uint64_t ms) {
        calendarMs_ += ms;
        now_ += static_cast<int64_t>(calendarMs_ / 1000);
        calendarMs_ %= 1000;
        monoMs_ += ms;
    }
    void SetCalendarFractionMs(uint64_t ms) { calendarMs_ = ms % 1000; }
    // Sets the clock to a local wall-clock time.
    void SetLocal(int y, int mon, int d, int h, int mi, int s = 0);
    bool IsDst(int64_t utc) const;

private:
    int64_t now_;
    uint64_t monoMs_ = 86400000;  // a machine up for a day
    uint64_t calendarMs_ = 0;     // the calendar's fraction of a second
    int offset_;
    bool dst_;
};

// Moves the clock forward by each sleep (rounded down to seconds, the rest
// carried) and records the sleeps. onSleep, when set, runs after each sleep
// with the number of sleeps so far: another party acting while we wait.
class FakeSleeper : public ISleeper {
public:
    explicit FakeSleeper(FakeClock* clock = nullptr) : clock_(clock) {}
    void Sleep(unsigned long ms) override;

    std::vector<unsigned long> sleeps;
    std::function<void(size_t)> onSleep;
    unsigned long TotalMs() const;

private:
    FakeClock* clock_;
    unsigned long carryMs_ = 0;
};

}  // namespace fakes
