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

// The 24-character ctime form of a local time ("Wed Dec 16 16:10:26 2026"),
// or an empty text when t cannot be converted.
void FormatCtime24(IClock& clock, int64_t t, wchar_t out[25]);
