// Pieces of the worker simulator that do not depend on a running block:
// reading the command line, the fault selectors, the answers to the text
// requests and the record lines. Korvex.exe and blockctl.exe share them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sim {

enum class Mode { None, Relay, Orig, Push, Update };

const wchar_t* ModeName(Mode mode);

struct WorkerArgs {
    Mode mode = Mode::None;
    std::wstring location;  // PushStartLocation value; empty for the other modes
    std::wstring prgPath;   // PRGPATH value as given, quotes removed
};

// Reads a whole command line (program name first, as GetCommandLineW gives
// it). The first "-repl=" token decides the mode, the first
// "PushStartLocation=" the location, the last "prgpath=" the PRGPATH value;
// every other token is ignored.
WorkerArgs ParseWorkerCommandLine(const wchar_t* commandLine);

// A selector list: items separated by commas or white space. An item is a
// mode name ("relay", "orig", "push", "update", letter case ignored), "all"
// or "*", or "push:" followed by a location ID (compared exactly).
bool SelectorMatches(const std::wstring& list, Mode mode, const std::wstring& location);

// A worker's own lifetime in milliseconds, fixed or drawn from a range.
struct Lifetime {
    int minMs = -1;  // -1: the worker does not end by itself
    int maxMs = -1;
    bool Applies() const { return minMs >= 0; }
};

// KORVEX_SIM_EXIT_AFTER: "<seconds>" or "<min>-<max>" (whole seconds, no
// blanks inside the range), optionally followed by a selector list. The
// lifetime when the value applies to this worker, otherwise one that does not
// apply.
Lifetime ExitAfter(const std::wstring& value, Mode mode, const std::wstring& location);

// A lifetime in milliseconds taken evenly from the range by a random number.
int PickLifetimeMs(const Lifetime& lifetime, unsigned random);

// The settings file "korvex-sim.env": UTF-8 lines "NAME=VALUE"; blank lines
// and lines starting with "#" are skipped, a leading byte-order mark and CRs
// are ignored. Only names starting with KORVEX_SIM_ (letter case ignored) are
// taken: the file cannot change anything else of the worker's environment.
std::vector<std::pair<std::wstring, std::wstring>> ParseSettings(const std::string& utf8);

// Looks up an environment variable; false when it is not set.
using EnvLookup = bool (*)(const std::wstring& name, std::wstring& value);
bool ProcessEnv(const std::wstring& name, std::wstring& value);

// The answer to a request posted into a text slot, or false when the text is
// not a request (an answer already, or empty). Three request forms:
//   "#TxREPLnnn English wording"  display text: env KORVEX_SIM_TEXT_nnn, else
//                                 our German default for 601-608, else the
//                                 English wording
//   "$(NAME:-default)"            setting: env KORVEX_SIM_NAME, else default
//   "<<<<LOCATIONS>>>>"           env KORVEX_SIM_LOCATIONS, else empty
bool AnswerRequest(const std::wstring& request, EnvLookup env, std::wstring& answer);

// A field of a record or a line of blockctl: control characters (code < 32)
// become \xHH so that a field never holds a tab or a line end; nothing else
// changes.
std::wstring EscapeControls(const std::wstring& text);

}  // namespace sim
