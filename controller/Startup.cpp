// Start-up of the controller: the command line, the names derived from
// PRGPATH, the role decision by the single-instance mutex and the
// supervisor's first write of the shared block.
#include <cstdint>
#include <cstdio>
#include <cwchar>

#include "SupervisorNames.h"
#include "TandrelApp.h"
#include "TextUtil.h"

namespace {

// Owner of the writable copy that the tokeniser cuts in place.
class DupText {
public:
    explicit DupText(const std::wstring& text) : text_(DupString(text.c_str(), -1)) {}
    ~DupText() { FreeString(&text_); }
    DupText(const DupText&) = delete;
    DupText& operator=(const DupText&) = delete;
    wchar_t* get() const { return text_; }

private:
    wchar_t* text_;
};

// "-TraceRepl=N": a decimal number, 0 when there is none; out-of-range values
// are clamped rather than wrapped.
int TraceLevelOf(const wchar_t* number) {
    const long long value = std::wcstoll(number, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int>(value);
}

// The requests the supervisor posts into slots 0 to 11; the worker program
// replaces them by its answers.
const wchar_t* const kStartupRequests[] = {
    L"#TxREPL601 Close",
    L"#TxREPL602 Quit",
    L"#TxREPL603 Restart",
    L"#TxREPL604  running time (Starttime - LastTime): ",
    L"#TxREPL605 Tandrel is waiting while Workerprogramms terminate...",
    L"#TxREPL606 Tandrel will restart Workerprogramms ...",
    L"#TxREPL607 Push Files",
    L"#TxREPL608 Relay Files",
    L"$(REPL_UPDATEFILEDATA:-)",
    L"$(REPL_KeepLogFileDays:-14)",
    L"$(REPL_RESTART_REPLICATOR:-60)",
    L"<<<<LOCATIONS>>>>",
};

constexpr unsigned long kRefusedSupervisorWaitMs = 15000;

}  // namespace

bool CTandrelApp::ParseArgs() {
    traceLevel = 0;
    isSupervisor = false;

    std::wstring current;
    if (os_.CurrentDirectory(current)) workDir = current;

    std::wstring modulePath;
    if (!os_.ModulePath(modulePath) || IsBlank(modulePath)) return false;
    const std::wstring programDir = DirPart(modulePath);
    if (IsBlank(programDir)) return false;
    workerPath = programDir + L"Korvex.exe";

    if (IsBlank(workDir)) {
        // A program in C:\PRG\bin works under C:\PRG\work.
        workDir = DirPart(programDir.substr(0, programDir.size() - 1)) + L"work";
    }
    os_.CreateDirectoryPath(workDir);

    const std::wstring& text = ArgumentText();
    DupText copy(text);
    wchar_t* cursor = copy.get();
    std::wstring prgValue;
    size_t prgTokenStart = 0, prgTokenEnd = 0;
    for (;;) {
        const size_t tokenStart = cursor ? static_cast<size_t>(SkipWhitespace(cursor) - copy.get()) : 0;
        wchar_t* token = NextToken(&cursor);
        if (!token) break;
        if (IsBlank(token)) continue;
        if (_wcsnicmp(token, L"prgpath=", 8) == 0) {
            prgValue = StripQuotes(SkipWhitespace(token + 8));
            prgTokenStart = tokenStart;
            prgTokenEnd = static_cast<size_t>(TokenEnd(text.c_str() + tokenStart) - text.c_str());
        } else if (_wcsnicmp(token, L"-TraceRepl", 10) == 0) {
            const wchar_t* rest = SkipWhitespace(token + 10);
            traceLevel = *rest == L'=' ? TraceLevelOf(rest + 1) : 1;
        } else if (_wcsicmp(token, L"-NoDialogRepl") == 0) {
            noDialog = true;
        }
    }

    const std::wstring trimmedValue = TrimPrgPath(prgValue);
    prgPath = ToUpper(trimmedValue);
    workerArguments = text;
    // The workers derive the block's name from the PRGPATH they are given: a
    // value that was cleaned up here reaches them cleaned up, and a drive
    // root without a quote behind its backslash.
    const bool quoteAfterBackslash = !trimmedValue.empty() && trimmedValue.back() == L'\\' &&
                                     text.find(L'"', prgTokenStart) < prgTokenEnd;
    if (trimmedValue != prgValue || quoteAfterBackslash)
        workerArguments.replace(prgTokenStart, prgTokenEnd - prgTokenStart, PrgPathToken(trimmedValue));

    if (IsBlank(prgPath)) {
        WriteTrace(1, L"PRGPATH is empty!");
        WriteErrorLog(LogFatal, L"PRGPATH is empty!");
        return false;
    }

    mutexName = NormalizePath(prgPath);
    sharedMemoryName = mutexName + L"_SHAREDMEM";

    WriteTrace(1, L"PRGPATH         =%s", prgPath.c_str());
    WriteTrace(1, L"MutexName       =%s", mutexName.c_str());
    WriteTrace(1, L"SharedMemoryName=%s", sharedMemoryName.c_str());
    return true;
}

void CTandrelApp::UseGlobalNamesWhereFound() {
    const SupervisorLocation where = LocateSupervisor(mutexName, SystemMutexProbe());
    if (!where.global) return;
    mutexName = where.mutexName;
    sharedMemoryName = where.sharedMemoryName;
    WriteTrace(1, L"Supervisor found in the global namespace: SharedMemoryName=%s", sharedMemoryName.c_str());
}

BOOL CTandrelApp::InitInstance() {
    if (!ParseArgs()) return FALSE;

    WriteTrace(1, L"Tandrel ProductVersion 5.5.0.0 FileVersion 5.5.0.3  (12.10.2004) ---------------------");

    if (!noDialog) {
        UseGlobalNamesWhereFound();
    } else if (MutexExists(SystemMutexProbe().ProbeMutex(kGlobalPrefix + mutexName))) {
        // A supervisor for this PRGPATH in another session (the service's
        // runs in the services' own) shows only under the "Global\" name;
        // started beside it, this one would run a second set of workers.
        WriteTrace(1, L"Supervisor found in the global namespace: MutexName=%s%s", kGlobalPrefix, mutexName.c_str());
        RefuseSecondSupervisor();
        return FALSE;
    }
    mutex.Create(mutexName.c_str());
    if (!mutex.IsValid()) {
        const int error = static_cast<int>(mutex.lastError);
        std::printf("CreateMutex error: %d\n", error);
        std::fflush(stdout);
        // The program has no console: the error file is where an operator
        // can see why it did not start.
        WriteErrorLog(LogError, L"CreateMutex error: %d", error);
        return FALSE;
    }

    const bool existed = mutex.AlreadyExists();
    if (!existed && !noDialog) {
        WriteErrorLog(LogWarning, L"Tandrel called without Arg. -NoDialogRepl and Tandrel.exe is not running.");
        // Held while this instance ends, the name would refuse a supervisor
        // that starts in that moment.
        mutex.Close();
        return FALSE;
    }
    if (existed && noDialog) {
        RefuseSecondSupervisor();
        return FALSE;
    }

    if (existed) {
        // Dialog instance: it shares nothing with the supervisor but the
        // block. It must not keep the name alive: if the supervisor dies
        // while the window is open, the next one has to be able to start.
        mutex.Close();
        isSupervisor = false;
        WriteTrace(1, L"CreateMutex opened existing mutex");
        replMem.Attach(sharedMemoryName.c_str());
        replMem.NoteHolderIdentity();
        // One attempt per tick: a lock word left held must not freeze the window.
        replMem.SetLockAttempts(1);
        SetExitCode(static_cast<int>(RunDialog()));
        return FALSE;
    }

    isSupervisor = true;
    WriteTrace(1, L"CreateMutex created new mutex");
    replMem.NoteHolderIdentity();
    replMem.SetLockArbiter(this);
    // A failed attach leaves every later block operation failing quietly; the
    // supervisor then runs on its local copy.
    replMem.Attach(sharedMemoryName.c_str());
    TakeOverBlock();
    startTime = clock_.Now();
    startTickMs = clock_.MonotonicMs();
    WriteTrace(1, L"Global memory initialized");
    return TRUE;
}

void CTandrelApp::RefuseSecondSupervisor() {
    WriteErrorLog(LogWarning, L"Tandrel called with Arg. -NoDialogRepl and Tandrel.exe is allready running.");
    // Held through the wait, the mutex would make the service and Tandrelctl
    // take this ending instance for a running supervisor.
    mutex.Close();
    sleeper_.Sleep(kRefusedSupervisorWaitMs);
}

bool CTandrelApp::TakeOverBlock() {
    OpenPredecessorWorkers();
    // The record is this supervisor's from here on: it names the old workers
    // it waits for, and its heartbeat shows the wait is alive.
    PublishState();
    // A quit found now was a predecessor's: cleared, so that one that comes
    // from now on is known to be for this supervisor. (A word left held by an
    // ended party of this system is taken over here too, so that the stop
    // flags reach the old workers.)
    if (replMem.IsAttached() && replMem.ClearStaleQuit())
        WriteTrace(2, L"The quit request in the block was the previous Tandrel's");
    if (!endingProcesses.empty()) StopPredecessorWorkers();
    // Not attached: the supervisor runs on its local copy, as it always did.
    blockInitialized = WriteInitialBlock() || !replMem.IsAttached();
    PublishState();
    return blockInitialized;
}

bool CTandrelApp::WriteInitialBlock() {
    // Written whole from zeros, so nothing an earlier run left in the block
    // survives: flags, status sections, answers.
    replMem.Data() = ReplMemData{};
    replMem.SetPrgPath(prgPath.c_str());
    for (int slot = 0; slot < static_cast<int>(sizeof kStartupRequests / sizeof kStartupRequests[0]); ++slot)
        replMem.SetText(slot, kStartupRequests[slot]);
    replMem.Data().Initialized = 1;
    // A quit that came while this supervisor started (a service stop during
    // its wait for the old workers) is not wiped by this write.
    bool quitCarried = false;
    const bool written = replMem.WriteKeepingQuit(quitCarried);
    if (quitCarried)
        WriteErrorLog(LogInfo, L"A quit request arrived while Tandrel was starting: it ends without starting workers.");
    return written;
}

std::wstring CTandrelApp::StateFilePath() const {
    std::wstring path = workDir;
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    return path + kStateFileName;
}

void CTandrelApp::OpenPredecessorWorkers() {
    std::string bytes;
    SupervisorState previous;
    if (!os_.ReadWholeFile(StateFilePath(), bytes) || !ParseState(bytes, previous)) return;
    // Another supervisor's record in the same folder names no worker of ours.
    if (_wcsicmp(previous.supervisor.block.c_str(), sharedMemoryName.c_str()) != 0) {
        WriteTrace(1, L"The record %s belongs to the block %s, not to this one", StateFilePath().c_str(),
                   previous.supervisor.block.c_str());
        return;
    }
    // Once per frame, across supervisors too: a start made by the
    // predecessor in this frame counts (a time beyond two days is no frame).
    const int64_t now = clock_.Now();
    if (previous.supervisor.nextUpdate > now && previous.supervisor.nextUpdate - now <= 2 * 86400)
        nextStartUpdateTime = previous.supervisor.nextUpdate;

    for (const WorkerRecord& w : previous.workers) {
        if (w.pid == 0) continue;
        HANDLE process = os_.OpenRecordedProcess(w.pid, w.created);
        if (!process) continue;  // ended, or its id now names another process
        if (w.kind == WorkerKind::Update) {
            if (updateProcess.hProcess) {
                os_.CloseProcessHandle(process);
                continue;
            }
            // The update ignores stop flags: it is let finish as this
            // supervisor's own, so that no second one starts beside it.
            updateProcess = PROCESS_INFORMATION{};
            updateProcess.hProcess = process;
            updateProcess.dwProcessId = w.pid;
            updateCreated = w.created;
            updateStartTime = w.started;
            WriteErrorLog(LogInfo, L"The update worker of the previous Tandrel (process %u) still runs: it is taken over.",
                          static_cast<unsigned>(w.pid));
            continue;
        }
        EndingProcess p;
        p.mode = w.kind == WorkerKind::Relay ? ReplRelay : w.kind == WorkerKind::Orig ? ReplOrig : ReplPush;
        p.location = w.kind == WorkerKind::Push ? w.location : std::wstring();
        p.process = process;
        p.pid = w.pid;
        p.created = w.created;
        p.name = w.kind == WorkerKind::Relay ? L"Relay" : w.kind == WorkerKind::Orig ? L"Orig" : w.location;
        endingProcesses.push_back(p);
    }
}

void CTandrelApp::StopPredecessorWorkers() {
    // Their flags stay set until the last of them has ended: a worker that
    // looks at them only now and then must still find them. Nothing else
    // decides here, whatever ControllerEnded says: a quit ends the loop at
    // the first worker end and leaves the others running.
    std::wstring names;
    for (const EndingProcess& p : endingProcesses)
        names += (names.empty() ? L"" : L", ") + p.name + L" (process " + std::to_wstring(p.pid) + L")";
    WriteErrorLog(LogWarning,
                  L"%d workers of the previous Tandrel still run: %s; they are asked to end (%s), waiting up to %d s.",
                  static_cast<int>(endingProcesses.size()), names.c_str(), sharedMemoryName.c_str(),
                  kPredecessorWaitSeconds);
    WriteTrace(1, L"Waiting up to %d s for %d workers of the previous Tandrel", kPredecessorWaitSeconds,
               static_cast<int>(endingProcesses.size()));

    // Posting the flags must not wait on a word a slow worker holds: one
    // attempt each time, and the give-ups of these tries decide nothing.
    replMem.SetLockAttempts(1);
    replMem.SetLockArbiter(nullptr);
    int waitedMs = 0;
    for (;;) {
        // Posted again each time: the worker side may clear the flags of a
        // restart once its own workers have ended.
        replMem.RequestRestart();
        WaitForEnds(0);
        // A quit for this supervisor (the service stops): the flags stay set
        // for the old workers, and there is no set of its own to start.
        if (replMem.Read() && replMem.Data().QuitRequested) {
            WriteTrace(1, L"A quit request arrived while waiting for the workers of the previous Tandrel");
            break;
        }
        if (endingProcesses.empty() || waitedMs >= kPredecessorWaitSeconds * 1000) break;
        if (stateDirty || HeartbeatDue()) PublishState();
        sleeper_.Sleep(kPredecessorPollMs);
        waitedMs += static_cast<int>(kPredecessorPollMs);
    }
    replMem.SetLockAttempts(ReplMemManager::kLockAttempts);
    replMem.SetLockArbiter(this);

    if (replMem.Data().QuitRequested) return;
    if (endingProcesses.empty()) {
        WriteTrace(1, L"Workers of the previous Tandrel ended after %d ms", waitedMs);
        return;
    }
    for (EndingProcess& p : endingProcesses) {
        DWORD error = 0;
        if (os_.Terminate(p.process, kTerminatedExitCode, error)) {
            NoteEndInsideLock(p.name, p.pid, true);
            WriteErrorLog(LogError,
                          L"Worker %s (process %u) of the previous Tandrel did not end within %d s of its stop request; "
                          L"it was terminated.",
                          p.name.c_str(), static_cast<unsigned>(p.pid), kPredecessorWaitSeconds);
        } else {
            WriteErrorLog(LogError,
                          L"Worker %s (process %u) of the previous Tandrel did not end within %d s of its stop request "
                          L"and could not be terminated (error %d).",
                          p.name.c_str(), static_cast<unsigned>(p.pid), kPredecessorWaitSeconds, static_cast<int>(error));
        }
    }
    WaitForEnds(kTerminationWaitMs);
    for (EndingProcess& p : endingProcesses) {
        p.reported = true;
        WriteErrorLog(LogError, L"Worker %s (process %u) has not ended; no worker of its kind is started until it has.",
                      p.name.c_str(), static_cast<unsigned>(p.pid));
    }
}

void CTandrelApp::WaitForEnds(unsigned long ms) {
    constexpr unsigned long kSliceMs = 100;
    for (unsigned long waited = 0;; waited += kSliceMs) {
        CheckEndingProcesses();
        if (endingProcesses.empty() || waited >= ms) return;
        sleeper_.Sleep(kSliceMs);
    }
}
