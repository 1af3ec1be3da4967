// Tandrelctl: the operator's console view of a supervisor and its remote
// control. The logic lives here, apart from the entry point, so that tests
// run it with a fake system, a fake clock and a fake sleeper.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Clock.h"
#include "ControlOs.h"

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

struct ControlContext {
    IControlOs& os;
    IClock& clock;
    ISleeper& sleeper;
};

// The whole program: argv[1..] in, exit code out, text through ctx.os.
int RunControl(const std::vector<std::wstring>& args, ControlContext& ctx);
