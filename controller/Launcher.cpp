// Starting the worker program once per worker, and ending workers that have
// run longer than the restart limit the worker program answers in slot 10.
#include <cstdint>
#include <cwchar>
#include <string>

#include "ProductInfo.h"
#include "TandrelApp.h"
#include "TextUtil.h"

namespace {

constexpr UINT kOverdueExitCode = 250;
constexpr int64_t kOverdueGraceSeconds = 1800;
// Above this many minutes the limit lies beyond any start time anyway; the
// cap only keeps the arithmetic in range.
constexpr int64_t kMaxRestartMinutes = 1000000000;

// The decimal number at the start of text (after white space), or -1 when
// the text is blank or does not start with a digit.
int64_t RestartMinutes(const wchar_t* text) {
    if (IsBlank(text)) return -1;
    const wchar_t* p = SkipWhitespace(text);
    if (*p < L'0' || *p > L'9') return -1;
    int64_t minutes = 0;
    for (; *p >= L'0' && *p <= L'9'; ++p) {
        minutes = minutes * 10 + (*p - L'0');
        if (minutes > kMaxRestartMinutes) minutes = kMaxRestartMinutes;
    }
    return minutes;
}

}  // namespace

std::wstring WorkerName(const LocationObject& entry) {
    if (std::wcsncmp(entry.locationId, L"...", 3) == 0) return L"Relay";
    if (std::wcsncmp(entry.locationId, L"!!!", 3) == 0) return L"Orig";
    return BoundedText(entry.locationId, kLocationIdUnits);
}

std::wstring UserIdArgument(const std::wstring& user) {
    // An account name with blanks ("NETWORK SERVICE") must stay one token.
    for (wchar_t c : user)
        if (static_cast<unsigned>(c) <= 32) return L"USERID=\"" + user + L"\"";
    return L"USERID=" + user;
}

BOOL CTandrelApp::LaunchWorker(const wchar_t* modeArgs, const wchar_t* subDir, PROCESS_INFORMATION& pi,
                               bool reportFailure, const std::function<void(uint64_t)>& record) {
    const std::wstring cwd = workDir + L"\\" + subDir;
    os_.CreateDirectoryPath(cwd);

    // Start-up fills workerArguments; before it, the text as received.
    const std::wstring& arguments = workerArguments.empty() ? ArgumentText() : workerArguments;
    std::wstring commandLine = L"\"" + workerPath + L"\" " + modeArgs + L" " + arguments + L" ";
    std::wstring user;
    if (os_.UserName(user) && !user.empty()) commandLine += UserIdArgument(user) + L" ";
    commandLine += L"AUTOLOGIN=1";

    WriteTrace(1, L"start: %s , (workdir:%s) ", commandLine.c_str(), cwd.c_str());

    DWORD error = 0;
    if (os_.CreateWorkerProcess(workerPath, commandLine, cwd, pi, error)) {
        // Recorded before it runs: a successor must know every worker of
        // ours, whenever this supervisor ends.
        if (record) record(os_.CreationTimeOf(pi.hProcess));
        os_.ResumeWorker(pi.hThread);
        // Only the process handle is kept; the table owns it from here on.
        os_.CloseProcessHandle(pi.hThread);
        pi.hThread = nullptr;
        return TRUE;
    }
    const int code = static_cast<int>(error);
    if (reportFailure) WriteErrorLog(LogError, L"Create \"%s\" failed, last error: %d", workerPath.c_str(), code);
    WriteTrace(1, L"Create \"%s\" failed, last error: %d", workerPath.c_str(), code);
    return FALSE;
}

void CTandrelApp::NoteWorkerStarted(LocationObject& entry, uint64_t created) {
    entry.notRunning = false;
    entry.startTime = clock_.Now();
    entry.startTick = clock_.MonotonicMs();
    entry.created = created;
    ++entry.stats.starts;
    PublishState();
}

BOOL CTandrelApp::StartRelay(bool completingRestart) {
    LocationObject& entry = locationObjects[0];
    if (!entry.notRunning || StartBlockedByEnding(ReplRelay, std::wstring())) return FALSE;
    replMem.Read();
    // A request that came after this pass read the block keeps its flags,
    // and nothing is started for it.
    if (!replMem.ClearStopRelay(completingRestart) &&
        (replMem.Data().QuitRequested || (!completingRestart && replMem.Data().StopRelay)))
        return FALSE;
    // Ask the worker program for a fresh locations list; it is read once
    // when the answer arrives.
    replMem.SetText(TextLocations, L"<<<<LOCATIONS>>>>");
    replMem.WriteTexts();
    locationsLoaded = 0;
    const BOOL started = LaunchWorker(L"-repl=relay", L"relay", entry.process, !entry.throttle.reported,
                                      [&](uint64_t created) { NoteWorkerStarted(entry, created); });
    if (started) {
        WriteTrace(1, L"ReplRelay start succeeded");
    } else {
        NoteWorkerEnd(entry.throttle, L"Relay", 0, 0, true);
    }
    return started;
}

BOOL CTandrelApp::StartOrig() {
    LocationObject& entry = locationObjects[1];
    if (!entry.notRunning || StartBlockedByEnding(ReplOrig, std::wstring())) return FALSE;
    replMem.Read();
    if (!replMem.ClearStopPushOrig() && (replMem.Data().QuitRequested || replMem.Data().StopRelay)) return FALSE;
    const BOOL started = LaunchWorker(L"-repl=orig", L"orig", entry.process, !entry.throttle.reported,
                                      [&](uint64_t created) { NoteWorkerStarted(entry, created); });
    if (started) {
        WriteTrace(1, L"ReplOrig start succeeded");
    } else {
        NoteWorkerEnd(entry.throttle, L"Orig", 0, 0, true);
    }
    return started;
}

BOOL CTandrelApp::StartPush(int index) {
    if (index < 0 || index >= objectCount) return FALSE;
    LocationObject& entry = locationObjects[index];
    if (!entry.notRunning) return FALSE;
    const std::wstring id = BoundedText(entry.locationId, kLocationIdUnits);
    if (StartBlockedByEnding(ReplPush, id)) return FALSE;
    const std::wstring modeArgs = L"-repl=push PushStartLocation=" + id;
    const std::wstring subDir = L"push_" + id;
    replMem.Read();
    if (!replMem.ClearStopPushOrig() && (replMem.Data().QuitRequested || replMem.Data().StopRelay)) return FALSE;
    const BOOL started = LaunchWorker(modeArgs.c_str(), subDir.c_str(), entry.process, !entry.throttle.reported,
                                      [&](uint64_t created) { NoteWorkerStarted(entry, created); });
    if (started) {
        WriteTrace(1, L"ReplPush start succeeded for: %s", id.c_str());
    } else {
        NoteWorkerEnd(entry.throttle, id, 0, 0, true);
    }
    return started;
}

void CTandrelApp::KillOverdueWorkers() {
    const int64_t minutes = RestartMinutes(replMem.TextOf(TextRestartReplicator));
    if (minutes <= 0) return;  // not answered, not a number, or switched off
    const uint64_t limitMs = static_cast<uint64_t>(minutes * 60 + kOverdueGraceSeconds) * 1000;
    const int64_t now = clock_.Now();
    const uint64_t nowMs = clock_.MonotonicMs();

    // Terminated ones: ending until their processes have ended, which
    // TerminateProcess does not wait for.
    const size_t firstTerminated = endingProcesses.size();
    for (int i = 0; i < objectCount; ++i) {
        LocationObject& entry = locationObjects[i];
        // Run time on the monotonic clock: a clock set forward ends nobody.
        if (entry.notRunning || !(nowMs - entry.startTick > limitMs)) continue;
        const std::wstring name = WorkerName(entry);
        DWORD error = 0;
        if (os_.Terminate(entry.process.hProcess, kOverdueExitCode, error)) {
            WriteErrorLog(LogError, L"Successfully Killed Replicator: %s Process!", name.c_str());
            NoteEndInsideLock(name, entry.process.dwProcessId, true);
            EndingProcess ending;
            ending.mode = entry.mode;
            ending.location = entry.mode == ReplPush ? BoundedText(entry.locationId, kLocationIdUnits) : std::wstring();
            ending.process = entry.process.hProcess;
            ending.pid = entry.process.dwProcessId;
            ending.created = entry.created;
            ending.name = name;
            endingProcesses.push_back(ending);
            entry.process = PROCESS_INFORMATION{};
            entry.created = 0;
            entry.notRunning = true;
            entry.stats.hasExit = true;
            entry.stats.lastExitCode = kOverdueExitCode;
            entry.stats.lastExitTime = now;
            ++entry.stats.overdueKills;
            stateDirty = true;
        } else {
            // The product texts are not a format: the number goes in as text.
            const std::wstring message = L"Killing " + GetFullName() + L" Replicator " + GetYear() +
                                         L" Process failed: " + std::to_wstring(static_cast<int>(error));
            WriteErrorLog(LogError, L"%s", message.c_str());
        }
    }
    if (endingProcesses.size() == firstTerminated) return;
    // Usually they end at once and are started again in this pass; one that
    // does not gets no replacement until it has.
    WaitForEnds(kTerminationWaitMs);
    for (EndingProcess& p : endingProcesses) {
        if (p.reported) continue;
        p.reported = true;
        WriteErrorLog(LogError,
                      L"Worker %s (process %u) was terminated but has not ended after %d s; it is started again once it "
                      L"has ended.",
                      p.name.c_str(), static_cast<unsigned>(p.pid), static_cast<int>(kTerminationWaitMs / 1000));
    }
}
