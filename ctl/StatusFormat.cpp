// Tandrelctl status's two forms of output: text for a person, one JSON
// object for a program. Outside text is escaped in both.
#include "StatusFormat.h"

#include <algorithm>

#include "ControlText.h"
#include "LogReader.h"
#include "SupervisorNames.h"
#include "TextUtil.h"

namespace {

const wchar_t* ServiceStateName(DWORD state) {
    switch (state) {
    case SERVICE_STOPPED: return L"STOPPED";
    case SERVICE_START_PENDING: return L"START_PENDING";
    case SERVICE_STOP_PENDING: return L"STOP_PENDING";
    case SERVICE_RUNNING: return L"RUNNING";
    case SERVICE_CONTINUE_PENDING: return L"CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return L"PAUSE_PENDING";
    case SERVICE_PAUSED: return L"PAUSED";
    default: return L"UNKNOWN_STATE";
    }
}

std::wstring ServiceText(const StatusFacts& r) {
    if (r.serviceState != 0) return ServiceStateName(r.serviceState);
    if (r.serviceError == ERROR_SERVICE_DOES_NOT_EXIST) return L"not installed";
    return L"cannot be queried (error " + std::to_wstring(r.serviceError) + L")";
}

std::wstring Num(int64_t v) { return std::to_wstring(v); }

const wchar_t* RestartName(RestartOnFailure restart) {
    switch (restart) {
    case RestartOnFailure::Present: return L"set";
    case RestartOnFailure::Missing: return L"missing";
    default: return L"unknown";
    }
}

// Said only when it is not set: a system that does not answer (Wine 8) shows
// its error.
std::wstring RestartText(const StatusFacts& r) {
    if (r.serviceState == 0 || r.serviceRestart == RestartOnFailure::Present) return L"";
    if (r.serviceRestart == RestartOnFailure::Missing) return L", no restart after a failure";
    return L", restart after a failure unknown (error " + std::to_wstring(r.serviceRestartError) + L")";
}

const wchar_t* UsersCanWriteJson(FolderWriters writers) {
    switch (writers) {
    case FolderWriters::Users: return L"true";
    case FolderWriters::AdministratorsOnly: return L"false";
    default: return L"null";
    }
}

std::wstring ExitText(const WorkerRecord& w, IClock& clock) {
    if (!w.hasExit) return L"-";
    return L"code " + std::to_wstring(w.exitCode) + L" at " + LocalTimeText(clock, w.exitTime);
}

std::wstring Summary(const StatusFacts& r, const StatusVerdict& v) {
    std::wstring text = std::wstring(ExitName(v.exitCode)) + L": ";
    if (v.problems.empty())
        return text + L"the supervisor runs; relay status " + Num(r.relay.ageSeconds) + L" s old, push status " +
               Num(r.push.ageSeconds) + L" s old";
    for (size_t i = 0; i < v.problems.size(); ++i) text += (i ? L"; " : L"") + v.problems[i];
    return text;
}

std::wstring SupervisorText(const StatusFacts& r) {
    const SupervisorLocation& s = r.supervisor;
    if (!s.found)
        return L"not running (no mutex " + std::wstring(kGlobalPrefix) + MutexNameOf(r.target.prgPath) + L" or " +
               MutexNameOf(r.target.prgPath) + L")";
    if (s.probeResult == ERROR_ACCESS_DENIED) return L"running (mutex " + s.mutexName + L" exists, access denied)";
    return L"running (mutex " + s.mutexName + L")";
}

std::wstring BlockText(const StatusFacts& r) {
    if (r.blockName.empty()) return L"none";
    if (!r.blockOpened && !r.supervisor.found && r.blockError == ERROR_FILE_NOT_FOUND) {
        const std::wstring name = MutexNameOf(r.target.prgPath) + L"_SHAREDMEM";
        return L"none (neither " + std::wstring(kGlobalPrefix) + name + L" nor " + name + L" exists)";
    }
    if (!r.blockOpened) {
        if (r.blockError == ERROR_FILE_NOT_FOUND) return r.blockName + L" does not exist";
        return r.blockName + L" cannot be opened (error " + std::to_wstring(r.blockError) + L")";
    }
    if (!r.lockObtained) return r.blockName + L", its lock was not obtained";
    return r.blockName;
}

void AppendIndented(std::wstring& out, const std::wstring& text) {
    std::wstring line;
    for (wchar_t c : text + L"\n") {
        if (c == L'\n') {
            if (!line.empty() && line.back() == L'\r') line.pop_back();
            if (!line.empty()) out += L"    " + EscapeControlText(line) + L"\n";
            line.clear();
        } else {
            line += c;
        }
    }
}

std::wstring SectionText(const StatusFacts& r, const SectionReport& s, IClock& clock) {
    std::wstring text = L"start " + LocalTimeText(clock, s.startTime) + L", last " + LocalTimeText(clock, s.lastTime);
    if (s.beforeBoot) {
        text += L" (before the machine started)";
    } else if (s.lastTime != 0) {
        text += L" (" + Num(s.ageSeconds) + L" s ago";
        if (s.stale) text += L", more than " + Num(r.staleSeconds) + L" s";
        text += L")";
    }
    return text;
}

std::wstring Duration(int64_t seconds) {
    if (seconds < 0) return L"?";
    wchar_t text[48];
    const int64_t days = seconds / 86400;
    if (days > 0)
        _snwprintf(text, 48, L"%lldd %02d:%02d:%02d", static_cast<long long>(days), static_cast<int>(seconds / 3600 % 24),
                   static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    else
        _snwprintf(text, 48, L"%02d:%02d:%02d", static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                   static_cast<int>(seconds % 60));
    text[47] = L'\0';
    return text;
}

std::wstring RecordText(const RecordReport& rec) {
    if (!rec.found)
        return EscapeControlText(rec.path) +
               (rec.error == ERROR_FILE_NOT_FOUND ? std::wstring(L": none")
                : rec.error == ERROR_INVALID_DATA ? std::wstring(L": not a whole record")
                                                  : L": cannot be read (error " + std::to_wstring(rec.error) + L")");
    const SupervisorRecord& s = rec.state.supervisor;
    return EscapeControlText(rec.path) + L": supervisor process " + std::to_wstring(s.pid) + L", " +
           SupervisorRunStateName(s.state) + L", heartbeat " + Num(rec.heartbeatAge) + L" s ago, lock give-ups " +
           Num(s.lockGiveUps) + L", taken over " + Num(s.lockTakeovers);
}

// One row per worker, in columns as wide as their widest cell.
std::wstring WorkersText(const StatusFacts& r, IClock& clock) {
    const RecordReport& rec = r.record;
    if (rec.path.empty()) return L"Workers      : unknown (give WSPATH=<folder>)\n";
    std::wstring out = L"Workers      : " + RecordText(rec) + L"\n";
    if (!rec.found || rec.state.workers.empty()) return out;
    std::vector<std::vector<std::wstring>> rows = {
        {L"KIND", L"LOCATION", L"STATE", L"PID", L"UP FOR", L"STARTS", L"LAST EXIT"}};
    for (const WorkerRecord& w : rec.state.workers) {
        const bool runs = w.state == WorkerState::Running;
        std::wstring state = WorkerStateName(w.state);
        if (w.state == WorkerState::Delayed) state += L" until " + LocalTimeText(clock, w.notBefore);
        rows.push_back({WorkerKindName(w.kind), w.location.empty() ? L"-" : EscapeControlText(w.location), state,
                        w.pid ? std::to_wstring(w.pid) : L"-", runs ? Duration(AgeSeconds(r.now, w.started)) : L"-",
                        Num(w.starts), ExitText(w, clock)});
    }
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    for (const auto& row : rows) {
        std::wstring line = L"   ";
        for (size_t c = 0; c < row.size(); ++c) {
            line += L" " + row[c];
            if (c + 1 < row.size()) line.append(width[c] - row[c].size(), L' ');
        }
        out += line + L"\n";
    }
    return out;
}

// A small writer of one JSON object; values are written already encoded.
class Json {
public:
    Json& Field(const wchar_t* name, const std::wstring& encoded) {
        text_ += (text_.empty() ? L"{" : L",") + JsonString(name) + L":" + encoded;
        return *this;
    }
    Json& Str(const wchar_t* name, const std::wstring& value) { return Field(name, JsonString(value)); }
    Json& StrOrNull(const wchar_t* name, const std::wstring& value) {
        return Field(name, value.empty() ? L"null" : JsonString(value));
    }
    Json& Int(const wchar_t* name, int64_t value) { return Field(name, Num(value)); }
    Json& Bool(const wchar_t* name, bool value) { return Field(name, value ? L"true" : L"false"); }
    std::wstring Done() const { return text_.empty() ? L"{}" : text_ + L"}"; }

private:
    std::wstring text_;
};

std::wstring JsonArray(const std::vector<std::wstring>& items) {
    std::wstring text = L"[";
    for (size_t i = 0; i < items.size(); ++i) text += (i ? L"," : L"") + JsonString(items[i]);
    return text + L"]";
}

std::wstring SectionJson(const SectionReport& s, IClock& clock) {
    Json j;
    j.Bool(L"written", s.lastTime != 0)
        .Int(L"startTime", s.startTime)
        .Str(L"start", LocalTimeText(clock, s.startTime))
        .Int(L"lastTime", s.lastTime)
        .Str(L"last", LocalTimeText(clock, s.lastTime))
        .Field(L"ageSeconds", s.lastTime != 0 && !s.beforeBoot ? Num(s.ageSeconds) : L"null")
        .Bool(L"stale", s.stale)
        .Str(L"files", s.files);
    return j.Done();
}

std::wstring RecordJson(const RecordReport& rec) {
    Json j;
    j.StrOrNull(L"path", rec.path).Bool(L"found", rec.found).Int(L"error", rec.found ? 0 : rec.error);
    if (rec.found) {
        const SupervisorRecord& s = rec.state.supervisor;
        j.Bool(L"live", rec.live)
            .Bool(L"otherBlock", rec.otherBlock)
            .Str(L"block", s.block)
            .Int(L"pid", s.pid)
            .Str(L"state", SupervisorRunStateName(s.state))
            .Int(L"startTime", s.started)
            .Int(L"heartbeatTime", s.heartbeat)
            .Int(L"heartbeatAgeSeconds", rec.heartbeatAge)
            .Int(L"lockGiveUps", s.lockGiveUps)
            .Int(L"lockTakeovers", s.lockTakeovers);
    }
    return j.Done();
}

std::wstring WorkersJson(const StatusFacts& r, IClock& clock) {
    if (!r.record.found) return L"null";
    std::wstring text = L"[";
    for (size_t i = 0; i < r.record.state.workers.size(); ++i) {
        const WorkerRecord& w = r.record.state.workers[i];
        const bool runs = w.state == WorkerState::Running;
        Json j;
        j.Str(L"kind", WorkerKindName(w.kind))
            .StrOrNull(L"location", w.location)
            .Str(L"state", WorkerStateName(w.state))
            .Field(L"pid", w.pid ? Num(w.pid) : L"null")
            .Field(L"startTime", runs ? Num(w.started) : L"null")
            .Field(L"upSeconds", runs ? Num(AgeSeconds(r.now, w.started)) : L"null")
            .Int(L"starts", w.starts)
            .Field(L"lastExitCode", w.hasExit ? Num(w.exitCode) : L"null")
            .Field(L"lastExitTime", w.hasExit ? Num(w.exitTime) : L"null")
            .StrOrNull(L"lastExit", w.hasExit ? ExitText(w, clock) : L"")
            .Int(L"overdueTerminations", w.overdue)
            .Field(L"delayedUntil", w.state == WorkerState::Delayed ? Num(w.notBefore) : L"null");
        text += (i ? L"," : L"") + j.Done();
    }
    return text + L"]";
}

}  // namespace

std::wstring FormatStatusText(const StatusFacts& r, const StatusVerdict& v, IClock& clock) {
    std::wstring out = EscapeControlText(Summary(r, v)) + L"\n";
    out += L"PRGPATH      : " + EscapeControlText(r.target.prgPath) + L" (" + r.target.prgPathFrom + L")\n";
    out += L"WSPATH       : " +
           (r.target.wsPath.empty() ? std::wstring(L"unknown (give WSPATH=<folder>)")
                                    : EscapeControlText(r.target.wsPath) + L" (" + r.target.wsPathFrom + L")") +
           L"\n";
    out += L"Supervisor   : " + EscapeControlText(SupervisorText(r)) + L"\n";
    out += L"Block        : " + EscapeControlText(BlockText(r)) + L"\n";
    if (r.lockObtained) {
        out += L"Flags        : Initialized=" + Num(r.initialized) + L" ControllerEnded=" + Num(r.controllerEnded) +
               L" QuitRequested=" + Num(r.quitRequested) + L" StopPushOrig=" + Num(r.stopPushOrig) +
               L" StopRelay=" + Num(r.stopRelay) + L" TextsValid=" + Num(r.textsValid) + L"\n";
        out += L"Block PRGPATH: " + EscapeControlText(r.blockPrgPath) + L"\n";
        out += L"Relay status : " + SectionText(r, r.relay, clock) + L"\n";
        AppendIndented(out, r.relay.files);
        out += L"Push status  : " + SectionText(r, r.push, clock) + L"\n";
        AppendIndented(out, r.push.files);
    }
    out += WorkersText(r, clock);
    out += L"Service      : " + r.serviceName + L": " + ServiceText(r) + RestartText(r);
    if (!r.target.servicePrgPath.empty() && MutexNameOf(r.target.servicePrgPath) != MutexNameOf(r.target.prgPath))
        out += L" (for PRGPATH " + EscapeControlText(r.target.servicePrgPath) + L")";
    out += L"\n";
    if (r.errorLogPath.empty()) {
        out += L"Error log    : unknown (give WSPATH=<folder>)\n";
    } else if (!r.errorLogFound) {
        out += L"Error log    : " + EscapeControlText(r.errorLogPath) + L": none today\n";
    } else {
        const int64_t count = static_cast<int64_t>(r.errorLogLineCount);
        out += L"Error log    : " + EscapeControlText(r.errorLogPath) + L": " +
               (r.errorLogCountWhole ? L"" : L"more than ") + Num(count) + (count == 1 ? L" line" : L" lines") +
               (r.errorLogCountWhole ? L""
                                     : L" (counted in its last " + Num(static_cast<int64_t>(kMaxLogCountBytes >> 20)) +
                                           L" MiB)") +
               (r.errorLines.empty() ? L"" : L", the last " + Num(static_cast<int64_t>(r.errorLines.size())) + L":") +
               L"\n";
        for (const std::wstring& line : r.errorLines) out += L"    " + EscapeControlText(line) + L"\n";
    }
    return out;
}

std::wstring FormatStatusJson(const StatusFacts& r, const StatusVerdict& v, IClock& clock) {
    Json supervisor;
    supervisor.Bool(L"running", r.supervisor.found)
        .Bool(L"global", r.supervisor.global)
        .StrOrNull(L"mutex", r.supervisor.found ? r.supervisor.mutexName : L"")
        .Int(L"error", r.supervisor.probeResult);

    Json block;
    block.StrOrNull(L"name", r.blockOpened ? r.blockName : L"")
        .Bool(L"opened", r.blockOpened)
        .Int(L"error", r.blockOpened ? 0 : r.blockError)
        .Bool(L"lockObtained", r.lockObtained);
    if (r.lockObtained) {
        Json flags;
        flags.Int(L"Initialized", r.initialized)
            .Int(L"ControllerEnded", r.controllerEnded)
            .Int(L"QuitRequested", r.quitRequested)
            .Int(L"StopPushOrig", r.stopPushOrig)
            .Int(L"StopRelay", r.stopRelay)
            .Int(L"TextsValid", r.textsValid);
        block.Field(L"flags", flags.Done()).Str(L"prgPath", r.blockPrgPath);
    } else {
        block.Field(L"flags", L"null").Field(L"prgPath", L"null");
    }

    Json service;
    service.Str(L"name", r.serviceName)
        .Bool(L"installed", r.serviceState != 0 || r.serviceError != ERROR_SERVICE_DOES_NOT_EXIST)
        .Str(L"state", ServiceText(r))
        .StrOrNull(L"restartOnFailure", r.serviceState != 0 ? RestartName(r.serviceRestart) : L"")
        .StrOrNull(L"prgPath", r.target.servicePrgPath);

    Json errorLog;
    errorLog.StrOrNull(L"path", r.errorLogPath)
        .Bool(L"found", r.errorLogFound)
        .Int(L"lineCount", static_cast<int64_t>(r.errorLogLineCount))
        .Bool(L"lineCountWhole", r.errorLogCountWhole)
        .Field(L"lastLines", JsonArray(r.errorLines));

    Json top;
    top.Str(L"status", ExitName(v.exitCode))
        .Int(L"exitCode", v.exitCode)
        .Str(L"summary", Summary(r, v))
        .Field(L"problems", JsonArray(v.problems))
        .Str(L"prgPath", r.target.prgPath)
        .Str(L"prgPathFrom", r.target.prgPathFrom)
        .StrOrNull(L"wsPath", r.target.wsPath)
        .StrOrNull(L"wsPathFrom", r.target.wsPathFrom)
        .Field(L"wsPathWritableByUsers", UsersCanWriteJson(r.workingFolderWriters))
        .Int(L"now", r.now)
        .Int(L"staleSeconds", r.staleSeconds)
        .Field(L"supervisor", supervisor.Done())
        .Field(L"block", block.Done())
        .Field(L"relay", r.lockObtained ? SectionJson(r.relay, clock) : L"null")
        .Field(L"push", r.lockObtained ? SectionJson(r.push, clock) : L"null")
        .Field(L"record", RecordJson(r.record))
        .Field(L"workers", WorkersJson(r, clock))
        .Field(L"service", service.Done())
        .Field(L"errorLog", errorLog.Done());
    return top.Done() + L"\n";
}
