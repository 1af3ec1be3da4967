#include "Clock.h"

#include <cwchar>

#include <windows.h>

namespace {

class RealSleeper : public ISleeper {
public:
    void Sleep(unsigned long milliseconds) override { ::Sleep(milliseconds); }
};

class RealClock : public IClock {
public:
    int64_t Now() override { return _time64(nullptr); }
    uint64_t MonotonicMs() override { return ::GetTickCount64(); }
    bool ToLocal(int64_t t, struct tm& out) override {
        __time64_t v = t;
        return _localtime64_s(&out, &v) == 0;
    }
    int64_t FromLocal(struct tm& local) override { return _mktime64(&local); }
};

}  // namespace

ISleeper& SystemSleeper() {
    static RealSleeper sleeper;
    return sleeper;
}

IClock& SystemClock() {
    static RealClock clock;
    return clock;
}

void FormatCtime24(IClock& clock, int64_t t, wchar_t out[25]) {
    static const wchar_t* const kDays[] = {L"Sun", L"Mon", L"Tue", L"Wed", L"Thu", L"Fri", L"Sat"};
    static const wchar_t* const kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                             L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
    struct tm lt {};
    out[0] = L'\0';
    if (!clock.ToLocal(t, lt) || lt.tm_wday < 0 || lt.tm_wday > 6 || lt.tm_mon < 0 || lt.tm_mon > 11)
        return;
    _snwprintf(out, 25, L"%s %s %2.2d %2.2d:%2.2d:%2.2d %4.4d", kDays[lt.tm_wday], kMonths[lt.tm_mon],
               lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, lt.tm_year + 1900);
    out[24] = L'\0';
}
