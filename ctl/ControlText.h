// Text helpers of Tandrelctl, shared by its outputs and its commands:
// escaping for the console and for JSON, ages and local times.
#pragma once

#include <cstdint>
#include <string>

#include "Clock.h"
#include "DailyLog.h"

// A string as a JSON string literal, quotes included. Control characters and
// unpaired surrogates are escaped, so the result is valid JSON whatever the
// block held.
std::wstring JsonString(const std::wstring& text);
// Control characters other than tab as \xHH, so that outside text cannot
// move the cursor or end a line.
std::wstring EscapeControlText(const std::wstring& text);
// now - then in whole seconds, saturated instead of overflowing whatever the
// times hold.
int64_t AgeSeconds(int64_t now, int64_t then);
// "YYYY-MM-DD HH:MM:SS" in local time, "never" for 0, "?" when it cannot be
// converted.
std::wstring LocalTimeText(IClock& clock, int64_t t);
