// The names of the supervisor's daily logs in its working folder: the
// supervisor writes them, Tandrelctl reads them.
#pragma once

#include <string>

#include "Clock.h"

// "Tandrel_YYYYMMDD.<extension>" of the local date of now.
std::wstring DailyLogName(IClock& clock, const wchar_t* extension);
