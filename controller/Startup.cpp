// Start-up of the controller: the command line, the names derived from
// PRGPATH, the role decision by the single-instance mutex and the
// supervisor's first write of the shared block.
#include <cstdint>
#include <cstdio>
#include <cwchar>

#include "BlockRequests.h"
#include "FolderSecurity.h"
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
    log_.SetTraceLevel(0);
    SetSupervisor(false);

    std::wstring current;
    if (os_.CurrentDirectory(current)) names_.workDir = current;

    std::wstring modulePath;
    if (!os_.ModulePath(modulePath) || IsBlank(modulePath)) return false;
    const std::wstring programDir = DirPart(modulePath);
    if (IsBlank(programDir)) return false;
    names_.workerPath = programDir + L"Korvex.exe";

    if (IsBlank(names_.workDir)) {
        // A program in C:\PRG\bin works under C:\PRG\work.
        names_.workDir = DirPart(programDir.substr(0, programDir.size() - 1)) + L"work";
    }
    os_.CreateDirectoryPath(names_.workDir);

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
            log_.SetTraceLevel(*rest == L'=' ? TraceLevelOf(rest + 1) : 1);
        } else if (_wcsicmp(token, L"-NoDialogRepl") == 0) {
            names_.noDialog = true;
        }
    }

    const std::wstring trimmedValue = TrimPrgPath(prgValue);
    names_.prgPath = ToUpper(trimmedValue);
    names_.workerArguments = text;
    // The workers derive the block's name from the PRGPATH they are given: a
    // value that was cleaned up here reaches them cleaned up, and a drive
    // root without a quote behind its backslash.
    const bool quoteAfterBackslash = !trimmedValue.empty() && trimmedValue.back() == L'\\' &&
                                     text.find(L'"', prgTokenStart) < prgTokenEnd;
    if (trimmedValue != prgValue || quoteAfterBackslash)
        names_.workerArguments.replace(prgTokenStart, prgTokenEnd - prgTokenStart, PrgPathToken(trimmedValue));

    if (IsBlank(names_.prgPath)) {
        log_.WriteTrace(1, L"PRGPATH is empty!");
        log_.WriteErrorLog(LogFatal, L"PRGPATH is empty!");
        return false;
    }

    names_.mutexName = NormalizePath(names_.prgPath);
    names_.sharedMemoryName = names_.mutexName + L"_SHAREDMEM";

    ConfigureParts();
    log_.WriteTrace(1, L"PRGPATH         =%s", names_.prgPath.c_str());
    log_.WriteTrace(1, L"MutexName       =%s", names_.mutexName.c_str());
    log_.WriteTrace(1, L"SharedMemoryName=%s", names_.sharedMemoryName.c_str());
    return true;
}

void CTandrelApp::UseGlobalNamesWhereFound() {
    const SupervisorLocation where = LocateSupervisor(names_.mutexName, SystemMutexProbe());
    if (!where.global) return;
    names_.mutexName = where.mutexName;
    names_.sharedMemoryName = where.sharedMemoryName;
    ConfigureParts();
    log_.WriteTrace(1, L"Supervisor found in the global namespace: SharedMemoryName=%s", names_.sharedMemoryName.c_str());
}

BOOL CTandrelApp::InitInstance() {
    if (!ParseArgs()) return FALSE;

    log_.WriteTrace(1, L"Tandrel ProductVersion 5.5.0.0 FileVersion 5.5.0.3  (12.10.2004) ---------------------");

    if (!names_.noDialog) {
        UseGlobalNamesWhereFound();
    } else if (MutexExists(SystemMutexProbe().ProbeMutex(kGlobalPrefix + names_.mutexName))) {
        // A supervisor for this PRGPATH in another session (the service's
        // runs in the services' own) shows only under the "Global\" name;
        // started beside it, this one would run a second set of workers.
        log_.WriteTrace(1, L"Supervisor found in the global namespace: MutexName=%s%s", kGlobalPrefix, names_.mutexName.c_str());
        RefuseSecondSupervisor();
        return FALSE;
    }
    mutex_.Create(names_.mutexName.c_str());
    log_.SetRole(mutex_.WasHeld(), isSupervisor_);
    if (!mutex_.IsValid()) {
        const int error = static_cast<int>(mutex_.LastError());
        std::printf("CreateMutex error: %d\n", error);
        std::fflush(stdout);
        // The program has no console: the error file is where an operator
        // can see why it did not start.
        log_.WriteErrorLog(LogError, L"CreateMutex error: %d", error);
        return FALSE;
    }

    const bool existed = mutex_.AlreadyExists();
    if (!existed && !names_.noDialog) {
        log_.WriteErrorLog(LogWarning, L"Tandrel called without Arg. -NoDialogRepl and Tandrel.exe is not running.");
        // Held while this instance ends, the name would refuse a supervisor
        // that starts in that moment.
        mutex_.Close();
        return FALSE;
    }
    if (existed && names_.noDialog) {
        RefuseSecondSupervisor();
        return FALSE;
    }
    if (names_.noDialog && !TakeGlobalMutex()) {
        RefuseSecondSupervisor();
        return FALSE;
    }

    if (existed) {
        // Dialog instance: it shares nothing with the supervisor but the
        // block. It must not keep the name alive: if the supervisor dies
        // while the window is open, the next one has to be able to start.
        mutex_.Close();
        SetSupervisor(false);
        log_.WriteTrace(1, L"CreateMutex opened existing mutex");
        replMem_.Attach(names_.sharedMemoryName.c_str());
        replMem_.NoteHolderIdentity();
        // One attempt per tick: a lock word left held must not freeze the window.
        replMem_.SetLockAttempts(1);
        SetExitCode(static_cast<int>(RunDialog()));
        return FALSE;
    }

    if (handover_.OpenPredecessorWorkers(names_.sharedMemoryName) == PredecessorHandover::Found::LiveSupervisor) {
        RefuseSecondSupervisor();
        return FALSE;
    }
    SetSupervisor(true);
    log_.WriteTrace(1, L"CreateMutex created new mutex");
    NoteOpenWorkingFolder();
    replMem_.NoteHolderIdentity();
    replMem_.SetLockArbiter(&arbiter_);
    // A failed attach leaves every later block operation failing quietly; the
    // supervisor then runs on its local copy.
    replMem_.Attach(names_.sharedMemoryName.c_str());
    // Its start is now, before the wait for a predecessor's workers: the
    // records of that wait name it too.
    recorder_.MarkStarted();
    TakeOverBlock();
    recorder_.MarkRunning();
    log_.WriteTrace(1, L"Global memory initialized");
    return TRUE;
}

bool CTandrelApp::TakeGlobalMutex() {
    switch (mutex_.CreateGlobal(names_.mutexName)) {
    case GlobalMutex::Held:
        return true;
    case GlobalMutex::NotPermitted:
        // Then a supervisor of another session does not see this one; the
        // record in the working folder still keeps it from taking this
        // one's workers for a predecessor's.
        log_.WriteTrace(1, L"This account may not create global objects: no mutex %s%s", kGlobalPrefix,
                        names_.mutexName.c_str());
        return true;
    case GlobalMutex::Taken:
        log_.WriteTrace(1, L"Supervisor found in the global namespace: MutexName=%s%s", kGlobalPrefix,
                        names_.mutexName.c_str());
        return false;
    }
    return false;
}

void CTandrelApp::NoteOpenWorkingFolder() {
    DWORD error = 0;
    const FolderWriters writers = WhoCanWriteFolder(names_.workDir, error);
    if (writers == FolderWriters::Users)
        log_.WriteErrorLog(LogWarning,
                           L"Ordinary users (Users, Authenticated Users, Everyone or INTERACTIVE) can write the working "
                           L"folder %s: whoever can write it can plant the records and logs that Tandrel reads. Let "
                           L"only SYSTEM, Administrators and the service's account write it.",
                           names_.workDir.c_str());
    else if (writers == FolderWriters::Unknown)
        log_.WriteTrace(2, L"The security of the working folder %s cannot be read (error %d)", names_.workDir.c_str(),
                        static_cast<int>(error));
}

void CTandrelApp::RefuseSecondSupervisor() {
    log_.WriteErrorLog(LogWarning, L"Tandrel called with Arg. -NoDialogRepl and Tandrel.exe is allready running.");
    // Held through the wait, the mutex would make the service and Tandrelctl
    // take this ending instance for a running supervisor.
    mutex_.Close();
    sleeper_.Sleep(kRefusedSupervisorWaitMs);
}

bool CTandrelApp::TakeOverBlock() {
    handover_.EndNeverRunWorkers();
    // The record is this supervisor's from here on: it names the old workers
    // it waits for, and its heartbeat shows the wait is alive.
    recorder_.Publish();
    // A quit found now was posted before this supervisor started: cleared,
    // so that one that comes from now on is known to be for it. One that a
    // slow worker's hold of the word keeps from being cleared is still
    // judged by this first look, not read later as a new one. (A word left
    // held by an ended party of this system is taken over here too, so that
    // the stop flags reach the old workers.)
    const StaleQuit stale = replMem_.IsAttached() ? BlockRequests(replMem_).ClearStaleQuit() : StaleQuit::None;
    staleQuitStands_ = stale == StaleQuit::Pending;
    if (stale != StaleQuit::None) log_.WriteTrace(2, L"The quit request in the block was the previous Tandrel's");
    if (staleQuitStands_)
        log_.WriteTrace(1, L"The previous Tandrel's quit request stands while the lock is held: it is cleared once the "
                        L"lock is obtained");
    if (!table_.NothingEnding()) handover_.StopPredecessorWorkers(names_.sharedMemoryName, staleQuitStands_);
    // Not attached: the supervisor runs on its local copy, as it always did.
    blockInitialized_ = WriteInitialBlock() || !replMem_.IsAttached();
    recorder_.Publish();
    return blockInitialized_;
}

bool CTandrelApp::WriteInitialBlock() {
    // Written whole from zeros, so nothing an earlier run left in the block
    // survives: flags, status sections, answers.
    replMem_.Data() = ReplMemData{};
    replMem_.SetPrgPath(names_.prgPath.c_str());
    for (int slot = 0; slot < static_cast<int>(sizeof kStartupRequests / sizeof kStartupRequests[0]); ++slot)
        replMem_.SetText(slot, kStartupRequests[slot]);
    replMem_.Data().Initialized = 1;
    // A quit that came while this supervisor started (a service stop during
    // its wait for the old workers) is not wiped by this write.
    bool quitCarried = false;
    const bool written = BlockRequests(replMem_).WriteKeepingQuit(quitCarried, staleQuitStands_);
    if (written) staleQuitStands_ = false;
    if (quitCarried)
        log_.WriteErrorLog(LogInfo, L"A quit request arrived while Tandrel was starting: it ends without starting workers.");
    return written;
}
