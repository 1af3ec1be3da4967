#include "TandrelApp.h"

#include <utility>

#include "FolderSecurity.h"
#include "SupervisorNames.h"

namespace {

// The mutex's own DACL; when it cannot be built, the descriptor stays null
// and no mutex is created with the account's defaults instead.
struct MutexSecurity {
    MutexSecurity() {
        DWORD error = 0;
        if (BuildOwnObjectDescriptor(MUTEX_ALL_ACCESS, descriptor, error))
            attributes.lpSecurityDescriptor = descriptor.get();
        buildError = error;
    }
    FolderDescriptor descriptor;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    DWORD buildError = 0;
};

}  // namespace

void NamedMutex::Create(const wchar_t* name) {
    Close();
    MutexSecurity security;
    if (!security.attributes.lpSecurityDescriptor) {
        lastError_ = security.buildError ? security.buildError : ERROR_INVALID_SECURITY_DESCR;
        return;
    }
    // A stale "already exists" from an earlier call must not pass for this one.
    ::SetLastError(ERROR_SUCCESS);
    HANDLE created = ::CreateMutexW(&security.attributes, TRUE, name);
    lastError_ = ::GetLastError();
    handle_.reset(created);
    // Only a new mutex is owned by its creator's call.
    owned_ = created && lastError_ != ERROR_ALREADY_EXISTS;
    if (created) wasHeld_ = true;
}

GlobalMutex NamedMutex::CreateGlobal(const std::wstring& name) {
    const std::wstring globalName = kGlobalPrefix + name;
    MutexSecurity security;
    if (!security.attributes.lpSecurityDescriptor) return GlobalMutex::NotPermitted;
    ::SetLastError(ERROR_SUCCESS);
    fw::UniqueHandle created(::CreateMutexW(&security.attributes, TRUE, globalName.c_str()));
    const DWORD error = ::GetLastError();
    if (!created) {
        // Refused: either the account lacks the right to create global
        // objects, or one exists that it may not open.
        return SystemMutexProbe().ProbeMutex(globalName) == ERROR_ACCESS_DENIED ? GlobalMutex::Taken
                                                                                : GlobalMutex::NotPermitted;
    }
    if (error == ERROR_ALREADY_EXISTS) {
        // Ours when this thread may take it at once: the session's name and
        // this one are the same object in the services' session, and a
        // supervisor never lets go of its own. An abandoned one is a dead
        // supervisor's, and ours now.
        const DWORD waited = ::WaitForSingleObject(created.get(), 0);
        if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return GlobalMutex::Taken;
    }
    global_ = std::move(created);
    globalOwned_ = true;
    return GlobalMutex::Held;
}

void NamedMutex::Close() {
    // Released before the handles close, so that a name kept alive by an
    // onlooker's handle is not taken for a live supervisor's.
    if (globalOwned_) ::ReleaseMutex(global_.get());
    if (owned_) ::ReleaseMutex(handle_.get());
    globalOwned_ = owned_ = false;
    global_.reset();
    handle_.reset();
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
