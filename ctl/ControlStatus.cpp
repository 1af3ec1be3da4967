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
    // State 0 is the mark of a failed query, as the real service states start at 1; only then does
    // serviceError hold the reason.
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
    // A section never written gets age 0 as a filler and is stale all the same, so readers must
    // test lastTime before they use the age. With a limit of 300, an age of 300 is still fresh and
    // 301 is stale.
    s.ageSeconds = last != 0 ? AgeSeconds(now, last) : 0;
    // A time ahead of the clock was not written by a worker that runs now.
    s.stale = last == 0 || s.ageSeconds > staleSeconds || s.ageSeconds < 0;
    s.files = BoundedText(files, kFilesUnits);
}

std::wstring WorkerName(const WorkerRecord& w) {
    std::wstring name = WorkerKindName(w.kind);
    if (w.kind == WorkerKind::Push) name += L" worker of location " + w.location;
    return name;
}

std::wstring ExitText(const WorkerRecord& w, IClock& clock) {
    if (!w.hasExit) return L"-";
    return L"code " + std::to_wstring(w.exitCode) + L" at " + LocalTimeText(clock, w.exitTime);
}

// What the supervisor's record tells about the loop and each worker.
template <typename Add>
void EvaluateRecord(const StatusReport& r, Add add) {
    const RecordReport& rec = r.record;
    // Without a running supervisor the record is only a leftover, and its heartbeat and workers
    // say nothing about now. An empty path means that WSPATH is not known, which is no problem in
    // itself.
    if (!r.supervisor.found || rec.path.empty()) return;
    if (!rec.found) {
        add(ExitWarning, L"the supervisor's record " + rec.path + L" cannot be read (" +
                             (rec.error == ERROR_INVALID_DATA ? std::wstring(L"not a whole record")
                                                              : L"error " + std::to_wstring(rec.error)) +
                             L")");
        return;
    }
    // The heartbeat and the workers of another supervisor must not be judged as those of this one,
    // so this warning ends the evaluation of the record.
    if (rec.otherBlock) {
        add(ExitWarning, L"the record " + rec.path + L" is of another supervisor (block " + rec.state.supervisor.block +
                             L"): is WSPATH its working folder?");
        return;
    }
    // A negative age, from a heartbeat ahead of the clock, never passes this test.
    if (rec.heartbeatAge > r.stuckSeconds)
        add(ExitCritical, L"the supervisor's loop has not turned for " + Num(rec.heartbeatAge) + L" s (more than " +
                              Num(r.stuckSeconds) + L" s): it is stuck");
    // Counting starts at the supervisor's own start, so one whose workers have not yet ended a run
    // is not measured from time 0. Later exits move the point forward.
    int64_t lastRun = rec.state.supervisor.started;
    bool anyRuns = false;
    for (const WorkerRecord& w : rec.state.workers) {
        // An Update worker is left out altogether: its run does not count as a worker being back
        // after a restart, and its delay or ending gives no warning.
        if (w.kind == WorkerKind::Update) continue;
        if (w.state == WorkerState::Running) anyRuns = true;
        if (w.hasExit && w.exitTime > lastRun) lastRun = w.exitTime;
        if (w.state == WorkerState::Delayed)
            add(ExitWarning, WorkerName(w) + L" waits for its crash-loop delay (" + Num(w.starts) + L" starts, last exit code " +
                                 std::to_wstring(w.exitCode) + L")");
        else if (w.state == WorkerState::Ending)
            add(ExitWarning, WorkerName(w) + L" (process " + std::to_wstring(w.pid) +
                                 L") was terminated and has not ended yet");
    }
    // The flags are read from the block, so they mean something only when the lock was obtained. A
    // requested quit is excluded because then no worker is expected to come back.
    if (r.lockObtained && !r.quitRequested && (r.stopRelay || r.stopPushOrig) && !anyRuns) {
        // Example: supervisor started at 1000, last worker exit at 1500, now 1900: idle is 400 s,
        // which is critical with a limit of 300 but not with 400.
        const int64_t idle = AgeSeconds(r.now, lastRun);
        if (idle > r.staleSeconds)
            add(ExitCritical, L"a restart is under way and no worker has run for " + Num(idle) + L" s (more than " +
                                  Num(r.staleSeconds) + L" s)");
    }
}

void Evaluate(StatusReport& r) {
    // Each check adds a pair of exit code and text. Nothing is decided until all checks have run;
    // then the worst code becomes the exit code and the texts become r.problems, which both output
    // forms use.
    std::vector<std::pair<int, std::wstring>> found;
    auto add = [&](int code, const std::wstring& text) { found.emplace_back(code, text); };

    if (!r.supervisor.found) add(ExitCritical, L"no supervisor runs for PRGPATH " + r.target.prgPath);
    if (r.supervisor.found && !r.blockOpened) {
        // Denied access means that the block is there but cannot be looked into, so the verdict is
        // UNKNOWN. Any other error leaves a running supervisor without a usable block, which is
        // CRITICAL.
        if (r.blockError == ERROR_ACCESS_DENIED)
            add(ExitUnknown, L"access to the block " + r.blockName + L" denied (error 5)");
        else
            add(ExitCritical, L"the supervisor's block " + r.blockName + L" cannot be opened (error " +
                                  std::to_wstring(r.blockError) + L")");
    }
    if (r.blockOpened && !r.lockObtained) add(ExitCritical, L"the block's lock was not obtained");
    // Flags and sections are filled only under the lock. Without it they hold no data from the
    // block, and judging them would add false problems to the one about the lock.
    if (r.lockObtained) {
        if (r.controllerEnded) add(ExitCritical, L"the controller has ended (ControllerEnded is set)");
        // Once the controller has ended or no supervisor runs, stale sections are only a
        // consequence, so the critical problem stands without these warnings.
        if (r.supervisor.found && !r.controllerEnded) {
            // A quit outranks a restart: with both requested, only the quit is reported, since the
            // workers will not be started again for long.
            if (r.quitRequested)
                add(ExitWarning, L"a quit was requested, the supervisor is ending");
            else if (r.stopRelay || r.stopPushOrig)
                add(ExitWarning, L"a restart was requested, the workers are being restarted");
            if (!r.initialized) add(ExitWarning, L"the block has not been initialised by a supervisor");
            const std::pair<const wchar_t*, const SectionReport*> sections[] = {{L"relay", &r.relay},
                                                                                {L"push", &r.push}};
            for (const auto& [name, s] : sections) {
                // The order of the tests matters. A section never written is also stale, with age
                // 0, and would otherwise read as written 0 s ago; one from the future is stale
                // with a negative age, which is turned round for the text.
                if (s->lastTime == 0)
                    add(ExitWarning, std::wstring(L"no ") + name + L" status written yet");
                else if (s->stale && s->ageSeconds < 0)
                    add(ExitWarning, std::wstring(name) + L" status last written " + Num(-s->ageSeconds) +
                                         L" s in the future (the clock was set back, or the time is wrong)");
                else if (s->stale)
                    add(ExitWarning, std::wstring(name) + L" status last written " + Num(s->ageSeconds) +
                                         L" s ago (more than " + Num(r.staleSeconds) + L" s)");
            }
        }
    }
    EvaluateRecord(r, add);

    // The sort must be stable so that problems of equal rank keep the order of the checks. WARNING
    // a, CRITICAL b, WARNING c becomes b, a, c, and the summary then opens with the worst.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return Rank(a.first) > Rank(b.first); });
    // After the sort the first entry carries the worst code, so no further search is needed.
    r.exitCode = found.empty() ? ExitOk : found.front().first;
    for (const auto& f : found) r.problems.push_back(f.second);
}

std::wstring Summary(const StatusReport& r) {
    std::wstring text = std::wstring(ExitName(r.exitCode)) + L": ";
    // No problems implies that the block was read and that both sections are written and fresh, so
    // the two ages are real here.
    if (r.problems.empty())
        return text + L"the supervisor runs; relay status " + Num(r.relay.ageSeconds) + L" s old, push status " +
               Num(r.push.ageSeconds) + L" s old";
    for (size_t i = 0; i < r.problems.size(); ++i) text += (i ? L"; " : L"") + r.problems[i];
    return text;
}

std::wstring SupervisorText(const StatusReport& r) {
    const SupervisorLocation& s = r.supervisor;
    // Both names are shown because the mutex may exist with or without the global prefix.
    if (!s.found)
        return L"not running (no mutex " + std::wstring(kGlobalPrefix) + MutexNameOf(r.target.prgPath) + L" or " +
               MutexNameOf(r.target.prgPath) + L")";
    if (s.probeResult == ERROR_ACCESS_DENIED) return L"running (mutex " + s.mutexName + L" exists, access denied)";
    return L"running (mutex " + s.mutexName + L")";
}

std::wstring BlockText(const StatusReport& r) {
    if (r.blockName.empty()) return L"none";
    // With no supervisor GatherStatus tries two names, and blockName holds just the last one. Both
    // are built again here so that the text does not suggest that only one was tried.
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
    // The added line feed flushes a last line that has none of its own. Empty lines are dropped:
    // "a\r\n\r\nb" gives two indented lines, a and b.
    for (wchar_t c : text + L"\n") {
        if (c == L'\n') {
            // The carriage return must go before escaping, or each line would end in a visible
            // \x0D.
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

std::wstring Duration(int64_t seconds) {
    // A start time ahead of the clock gives a negative age, for which no duration can be shown.
    if (seconds < 0) return L"?";
    wchar_t text[48];
    // Example: 93784 s is 1 day with 7384 s left, shown as 1d 02:03:04. Below one day the hours
    // need no modulo, as they stay under 24.
    const int64_t days = seconds / 86400;
    if (days > 0)
        _snwprintf(text, 48, L"%lldd %02d:%02d:%02d", static_cast<long long>(days), static_cast<int>(seconds / 3600 % 24),
                   static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    else
        _snwprintf(text, 48, L"%02d:%02d:%02d", static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                   static_cast<int>(seconds % 60));
    // _snwprintf writes no terminator when the text fills the buffer, so the last unit is set by
    // hand.
    text[47] = L'\0';
    return text;
}

std::wstring RecordText(const RecordReport& rec) {
    // No file, a file that is not a whole record and a failed read are told apart, because each
    // asks something else of the person reading.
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
std::wstring WorkersText(const StatusReport& r, IClock& clock) {
    const RecordReport& rec = r.record;
    // GatherStatus sets the path only when WSPATH is known, so an empty one means that nothing was
    // looked for, not that the file is absent.
    if (rec.path.empty()) return L"Workers      : unknown (give WSPATH=<folder>)\n";
    std::wstring out = L"Workers      : " + RecordText(rec) + L"\n";
    if (!rec.found || rec.state.workers.empty()) return out;
    // The headings are a row like the others, so they take part in the column widths. Every row
    // added below must have the same seven cells, as width is sized from this one.
    std::vector<std::vector<std::wstring>> rows = {
        {L"KIND", L"LOCATION", L"STATE", L"PID", L"UP FOR", L"STARTS", L"LAST EXIT"}};
    for (const WorkerRecord& w : rec.state.workers) {
        const bool runs = w.state == WorkerState::Running;
        std::wstring state = WorkerStateName(w.state);
        if (w.state == WorkerState::Delayed) state += L" until " + LocalTimeText(clock, w.notBefore);
        // The location is escaped before the widths are measured. Escaping later would lengthen
        // the cell, one control character becoming \x01 for example, and push the columns out of
        // line.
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
            // The last cell gets no padding, so lines do not end in blanks.
            if (c + 1 < row.size()) line.append(width[c] - row[c].size(), L' ');
        }
        out += line + L"\n";
    }
    return out;
}

// A small writer of one JSON object; values are written already encoded.
class Json {
public:
    // The first field opens the brace and later ones put a comma before themselves. The value goes
    // in as it stands, so the caller must pass finished JSON: a number, true, null, a quoted
    // string or the Done text of another object.
    Json& Field(const wchar_t* name, const std::wstring& encoded) {
        text_ += (text_.empty() ? L"{" : L",") + JsonString(name) + L":" + encoded;
        return *this;
    }
    Json& Str(const wchar_t* name, const std::wstring& value) { return Field(name, JsonString(value)); }
    // An empty text becomes null, so a program can tell "not known" from a value without comparing
    // strings.
    Json& StrOrNull(const wchar_t* name, const std::wstring& value) {
        return Field(name, value.empty() ? L"null" : JsonString(value));
    }
    Json& Int(const wchar_t* name, int64_t value) { return Field(name, Num(value)); }
    Json& Bool(const wchar_t* name, bool value) { return Field(name, value ? L"true" : L"false"); }
    // The closing brace goes on a copy and text_ stays open, so calling Done changes nothing. With
    // no fields the result is {}.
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
    // A section never written reports its age as null instead of the filler 0, which would look
    // like a status written this very second.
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

std::wstring RecordJson(const RecordReport& rec) {
    Json j;
    // A record that was found always reports error 0, whatever rec.error holds.
    j.StrOrNull(L"path", rec.path).Bool(L"found", rec.found).Int(L"error", rec.found ? 0 : rec.error);
    // The fields below exist only when the record was read, so a reader of the JSON must look at
    // found first.
    if (rec.found) {
        const SupervisorRecord& s = rec.state.supervisor;
        j.Bool(L"otherBlock", rec.otherBlock)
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

std::wstring WorkersJson(const StatusReport& r, IClock& clock) {
    // null means that no record could be read; an empty array means a record that lists no
    // workers.
    if (!r.record.found) return L"null";
    std::wstring text = L"[";
    for (size_t i = 0; i < r.record.state.workers.size(); ++i) {
        const WorkerRecord& w = r.record.state.workers[i];
        // A start time and an up time are given only while the worker runs; in other states they
        // are null, as w.started then tells nothing about a live process.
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

StatusReport GatherStatus(const ControlArgs& args, const ControlTarget& target, ControlContext& ctx) {
    StatusReport r;
    r.target = target;
    // The clock is read once and this value serves the wall-clock ages, so relay, push and workers
    // are measured against the same moment. It and staleSeconds must be set before FillSection
    // uses them.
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
        // The global name is tried first, and the loop below stops at the first block that opens.
        candidates.push_back(kGlobalPrefix + mutexName + L"_SHAREDMEM");
        candidates.push_back(mutexName + L"_SHAREDMEM");
    }
    ReplMemManager block(ctx.sleeper);
    block.NoteHolderIdentity();
    for (const std::wstring& name : candidates) {
        r.blockName = name;
        // The error is cleared for each name, so blockError always belongs to the name in
        // blockName. When both fail, that is the second one.
        r.blockError = ERROR_SUCCESS;
        if (block.AttachExisting(name.c_str(), &r.blockError)) {
            r.blockOpened = true;
            break;
        }
    }
    // Read is tried only after a successful attach, and Data is used only after a successful Read.
    // lockObtained therefore vouches for every field copied here, and later code tests it before
    // using them.
    if (r.blockOpened && block.Read()) {
        r.lockObtained = true;
        const ReplMemData& d = block.Data();
        r.initialized = d.Initialized;
        r.controllerEnded = d.ControllerEnded;
        r.quitRequested = d.QuitRequested;
        r.stopPushOrig = d.StopPushOrig;
        r.stopRelay = d.StopRelay;
        r.textsValid = d.TextsValid;
        // The length limit is passed along because text in shared memory need not end in a
        // terminator.
        r.blockPrgPath = BoundedText(d.PrgPath, kPrgPathUnits);
        FillSection(r.relay, d.RelayStatus.StartTime, d.RelayStatus.LastTime, d.RelayStatus.Files, r.now,
                    r.staleSeconds);
        FillSection(r.push, d.PushStatus.StartTime, d.PushStatus.LastTime, d.PushStatus.Files, r.now,
                    r.staleSeconds);
    }

    r.serviceName = ControlServiceName();
    // A result of 0 leaves the reason in serviceError, which ServiceText turns into words.
    r.serviceState = ctx.os.ServiceState(r.serviceError);

    r.stuckSeconds = args.stuckSeconds;
    // Without WSPATH both the record path and the log path stay empty, which the output forms show
    // as unknown instead of missing.
    if (!target.wsPath.empty()) {
        RecordReport& rec = r.record;
        rec.path = JoinPath(target.wsPath, kStateFileName);
        rec.found = ReadStateRecord(rec.path, rec.state, rec.error, ctx.sleeper);
        if (rec.found) {
            // The record may name its block with or without the global prefix. The prefix is taken
            // off and the rest compared without regard to case, so both spellings count as this
            // supervisor's block.
            const std::wstring expected = MutexNameOf(target.prgPath) + L"_SHAREDMEM";
            std::wstring block = rec.state.supervisor.block;
            const std::wstring prefix = kGlobalPrefix;
            if (block.compare(0, prefix.size(), prefix) == 0) block.erase(0, prefix.size());
            rec.otherBlock = _wcsicmp(block.c_str(), expected.c_str()) != 0;
            // The monotonic clock is shared by the processes of one boot, and
            // the record is of this boot where its supervisor still runs.
            const SupervisorRecord& sup = rec.state.supervisor;
            const uint64_t tick = ctx.clock.MonotonicMs();
            // The monotonic clock does not jump when the time is set, so it is preferred. A tick
            // of 0 or one ahead of ours cannot be used, and subtracting the latter would wrap
            // round to a huge age; the wall clock serves then. Example: tick 95000 and heartbeat
            // 30500 give 64500 ms, so 64 s.
            if (r.supervisor.found && sup.heartbeatTick != 0 && tick >= sup.heartbeatTick)
                rec.heartbeatAge = static_cast<int64_t>((tick - sup.heartbeatTick) / 1000);
            else
                rec.heartbeatAge = AgeSeconds(r.now, sup.heartbeat);
        }

        // The name carries the local date of today, so just after midnight a log may not exist yet
        // although yesterday's has errors.
        r.errorLogPath = JoinPath(target.wsPath, DailyLogName(ctx.clock, L"err"));
        DWORD error = 0;
        // A negative number stands for "not given" and takes the default. 0 is a real choice: the
        // lines are still counted, but none is kept.
        const size_t keep = static_cast<size_t>(args.lines < 0 ? kDefaultStatusLines : args.lines);
        r.errorLogFound = ReadLastLogLines(r.errorLogPath, keep, r.errorLines, error, &r.errorLogLineCount);
    }

    // This must come last, as it judges the fields filled above and sets the exit code and the
    // problems that both output forms need.
    Evaluate(r);
    return r;
}

std::wstring FormatStatusText(const StatusReport& r, IClock& clock) {
    // The summary holds paths and names from outside, so it is escaped as a whole. The line feed
    // is added afterwards, or it would come out as \x0A.
    std::wstring out = EscapeControlText(Summary(r)) + L"\n";
    out += L"PRGPATH      : " + EscapeControlText(r.target.prgPath) + L" (" + r.target.prgPathFrom + L")\n";
    out += L"WSPATH       : " +
           (r.target.wsPath.empty() ? std::wstring(L"unknown (give WSPATH=<folder>)")
                                    : EscapeControlText(r.target.wsPath) + L" (" + r.target.wsPathFrom + L")") +
           L"\n";
    out += L"Supervisor   : " + EscapeControlText(SupervisorText(r)) + L"\n";
    out += L"Block        : " + EscapeControlText(BlockText(r)) + L"\n";
    // Without the lock the flags would print as 0 and look like values read from the block, so
    // these lines are left out.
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
    out += L"Service      : " + r.serviceName + L": " + ServiceText(r);
    // The paths are compared by the mutex names they lead to, because the mutex is what ties a
    // supervisor to its PRGPATH. The note appears only when the service would belong to another
    // supervisor.
    if (!r.target.servicePrgPath.empty() && MutexNameOf(r.target.servicePrgPath) != MutexNameOf(r.target.prgPath))
        out += L" (for PRGPATH " + EscapeControlText(r.target.servicePrgPath) + L")";
    out += L"\n";
    if (r.errorLogPath.empty()) {
        out += L"Error log    : unknown (give WSPATH=<folder>)\n";
    } else if (!r.errorLogFound) {
        out += L"Error log    : " + EscapeControlText(r.errorLogPath) + L": none today\n";
    } else {
        const int64_t count = static_cast<int64_t>(r.errorLogLineCount);
        // Example: 250 lines with 10 kept reads "250 lines, the last 10:". When no lines are kept
        // the count stands alone, without the colon.
        out += L"Error log    : " + EscapeControlText(r.errorLogPath) + L": " + Num(count) +
               (count == 1 ? L" line" : L" lines") +
               (r.errorLines.empty() ? L"" : L", the last " + Num(static_cast<int64_t>(r.errorLines.size())) + L":") +
               L"\n";
        for (const std::wstring& line : r.errorLines) out += L"    " + EscapeControlText(line) + L"\n";
    }
    return out;
}

std::wstring FormatStatusJson(const StatusReport& r, IClock& clock) {
    // The inner objects are built first and put into the top one with Field, since they are
    // already encoded; Str would turn them into quoted strings. Texts are not passed through
    // EscapeControlText here, because JsonString does its own escaping and a second one would
    // alter the values.
    Json supervisor;
    supervisor.Bool(L"running", r.supervisor.found)
        .Bool(L"global", r.supervisor.global)
        .StrOrNull(L"mutex", r.supervisor.found ? r.supervisor.mutexName : L"")
        .Int(L"error", r.supervisor.probeResult);

    Json block;
    // The name is given only for a block that was opened, while the text form also shows the name
    // that failed. After a failure, error tells why.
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
        // The same keys are written as null when the lock was not obtained, so the shape of the
        // object stays the same for a program.
        block.Field(L"flags", L"null").Field(L"prgPath", L"null");
    }

    Json service;
    // Here installed is false only when the system says that the service does not exist. Any other
    // failed query leaves it true, and state then carries the error.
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
    // Both status and exitCode come from r.exitCode, so they cannot disagree.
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
        .Field(L"record", RecordJson(r.record))
        .Field(L"workers", WorkersJson(r, clock))
        .Field(L"service", service.Done())
        .Field(L"errorLog", errorLog.Done());
    return top.Done() + L"\n";
}
