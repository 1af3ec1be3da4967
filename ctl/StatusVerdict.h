// The exit code of Tandrelctl status and its reasons, decided from the
// gathered facts alone: no clock, no system, so every rule is testable from a
// table of facts.
#pragma once

#include <string>
#include <vector>

#include "StatusGather.h"

struct StatusVerdict {
    int exitCode = ExitOk;
    std::vector<std::wstring> problems;  // the reasons for exitCode, worst first
};

StatusVerdict JudgeStatus(const StatusFacts& facts);

// "OK", "WARNING", "CRITICAL" or "UNKNOWN".
const wchar_t* ExitName(int exitCode);
