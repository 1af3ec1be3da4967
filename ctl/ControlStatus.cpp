// Tandrelctl status: what it looks at, the exit code it decides, and its two
// forms of output (text for a person, one JSON object for a program).
#include <algorithm>

#include "Control.h"
#include "ReplMemManager.h"
#include "TextUtil.h"

namespace {

// Worse first: CRITICAL, UNKNOWN, WARNING, OK.
int Rank(int exitCode) {
    switch (exitCode) {
    case ExitCritical: return 3;
    case ExitUnknown: return 2;
    case ExitWarning: return 1;
    default: return 0;
    }
}

const wchar_t* ExitName(int exitCode) {
    switch (exitCode) {
    case ExitOk: return L"OK";
    case ExitWarning: return L"WARNING";
    case ExitCritical: return L"CRITICAL";
    default: return L"UNKNOWN";
    }
}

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

std::wstring ServiceText(const StatusReport& r) {
    if (r.serviceState != 0) return ServiceStateName(r.serviceState);
    if (r.serviceError == ERROR_SERVICE_DOES_NOT_EXIST) return L"not installed";
    return L"cannot be queried (error " + std::to_wstring(r.serviceError) + L")";
}

std::wstring Num(int64_t v) { return std::to_wstring(v); }

std::wstring JoinPath(const std::wstring& dir, const std::wstring& name) {
    if (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/')) return dir + name;
    return dir + L"\\" + name;
}

void FillSection(SectionReport& s, int64_t start, int64_t last, const wchar_t* files, int64_t now, int64_t staleSeconds) {
    s.startTime = start;
    s.lastTime = last;
    s.ageSeconds = last != 0 ? now - last : 0;
    s.stale = last == 0 || s.ageSeconds > staleSeconds;
    s.files = BoundedText(files, kFilesUnits);
}

void Evaluate(StatusReport& r) {
    std::vector<std::pair<int, std::wstring>> found;
    auto add = [&](int code, const std::wstring& text) { found.emplace_back(code, text); };

    if (!r.supervisor.found) add(ExitCritical, L"no supervisor runs for PRGPATH " + r.target.prgPath);
    if (r.supervisor.found && !r.blockOpened) {
        if (r.blockError == ERROR_ACCESS_DENIED)
            add(ExitUnknown, L"access to the block " + r.blockName + L" denied (error 5)");
        else
            add(ExitCritical, L"the supervisor's block " + r.blockName + L" cannot be opened (error " +
                                  std::to_wstring(r.blockError) + L")");
    }
    if (r.blockOpened && !r.lockObtained) add(ExitCritical, L"the block's lock was not obtained");
    if (r.lockObtained) {
        if (r.controllerEnded) add(ExitCritical, L"the controller has ended (ControllerEnded is set)");
        if (r.supervisor.found && !r.controllerEnded) {
            if (r.quitRequested)
                add(ExitWarning, L"a quit was requested, the supervisor is ending");
            else if (r.stopRelay || r.stopPushOrig)
                add(ExitWarning, L"a restart was requested, the workers are being restarted");
            if (!r.initialized) add(ExitWarning, L"the block has not been initialised by a supervisor");
            const std::pair<const wchar_t*, const SectionReport*> sections[] = {{L"relay", &r.relay},
                                                                                {L"push", &r.push}};
            for (const auto& [name, s] : sections) {
                if (s->lastTime == 0)
                    add(ExitWarning, std::wstring(L"no ") + name + L" status written yet");
                else if (s->stale)
                    add(ExitWarning, std::wstring(name) + L" status last written " + Num(s->ageSeconds) +
                                         L" s ago (more than " + Num(r.staleSeconds) + L" s)");
            }
        }
    }

    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return Rank(a.first) > Rank(b.first); });
    r.exitCode = found.empty() ? ExitOk : found.front().first;
    for (const auto& f : found) r.problems.push_back(f.second);
}

std::wstring Summary(const StatusReport& r) {
    std::wstring text = std::wstring(ExitName(r.exitCode)) + L": ";
    if (r.problems.empty())
        return text + L"the supervisor runs; relay status " + Num(r.relay.ageSeconds) + L" s old, push status " +
               Num(r.push.ageSeconds) + L" s old";
    for (size_t i = 0; i < r.problems.size(); ++i) text += (i ? L"; " : L"") + r.problems[i];
    return text;
}

std::wstring SupervisorText(const StatusReport& r) {
    const SupervisorLocation& s = r.supervisor;
    if (!s.found)
        return L"not running (no mutex " + std::wstring(kGlobalPrefix) + MutexNameOf(r.target.prgPath) + L" or " +
               MutexNameOf(r.target.prgPath) + L")";
    if (s.probeResult == ERROR_ACCESS_DENIED) return L"running (mutex " + s.mutexName + L" exists, access denied)";
    return L"running (mutex " + s.mutexName + L")";
}

std::wstring BlockText(const StatusReport& r) {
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

std::wstring SectionText(const StatusReport& r, const SectionReport& s, IClock& clock) {
    std::wstring text = L"start " + LocalTimeText(clock, s.startTime) + L", last " + LocalTimeText(clock, s.lastTime);
    if (s.lastTime != 0) {
        text += L" (" + Num(s.ageSeconds) + L" s ago";
        if (s.stale) text += L", more than " + Num(r.staleSeconds) + L" s";
        text += L")";
    }
    return text;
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
        .Field(L"ageSeconds", s.lastTime != 0 ? Num(s.ageSeconds) : L"null")
        .Bool(L"stale", s.stale)
        .Str(L"files", s.files);
    return j.Done();
}

}  // namespace

StatusReport GatherStatus(const ControlArgs& args, const ControlTarget& target, ControlContext& ctx) {
    StatusReport r;
    r.target = target;
    r.now = ctx.clock.Now();
    r.staleSeconds = args.staleSeconds;
    const std::wstring mutexName = MutexNameOf(target.prgPath);
    r.supervisor = LocateSupervisor(mutexName, ctx.os);

    // Where the supervisor runs, its own block; where none runs, whatever
    // block is left (workers or another onlooker may still hold one).
    std::vector<std::wstring> candidates;
    if (r.supervisor.found) {
        candidates.push_back(r.supervisor.sharedMemoryName);
    } else {
        candidates.push_back(kGlobalPrefix + mutexName + L"_SHAREDMEM");
        candidates.push_back(mutexName + L"_SHAREDMEM");
    }
    ReplMemManager block(ctx.sleeper);
    block.NoteHolderIdentity();
    for (const std::wstring& name : candidates) {
        r.blockName = name;
        r.blockError = ERROR_SUCCESS;
        if (block.AttachExisting(name.c_str(), &r.blockError)) {
            r.blockOpened = true;
            break;
        }
    }
    if (r.blockOpened && block.Read()) {
        r.lockObtained = true;
        const ReplMemData& d = block.Data();
        r.initialized = d.Initialized;
        r.controllerEnded = d.ControllerEnded;
        r.quitRequested = d.QuitRequested;
        r.stopPushOrig = d.StopPushOrig;
        r.stopRelay = d.StopRelay;
        r.textsValid = d.TextsValid;
        r.blockPrgPath = BoundedText(d.PrgPath, kPrgPathUnits);
        FillSection(r.relay, d.RelayStatus.StartTime, d.RelayStatus.LastTime, d.RelayStatus.Files, r.now,
                    r.staleSeconds);
        FillSection(r.push, d.PushStatus.StartTime, d.PushStatus.LastTime, d.PushStatus.Files, r.now,
                    r.staleSeconds);
    }

    r.serviceName = ControlServiceName();
    r.serviceState = ctx.os.ServiceState(r.serviceError);

    if (!target.wsPath.empty()) {
        r.errorLogPath = JoinPath(target.wsPath, DailyLogName(ctx.clock, L"err"));
        std::vector<std::wstring> lines;
        DWORD error = 0;
        r.errorLogFound = ReadLogLines(r.errorLogPath, lines, error);
        r.errorLogLineCount = lines.size();
        const size_t keep = static_cast<size_t>(args.lines < 0 ? kDefaultStatusLines : args.lines);
        const size_t first = lines.size() > keep ? lines.size() - keep : 0;
        r.errorLines.assign(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
    }

    Evaluate(r);
    return r;
}

std::wstring FormatStatusText(const StatusReport& r, IClock& clock) {
    std::wstring out = EscapeControlText(Summary(r)) + L"\n";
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
    out += L"Service      : " + r.serviceName + L": " + ServiceText(r);
    if (!r.target.servicePrgPath.empty() && MutexNameOf(r.target.servicePrgPath) != MutexNameOf(r.target.prgPath))
        out += L" (for PRGPATH " + EscapeControlText(r.target.servicePrgPath) + L")";
    out += L"\n";
    if (r.errorLogPath.empty()) {
        out += L"Error log    : unknown (give WSPATH=<folder>)\n";
    } else if (!r.errorLogFound) {
        out += L"Error log    : " + EscapeControlText(r.errorLogPath) + L": none today\n";
    } else {
        const int64_t count = static_cast<int64_t>(r.errorLogLineCount);
        out += L"Error log    : " + EscapeControlText(r.errorLogPath) + L": " + Num(count) +
               (count == 1 ? L" line" : L" lines") +
               (r.errorLines.empty() ? L"" : L", the last " + Num(static_cast<int64_t>(r.errorLines.size())) + L":") +
               L"\n";
        for (const std::wstring& line : r.errorLines) out += L"    " + EscapeControlText(line) + L"\n";
    }
    return out;
}

std::wstring FormatStatusJson(const StatusReport& r, IClock& clock) {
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
        .StrOrNull(L"prgPath", r.target.servicePrgPath);

    Json errorLog;
    errorLog.StrOrNull(L"path", r.errorLogPath)
        .Bool(L"found", r.errorLogFound)
        .Int(L"lineCount", static_cast<int64_t>(r.errorLogLineCount))
        .Field(L"lastLines", JsonArray(r.errorLines));

    Json top;
    top.Str(L"status", ExitName(r.exitCode))
        .Int(L"exitCode", r.exitCode)
        .Str(L"summary", Summary(r))
        .Field(L"problems", JsonArray(r.problems))
        .Str(L"prgPath", r.target.prgPath)
        .Str(L"prgPathFrom", r.target.prgPathFrom)
        .StrOrNull(L"wsPath", r.target.wsPath)
        .StrOrNull(L"wsPathFrom", r.target.wsPathFrom)
        .Int(L"now", r.now)
        .Int(L"staleSeconds", r.staleSeconds)
        .Field(L"supervisor", supervisor.Done())
        .Field(L"block", block.Done())
        .Field(L"relay", r.lockObtained ? SectionJson(r.relay, clock) : L"null")
        .Field(L"push", r.lockObtained ? SectionJson(r.push, clock) : L"null")
        .Field(L"service", service.Done())
        .Field(L"errorLog", errorLog.Done());
    return top.Done() + L"\n";
}
