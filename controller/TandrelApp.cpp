#include "TandrelApp.h"

void NamedMutex::Create(const wchar_t* name) {
    handle_.reset();
    // A stale "already exists" from an earlier call must not pass for this one.
    ::SetLastError(ERROR_SUCCESS);
    HANDLE created = ::CreateMutexW(nullptr, FALSE, name);
    lastError_ = ::GetLastError();
    handle_.reset(created);
    if (created) wasHeld_ = true;
}

CTandrelApp::CTandrelApp(IClock& clock, ISleeper& sleeper, IControllerOs& os)
    : clock_(clock),
      sleeper_(sleeper),
      os_(os),
      log_(clock),
      replMem_(sleeper),
      recorder_(clock, os, log_, replMem_),
      launcher_(os, log_),
      arbiter_(clock, os, replMem_, log_, recorder_,
               [this] { return table_.AnyWorkerMayRun() || scheduler_.UpdateRuns(); }),
      table_(clock, sleeper, os, replMem_, log_, recorder_, arbiter_, launcher_),
      scheduler_(clock, os, log_, recorder_, launcher_),
      retention_(clock, os, log_),
      handover_(clock, sleeper, os, replMem_, arbiter_, log_, recorder_, table_, scheduler_, launcher_) {
    // The record lists the table, then the update.
    recorder_.AddContent(table_);
    recorder_.AddContent(scheduler_);
    recorder_.AddContent(arbiter_);
}

CTandrelApp::~CTandrelApp() = default;

void CTandrelApp::SetSupervisor(bool supervisor) {
    isSupervisor_ = supervisor;
    log_.SetRole(mutex_.WasHeld(), isSupervisor_);
}

void CTandrelApp::ConfigureParts() {
    launcher_.Configure(names_.workerPath, names_.workerArguments, names_.workDir);
    recorder_.SetPlace(names_.workDir, names_.sharedMemoryName);
    arbiter_.SetBlockName(names_.sharedMemoryName);
}
