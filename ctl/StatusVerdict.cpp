// Tandrelctl status's verdict: each rule adds a problem with its exit code;
// the worst code wins and the problems are listed worst first.
#include "StatusVerdict.h"

#include <algorithm>
#include <utility>

#include "ControlText.h"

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

std::wstring Num(int64_t v) { return std::to_wstring(v); }

std::wstring WorkerName(const WorkerRecord& w) {
    std::wstring name = WorkerKindName(w.kind);
    if (w.kind == WorkerKind::Push) name += L" worker of location " + w.location;
    return name;
}

using Problems = std::vector<std::pair<int, std::wstring>>;

// The running supervisor's record says it is still starting: waiting for its
// predecessor's workers, whose stop flags it has set.
bool Starting(const StatusFacts& r) {
    return r.supervisor.found && r.record.found && !r.record.otherBlock &&
           r.record.state.supervisor.state == SupervisorRunState::Starting;
}

// What the block tells: the supervisor's requests and its workers' sections.
void JudgeBlock(const StatusFacts& r, Problems& found) {
    const auto add = [&](int code, const std::wstring& text) { found.emplace_back(code, text); };
    if (!r.supervisor.found) add(ExitCritical, L"no supervisor runs for PRGPATH " + r.target.prgPath);
    if (r.supervisor.found && !r.blockOpened) {
        if (r.blockError == ERROR_ACCESS_DENIED)
            add(ExitUnknown, L"access to the block " + r.blockName + L" denied (error 5)");
        else
            add(ExitCritical, L"the supervisor's block " + r.blockName + L" cannot be opened (error " +
                                  std::to_wstring(r.blockError) + L")");
    }
    if (r.blockOpened && !r.lockObtained)
        add(ExitCritical, L"the block's lock was not obtained: held for " + Num(r.lockHeldSeconds) + L" s");
    if (!r.lockObtained) return;
    if (r.controllerEnded) add(ExitCritical, L"the controller has ended (ControllerEnded is set)");
    if (!r.supervisor.found || r.controllerEnded) return;
    if (r.quitRequested)
        add(ExitWarning, L"a quit was requested, the supervisor is ending");
    else if ((r.stopRelay || r.stopPushOrig) && !Starting(r))
        add(ExitWarning, L"a restart was requested, the workers are being restarted");
    if (!r.initialized) add(ExitWarning, L"the block has not been initialised by a supervisor");
    const std::pair<const wchar_t*, const SectionReport*> sections[] = {{L"relay", &r.relay}, {L"push", &r.push}};
    for (const auto& [name, s] : sections) {
        if (s->lastTime == 0)
            add(ExitWarning, std::wstring(L"no ") + name + L" status written yet");
        else if (s->beforeBoot)
            add(ExitWarning, std::wstring(name) + L" status last written before the machine started (the clock was "
                                                  L"set forward since, or the time is wrong)");
        else if (s->stale && s->ageSeconds < 0)
            add(ExitWarning, std::wstring(name) + L" status last written " + Num(-s->ageSeconds) +
                                 L" s in the future (the clock was set back, or the time is wrong)");
        else if (s->stale)
            add(ExitWarning, std::wstring(name) + L" status last written " + Num(s->ageSeconds) + L" s ago (more than " +
                                 Num(r.staleSeconds) + L" s)");
    }
}

// What the supervisor's record tells about the loop and each worker.
void JudgeRecord(const StatusFacts& r, Problems& found) {
    const auto add = [&](int code, const std::wstring& text) { found.emplace_back(code, text); };
    const RecordReport& rec = r.record;
    if (!r.supervisor.found || rec.path.empty()) return;
    if (!rec.found) {
        add(ExitWarning, L"the supervisor's record " + rec.path + L" cannot be read (" +
                             (rec.error == ERROR_INVALID_DATA ? std::wstring(L"not a whole record")
                                                              : L"error " + std::to_wstring(rec.error)) +
                             L")");
        return;
    }
    if (rec.otherBlock) {
        add(ExitWarning, L"the record " + rec.path + L" is of another supervisor (block " + rec.state.supervisor.block +
                             L"): is WSPATH its working folder?");
        return;
    }
    if (rec.heartbeatAge > r.stuckSeconds)
        add(ExitCritical, L"the supervisor's loop has not turned for " + Num(rec.heartbeatAge) + L" s (more than " +
                              Num(r.stuckSeconds) + L" s): it is stuck");
    if (Starting(r)) {
        // The ending workers are the predecessor's, asked to end: the wait
        // for them is bounded, and nothing of this supervisor has failed.
        std::wstring waitsFor;
        for (const WorkerRecord& w : rec.state.workers)
            if (w.state == WorkerState::Ending)
                waitsFor += (waitsFor.empty() ? L"" : L", ") + WorkerName(w) + L" (process " + std::to_wstring(w.pid) + L")";
        add(ExitWarning, waitsFor.empty() ? std::wstring(L"the supervisor is starting")
                                          : L"the supervisor is starting: it waits for the previous supervisor's "
                                            L"workers to end: " + waitsFor);
        return;
    }
    int64_t lastRun = rec.state.supervisor.started;
    bool anyRuns = false;
    for (const WorkerRecord& w : rec.state.workers) {
        if (w.kind == WorkerKind::Update) continue;
        if (w.state == WorkerState::Running) anyRuns = true;
        if (w.hasExit && w.exitTime > lastRun) lastRun = w.exitTime;
        if (w.state == WorkerState::Delayed)
            add(ExitWarning, WorkerName(w) + L" waits for its crash-loop delay (" + Num(w.starts) +
                                 L" starts, last exit code " + std::to_wstring(w.exitCode) + L")");
        else if (w.state == WorkerState::Ending)
            add(ExitWarning, WorkerName(w) + L" (process " + std::to_wstring(w.pid) +
                                 L") was terminated and has not ended yet");
    }
    if (r.lockObtained && !r.quitRequested && (r.stopRelay || r.stopPushOrig) && !anyRuns) {
        const int64_t idle = AgeSeconds(r.now, lastRun);
        if (idle > r.staleSeconds)
            add(ExitCritical, L"a restart is under way and no worker has run for " + Num(idle) + L" s (more than " +
                                  Num(r.staleSeconds) + L" s)");
    }
}

// What the installation tells: who can write the working folder, whether the
// service comes back after a failure. A system that does not answer the
// second question (Wine 8) is no finding.
void JudgeInstallation(const StatusFacts& r, Problems& found) {
    const auto add = [&](int code, const std::wstring& text) { found.emplace_back(code, text); };
    if (r.workingFolderWriters == FolderWriters::Users)
        add(ExitWarning, L"ordinary users can write the working folder " + r.target.wsPath +
                             L": whoever can write it can plant the records and logs the supervisor reads");
    if (r.serviceState != 0 && r.serviceRestart == RestartOnFailure::Missing)
        add(ExitWarning, L"the service " + r.serviceName +
                             L" is not restarted after a failure: its recovery actions are missing");
}

}  // namespace

StatusVerdict JudgeStatus(const StatusFacts& facts) {
    Problems found;
    JudgeBlock(facts, found);
    JudgeRecord(facts, found);
    JudgeInstallation(facts, found);
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return Rank(a.first) > Rank(b.first); });
    StatusVerdict verdict;
    verdict.exitCode = found.empty() ? ExitOk : found.front().first;
    for (const auto& f : found) verdict.problems.push_back(f.second);
    return verdict;
}

const wchar_t* ExitName(int exitCode) {
    switch (exitCode) {
    case ExitOk: return L"OK";
    case ExitWarning: return L"WARNING";
    case ExitCritical: return L"CRITICAL";
    default: return L"UNKNOWN";
    }
}
