// What Tandrelctl status and metrics look at: the supervisor's mutex, its
// block, its record, the service and today's error log, gathered once into
// plain values that the verdict and the formats read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Control.h"
#include "SupervisorNames.h"
#include "SupervisorState.h"

struct SectionReport {
    int64_t startTime = 0;
    int64_t lastTime = 0;
    int64_t ageSeconds = 0;  // now - lastTime; meaningful when lastTime != 0 and not beforeBoot
    // lastTime lies before the machine started: no worker of this boot wrote
    // it (the block lives no longer than the boot), its age is not stated.
    bool beforeBoot = false;
    bool stale = false;      // never written, older than the threshold, before the boot or in the future
    std::wstring files;
};

// The supervisor's own record (its working folder's state file) as status
// reads it.
struct RecordReport {
    std::wstring path;             // empty when WSPATH is unknown
    bool found = false;            // read whole and of this format
    bool live = false;             // read from the running supervisor's live view, not from path
    DWORD error = ERROR_SUCCESS;   // why not, when not found (ERROR_INVALID_DATA: not a whole record)
    bool otherBlock = false;       // found, but of a supervisor of another block
    SupervisorState state;
    int64_t heartbeatAge = 0;      // seconds; on the monotonic clock where the record has it
};

struct StatusFacts {
    ControlTarget target;
    int64_t now = 0;
    int64_t staleSeconds = kDefaultStaleSeconds;

    SupervisorLocation supervisor;

    std::wstring blockName;  // the block looked at; empty when none opened
    bool blockOpened = false;
    DWORD blockError = ERROR_SUCCESS;
    bool lockObtained = false;
    // How long the lock word has been held, when it was not obtained: at
    // least this tool's own wait, longer where the supervisor has seen it
    // held longer. 0 when it was obtained or no block was opened.
    int64_t lockHeldSeconds = 0;
    int32_t initialized = 0;
    int32_t controllerEnded = 0;
    int32_t quitRequested = 0;
    int32_t stopPushOrig = 0;
    int32_t stopRelay = 0;
    int32_t textsValid = 0;
    std::wstring blockPrgPath;
    SectionReport relay;
    SectionReport push;

    RecordReport record;
    int64_t stuckSeconds = kDefaultStuckSeconds;

    std::wstring serviceName;
    DWORD serviceState = 0;
    DWORD serviceError = ERROR_SUCCESS;
    // Asked only of an installed service.
    RestartOnFailure serviceRestart = RestartOnFailure::Unknown;
    DWORD serviceRestartError = ERROR_SUCCESS;

    // Of WSPATH; Unknown when WSPATH is unknown.
    FolderWriters workingFolderWriters = FolderWriters::Unknown;
    DWORD workingFolderError = ERROR_SUCCESS;

    std::wstring errorLogPath;  // empty when WSPATH is unknown
    bool errorLogFound = false;
    size_t errorLogLineCount = 0;    // over its last kMaxLogCountBytes at most
    bool errorLogCountWhole = true;  // and that was the whole log
    std::vector<std::wstring> errorLines;  // the last lines, oldest first
};

// Looks at everything status shows; opens the block only if it exists and
// changes nothing anywhere.
StatusFacts GatherStatus(const ControlArgs& args, const ControlTarget& target, ControlContext& ctx);
