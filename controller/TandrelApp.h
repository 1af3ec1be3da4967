// The controller's application object: the role decision at start-up, and
// for the supervisor the parts that each own their state (the handover from
// a predecessor, the lock arbiter, the record, the worker table and
// launcher, the update scheduler, the logs), wired together, and the loop
// that drives them.
#pragma once

#include <cstdint>
#include <string>

#include <windows.h>

#include "Application.h"
#include "Clock.h"
#include "ControllerLog.h"
#include "ControllerOs.h"
#include "Handles.h"
#include "LockArbiter.h"
#include "PredecessorHandover.h"
#include "ReplMemManager.h"
#include "StateRecorder.h"
#include "SupervisorState.h"
#include "UpdateScheduler.h"
#include "WorkerLauncher.h"
#include "WorkerModes.h"
#include "WorkerTable.h"

// What a supervisor finds when it also takes the mutex's "Global\" name.
enum class GlobalMutex {
    Held,          // created, or its own already (in the services' session both names are one object)
    NotPermitted,  // this account may not create global objects: the session's name alone marks it
    Taken,         // another live supervisor holds it
};

// Holds the single-instance mutex; holding it marks a running supervisor.
// Created with a DACL of its own (SYSTEM, Administrators, this account) and
// owned by the creating thread, so that a second look from the same thread
// tells its own mutex from another supervisor's.
class NamedMutex {
public:
    NamedMutex() = default;
    ~NamedMutex() { Close(); }
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    void Create(const wchar_t* name);
    // A supervisor's second name, "Global\" + name, where a supervisor of
    // another session (the service's, one started on a desktop) sees it.
    GlobalMutex CreateGlobal(const std::wstring& name);
    // Lets go of the handles once the role is decided, so that only a
    // supervisor keeps the names alive.
    void Close();
    bool IsValid() const { return handle_.valid(); }
    bool HoldsGlobal() const { return global_.valid(); }
    // A handle was obtained, whether or not it is still held.
    bool WasHeld() const { return wasHeld_; }
    bool AlreadyExists() const { return lastError_ == ERROR_ALREADY_EXISTS; }
    DWORD LastError() const { return lastError_; }

private:
    DWORD lastError_ = 0;
    fw::UniqueHandle handle_;
    fw::UniqueHandle global_;
    bool owned_ = false;        // handle_'s mutex is owned by this thread
    bool globalOwned_ = false;  // so is global_'s, once more
    bool wasHeld_ = false;
};

// What start-up derives from the command line and the program's place.
struct ControllerNames {
    std::wstring prgPath;
    std::wstring workerPath;
    std::wstring mutexName;
    std::wstring sharedMemoryName;
    std::wstring workDir;
    // The argument text handed to the workers: the controller's own, with a
    // PRGPATH token rewritten when its value had to be cleaned up.
    std::wstring workerArguments;
    bool noDialog = false;
};

class CTandrelApp : public fw::Application {
public:
    explicit CTandrelApp(IClock& clock = SystemClock(), ISleeper& sleeper = SystemSleeper(),
                         IControllerOs& os = SystemControllerOs());
    ~CTandrelApp() override;
    CTandrelApp(const CTandrelApp&) = delete;
    CTandrelApp& operator=(const CTandrelApp&) = delete;

    BOOL InitInstance() override;
    int Run() override;

    // Start-up (command line, names, role).
    bool ParseArgs();
    // Refused start: a supervisor for this PRGPATH runs (here or, under the
    // "Global\" name, in another session). Lets go of the mutex first.
    void RefuseSecondSupervisor();
    // A supervisor also holds its mutex under "Global\" where it may; false
    // when another live supervisor holds that name.
    bool TakeGlobalMutex();
    // The supervisor's error log says at each start when ordinary users can
    // write its working folder.
    void NoteOpenWorkingFolder();
    // Takes the block over: ends the workers a predecessor left running
    // (found at start-up, named exactly by its record in the working folder),
    // then writes the block whole. False when the write failed.
    bool TakeOverBlock();
    bool WriteInitialBlock();
    // Dialog instance: takes the "Global\" names when the supervisor is
    // found under them (one that the service runs in its own session).
    void UseGlobalNamesWhereFound();
    // Dialog instance: shows the controller dialog over the block, returns
    // its modal result.
    virtual INT_PTR RunDialog();

    const ControllerNames& Names() const { return names_; }
    bool IsSupervisor() const { return isSupervisor_; }
    // A loop driven without the start-up's role decision (tests, tools)
    // takes the role here.
    void SetSupervisor(bool supervisor);
    const NamedMutex& Mutex() const { return mutex_; }
    // False only while a start-up write waits for the lock.
    bool BlockInitialized() const { return blockInitialized_; }

    // The parts.
    ReplMemManager& ReplMem() { return replMem_; }
    ControllerLog& Log() { return log_; }
    StateRecorder& Recorder() { return recorder_; }
    LockArbiter& Arbiter() { return arbiter_; }
    WorkerLauncher& Launcher() { return launcher_; }
    WorkerTable& Table() { return table_; }
    const WorkerTable& Table() const { return table_; }
    UpdateScheduler& Scheduler() { return scheduler_; }
    LogRetention& Retention() { return retention_; }

protected:
    IClock& clock_;
    ISleeper& sleeper_;
    IControllerOs& os_;

private:
    // The names reach the parts that state them.
    void ConfigureParts();

    ControllerNames names_;
    NamedMutex mutex_;
    bool isSupervisor_ = false;
    bool blockInitialized_ = true;
    // A quit that predates this supervisor still stands in the block (its
    // clear waited for a held word): it decides nothing, and the block's
    // first write clears it.
    bool staleQuitStands_ = false;
    ControllerLog log_;
    ReplMemManager replMem_;
    StateRecorder recorder_;
    WorkerLauncher launcher_;
    LockArbiter arbiter_;
    WorkerTable table_;
    UpdateScheduler scheduler_;
    LogRetention retention_;
    PredecessorHandover handover_;
};
