// The handover from a predecessor: its record read from the working folder,
// its workers that still run opened by their recorded identity, asked to end
// and waited for, the stragglers terminated, and its update worker adopted.
#pragma once

#include <string>

#include "BlockRequests.h"
#include "Clock.h"
#include "ControllerLog.h"
#include "ControllerOs.h"
#include "LockArbiter.h"
#include "ReplMemManager.h"
#include "StateRecorder.h"
#include "UpdateScheduler.h"
#include "WorkerLauncher.h"
#include "WorkerTable.h"

class PredecessorHandover {
public:
    static constexpr int kPredecessorWaitSeconds = 120;
    static constexpr unsigned long kPredecessorPollMs = 500;

    // arbiter: the block's judge of held words, set aside during the wait;
    // launcher: it knows this installation's worker program.
    PredecessorHandover(IClock& clock, ISleeper& sleeper, IControllerOs& os, ReplMemManager& block,
                        LockArbiter& arbiter, ControllerLog& log, StateRecorder& recorder, WorkerTable& table,
                        UpdateScheduler& scheduler, const WorkerLauncher& launcher)
        : clock_(clock), sleeper_(sleeper), os_(os), block_(block), requests_(block), arbiter_(arbiter), log_(log),
          recorder_(recorder), table_(table), scheduler_(scheduler), launcher_(launcher) {}
    PredecessorHandover(const PredecessorHandover&) = delete;
    PredecessorHandover& operator=(const PredecessorHandover&) = delete;

    // How long a recorded supervisor that still runs is given to end: one
    // that let go of its mutex is ending within moments.
    static constexpr unsigned long kSupervisorEndWaitMs = 5000;

    enum class Found {
        NoWorkers,
        Workers,
        // The record's supervisor still runs: it is no predecessor (one of
        // another session that shares the working folder), and nothing of its
        // is touched.
        LiveSupervisor,
    };
    // Processes of this installation's worker program that an ended
    // supervisor created and never let run (it died before it recorded or
    // resumed them): suspended, their creator gone. They are ended.
    void EndNeverRunWorkers();
    // The predecessor's workers that still run, named exactly by its record
    // for the block blockName, become the table's ending processes; an update
    // worker among them is adopted. Only a record owned by SYSTEM, the
    // Administrators or this supervisor's account is acted on, and only on
    // processes of this installation's worker program.
    Found OpenPredecessorWorkers(const std::wstring& blockName);
    // Asks them to end, waits up to kPredecessorWaitSeconds with their stop
    // flags set, then terminates the ones left. staleQuitStands: a quit that
    // predates this supervisor still stands; it is cleared here once the
    // word is free, and ends no wait.
    void StopPredecessorWorkers(const std::wstring& blockName, bool& staleQuitStands);

private:
    // The record's owner is one whose file may steer this supervisor.
    bool RecordOwnerTrusted(const std::wstring& ownerSid);

    IClock& clock_;
    ISleeper& sleeper_;
    IControllerOs& os_;
    ReplMemManager& block_;
    BlockRequests requests_;
    LockArbiter& arbiter_;
    ControllerLog& log_;
    StateRecorder& recorder_;
    WorkerTable& table_;
    UpdateScheduler& scheduler_;
    const WorkerLauncher& launcher_;
};
