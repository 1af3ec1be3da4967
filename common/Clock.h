// Time and waiting, replaceable so that the timing rules can be tested
// without waiting for them.
#pragma once

#include <cstdint>
#include <ctime>

class ISleeper {
public:
    virtual ~ISleeper() = default;
    virtual void Sleep(unsigned long milliseconds) = 0;
};

class IClock {
public:
    virtual ~IClock() = default;
    // Seconds since 1970-01-01 00:00 UTC: the calendar, which an operator or
    // a time service may set back and forth.
    virtual int64_t Now() = 0;
    // Milliseconds of a clock that only runs forward, for durations.
    virtual uint64_t MonotonicMs() = 0;
    // Local calendar time of t; false when it cannot be converted.
    virtual bool ToLocal(int64_t t, struct tm& out) = 0;
    // Local calendar time back to seconds (mktime rules, tm_isdst honoured);
    // -1 when it cannot be converted.
    virtual int64_t FromLocal(struct tm& local) = 0;
};

ISleeper& SystemSleeper();
IClock& SystemClock();

// A moment of the monotonic clock as the calendar sees it now: its age is the
// monotonic one, whatever the calendar was set to since.
inline int64_t CalendarTimeOfTick(uint64_t tickMs, int64_t now, uint64_t nowMs) {
    return now - static_cast<int64_t>((nowMs - tickMs) / 1000);
}

// Seconds since 1970-01-01 UTC in FILETIME units (100 ns since 1601).
inline uint64_t FiletimeOfCalendar(int64_t t) { return (static_cast<uint64_t>(t) + 11644473600ULL) * 10000000ULL; }

// The 24-character ctime form of a local time ("Wed Dec 16 16:10:26 2026"),
// or an empty text when t cannot be converted.
void FormatCtime24(IClock& clock, int64_t t, wchar_t out[25]);
