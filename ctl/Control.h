// Tandrelctl: the operator's console view of a supervisor and its remote
// control. The logic lives here, apart from the entry point, so that tests
// run it with a fake system, a fake clock and a fake sleeper.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Clock.h"
#include "SupervisorState.h"
#include "ControlOs.h"
#include "ReplMemData.h"
#include "SupervisorNames.h"

// Exit codes, after the monitoring plug-in convention.
enum ControlExit : int {
    ExitOk = 0,
    ExitWarning = 1,
    ExitCritical = 2,
    ExitUnknown = 3,
};

enum class ControlCommand { Help, Status, Quit, Restart, Log, Metrics };

constexpr int64_t kDefaultStaleSeconds = 600;
// A loop whose heartbeat is older than this is stuck, though its process lives.
constexpr int64_t kDefaultStuckSeconds = 60;
constexpr int kDefaultStatusLines = 5;

struct ControlArgs {
    ControlCommand command = ControlCommand::Help;
    std::wstring prgPath;  // PRGPATH= as given, empty when absent
    std::wstring wsPath;   // WSPATH= as given, empty when absent
    bool json = false;
    int64_t staleSeconds = kDefaultStaleSeconds;
    int64_t stuckSeconds = kDefaultStuckSeconds;
    std::wstring textFileDir;  // metrics --textfile
    int lines = -1;        // --lines; -1: the command's default
    int waitSeconds = -1;  // --wait; -1: do not wait
    bool errors = false;   // --errors
};

// Parses argv[1..]; false with a message for the operator on bad input.
bool ParseControlArgs(const std::vector<std::wstring>& args, ControlArgs& out, std::wstring& error);

// Which installation a command works on: PRGPATH from the command line or
// from the installed service, and WSPATH as far as it can be known.
struct ControlTarget {
    std::wstring prgPath;      // upper-cased, as the supervisor keeps it
    std::wstring prgPathFrom;  // "command line" or "service"
    std::wstring wsPath;       // empty when unknown
    std::wstring wsPathFrom;
    std::wstring servicePrgPath;  // the service's stored PRGPATH, if any
};

// False with a message when PRGPATH is needed and cannot be found.
bool ResolveTarget(const ControlArgs& args, IControlOs& os, bool needPrgPath, ControlTarget& out, std::wstring& error);

struct SectionReport {
    int64_t startTime = 0;
    int64_t lastTime = 0;
    int64_t ageSeconds = 0;  // now - lastTime; meaningful when lastTime != 0
    bool stale = false;      // never written, or older than the threshold
    std::wstring files;
};

// The supervisor's own record (its working folder's state file) as status
// reads it.
struct RecordReport {
    std::wstring path;             // empty when WSPATH is unknown
    bool found = false;            // read whole and of this format
    DWORD error = ERROR_SUCCESS;   // why not, when not found (ERROR_INVALID_DATA: not a whole record)
    bool otherBlock = false;       // found, but of a supervisor of another block
    SupervisorState state;
    int64_t heartbeatAge = 0;      // seconds; on the monotonic clock where the record has it
};

struct StatusReport {
    ControlTarget target;
    int64_t now = 0;
    int64_t staleSeconds = kDefaultStaleSeconds;

    SupervisorLocation supervisor;

    std::wstring blockName;  // the block looked at; empty when none opened
    bool blockOpened = false;
    DWORD blockError = ERROR_SUCCESS;
    bool lockObtained = false;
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

    std::wstring errorLogPath;  // empty when WSPATH is unknown
    bool errorLogFound = false;
    size_t errorLogLineCount = 0;
    std::vector<std::wstring> errorLines;  // the last lines, oldest first

    int exitCode = ExitOk;
    std::vector<std::wstring> problems;  // the reasons for exitCode, worst first
};

struct ControlContext {
    IControlOs& os;
    IClock& clock;
    ISleeper& sleeper;
};

// Looks at everything status shows and decides the exit code.
StatusReport GatherStatus(const ControlArgs& args, const ControlTarget& target, ControlContext& ctx);
std::wstring FormatStatusText(const StatusReport& report, IClock& clock);
std::wstring FormatStatusJson(const StatusReport& report, IClock& clock);
// The same state in the metrics text exposition format, as UTF-8.
std::string FormatMetrics(const StatusReport& report);

// now - then in whole seconds, saturated instead of overflowing whatever the
// times hold.
int64_t AgeSeconds(int64_t now, int64_t then);

// The whole program: argv[1..] in, exit code out, text through ctx.os.
int RunControl(const std::vector<std::wstring>& args, ControlContext& ctx);

// --- text helpers, shared by the formats and the log command ---

// A string as a JSON string literal, quotes included. Control characters and
// unpaired surrogates are escaped, so the result is valid JSON whatever the
// block held.
std::wstring JsonString(const std::wstring& text);
// Control characters other than tab as \xHH, so that outside text cannot
// move the cursor or end a line.
std::wstring EscapeControlText(const std::wstring& text);
// The lines of a UTF-16LE log file (mark skipped, CR LF or LF ends, a last
// unterminated line kept). False with the system error when it cannot be read.
bool ReadLogLines(const std::wstring& path, std::vector<std::wstring>& lines, DWORD& error);
// The same lines one by one, read in blocks: a log of any size is passed on
// without being held whole.
bool ForEachLogLine(const std::wstring& path, const std::function<void(const std::wstring&)>& onLine, DWORD& error);
// Only the last `count` lines, read from the end of the file backwards in
// blocks, so a log of any size costs memory for those lines alone. lineCount
// (optional) gets the number of lines of the whole file, counted in blocks.
bool ReadLastLogLines(const std::wstring& path, size_t count, std::vector<std::wstring>& lines, DWORD& error,
                      size_t* lineCount = nullptr);
// The supervisor's record in the working folder; false with error set when
// it cannot be read or is not whole.
bool ReadStateRecord(const std::wstring& path, SupervisorState& state, DWORD& error, ISleeper& sleeper);
// "Tandrel_YYYYMMDD.<extension>" of the local date of now.
std::wstring DailyLogName(IClock& clock, const wchar_t* extension);
// "YYYY-MM-DD HH:MM:SS" in local time, "never" for 0, "?" when it cannot be
// converted.
std::wstring LocalTimeText(IClock& clock, int64_t t);
