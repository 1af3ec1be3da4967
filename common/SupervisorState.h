// The supervisor's own record of itself and its workers, kept apart from the
// shared block in a file of its working folder. It names every worker process
// exactly (process id and creation time), so that a successor stops only the
// workers of this installation, and it shows an onlooker what each worker
// does. The file is written whole and moved into place, so a reader never sees
// half of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

class ISleeper;

extern const wchar_t kStateFileName[];  // "Tandrel.state", in the working folder

enum class WorkerKind { Relay, Orig, Push, Update };

// The exit code the supervisor gives a worker it terminates (one that ran
// too long, or a predecessor's that would not end).
constexpr UINT kTerminatedExitCode = 250;

const wchar_t* WorkerKindName(WorkerKind kind);  // "relay", "orig", "push", "update"
bool WorkerKindFromName(const std::wstring& name, WorkerKind& kind);

// What an entry of the worker table is doing.
enum class WorkerState {
    Running,   // its process runs
    Delayed,   // in its crash-loop delay until notBefore
    Stopped,   // not running because a stop request or a quit is set
    Waiting,   // not running, to be started (a start failed, or it just ended)
    Ending,    // terminated, its process has not ended yet: no new start until it has
};

const wchar_t* WorkerStateName(WorkerState state);
bool WorkerStateFromName(const std::wstring& name, WorkerState& state);

struct WorkerRecord {
    WorkerKind kind = WorkerKind::Relay;
    std::wstring location;  // push location ID; empty for the other kinds
    WorkerState state = WorkerState::Waiting;
    DWORD pid = 0;          // of the running (or ending) process; 0 when none
    uint64_t created = 0;   // its creation time (FILETIME units), with pid its identity
    int64_t started = 0;    // its start, seconds since 1970 UTC
    int64_t starts = 0;     // starts since the supervisor started
    bool hasExit = false;   // an end was seen
    DWORD exitCode = 0;     // of the last end
    int64_t exitTime = 0;   // of the last end
    int64_t overdue = 0;    // terminations for running too long
    int64_t notBefore = 0;  // Delayed: no start before this time
};

enum class SupervisorRunState { Starting, Running, Restarting, Quitting, Ended };

const wchar_t* SupervisorRunStateName(SupervisorRunState state);
bool SupervisorRunStateFromName(const std::wstring& name, SupervisorRunState& state);

struct SupervisorRecord {
    DWORD pid = 0;
    uint64_t created = 0;
    std::wstring block;       // the shared block's name
    int64_t started = 0;      // seconds since 1970 UTC
    int64_t heartbeat = 0;    // the time of the last pass of the loop
    // The same moment on the machine's monotonic clock (ms since boot), so an
    // onlooker judges its age whatever the wall clock was set to since.
    uint64_t heartbeatTick = 0;
    SupervisorRunState state = SupervisorRunState::Starting;
    int64_t lockGiveUps = 0;  // lock operations that gave up
    int64_t lockTakeovers = 0;  // stuck lock words taken over from an ended holder
    // Since when the lock word has been held without the supervisor getting
    // it (seconds since 1970 UTC); 0 while it gets it.
    int64_t lockHeldSince = 0;
    int64_t nextUpdate = 0;   // no update start before this time (once per frame)
};

struct SupervisorState {
    SupervisorRecord supervisor;
    std::vector<WorkerRecord> workers;  // the table in order, then the update
};

// The file's text (UTF-8, one line per record, tab-separated key=value
// fields, an end line last).
std::string SerializeState(const SupervisorState& state);
// The two say the same but for the times that move with the clocks alone:
// the heartbeat, and the starts, crash-loop delays and the held word's start
// as the calendar shows them (they follow the monotonic clock); whether the
// word is held counts. Every other field counts.
bool SameBesidesClockTimes(const SupervisorState& a, const SupervisorState& b);
// False when the text is not a whole record of this format. Bounded: at most
// kMaxStateWorkers workers are taken, fields are cut at their capacities.
bool ParseState(const std::string& text, SupervisorState& state);

constexpr size_t kMaxStateWorkers = 200;
constexpr size_t kMaxStateBytes = 256 * 1024;

// The record as an onlooker reads it from path (a working folder's
// kStateFileName) while its supervisor may be replacing it. False with error
// set when it cannot be read, or ERROR_INVALID_DATA when it is not whole.
bool ReadStateRecord(const std::wstring& path, SupervisorState& state, DWORD& error, ISleeper& sleeper);
