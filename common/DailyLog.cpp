/*
 * Builds a log file name from the injected clock's local date, so the name changes at local
 * midnight.
 */
#include "DailyLog.h"

#include <cwchar>

std::wstring DailyLogName(IClock& clock, const wchar_t* extension) {
    struct tm lt {};
    clock.ToLocal(clock.Now(), lt);
    wchar_t name[64];
    _snwprintf(name, 64, L"Tandrel_%4.4d%2.2d%2.2d.%s", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, extension);
    // _snwprintf adds no terminator when the text fills the buffer.
    name[63] = L'\0';
    return name;
}
