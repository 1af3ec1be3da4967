#include "PredecessorHandover.h"

#include <cwchar>

#include "WorkerModes.h"

namespace {
const wchar_t kSystemSid[] = L"S-1-5-18";
const wchar_t kAdministratorsSid[] = L"S-1-5-32-544";

std::wstring FileNameOf(const std::wstring& path) {
    const size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}
}  // namespace

void PredecessorHandover::EndNeverRunWorkers() {
    const std::wstring& worker = launcher_.WorkerPath();
    os_.ProcessesNamed(FileNameOf(worker), [&](const ProcessFacts& p) {
        if (_wcsicmp(p.image.c_str(), worker.c_str()) != 0) return;
        // A creator that runs (a supervisor beside this one, about to
        // record and resume it) keeps it. An id that now names a process
        // created after it is not its creator.
        ProcessFacts parent;
        if (os_.ProcessOfId(p.parent, parent) &&
            (parent.denied || parent.created == 0 || parent.created <= p.created))
            return;
        if (!os_.ProcessSuspended(p.pid)) return;
        HANDLE process = os_.OpenRecordedProcess(p.pid, p.created);
        if (!process) return;
        DWORD error = 0;
        if (os_.Terminate(process, kTerminatedExitCode, error))
            log_.WriteErrorLog(LogWarning,
                               L"Worker process %u was left suspended by an ended Tandrel (process %u) before it ran: "
                               L"it was ended.",
                               static_cast<unsigned>(p.pid), static_cast<unsigned>(p.parent));
        else
            log_.WriteErrorLog(LogError,
                               L"Worker process %u was left suspended by an ended Tandrel (process %u) before it ran "
                               L"and could not be ended (error %d).",
                               static_cast<unsigned>(p.pid), static_cast<unsigned>(p.parent), static_cast<int>(error));
        os_.CloseProcessHandle(process);
    });
}

bool PredecessorHandover::RecordOwnerTrusted(const std::wstring& ownerSid) {
    std::wstring own;
    if (ownerSid == kSystemSid || ownerSid == kAdministratorsSid || (os_.OwnAccountSid(own) && ownerSid == own))
        return true;
    log_.WriteErrorLog(LogError,
                       L"The record %s is owned by %s, not by SYSTEM, the Administrators or the account this Tandrel "
                       L"runs as (%s): it is not acted on.",
                       recorder_.Path().c_str(), ownerSid.empty() ? L"an owner that cannot be read" : ownerSid.c_str(),
                       own.empty() ? L"unknown" : own.c_str());
    return false;
}

PredecessorHandover::Found PredecessorHandover::OpenPredecessorWorkers(const std::wstring& blockName) {
    std::string bytes;
    std::wstring owner;
    SupervisorState previous;
    // Whoever can write the working folder can put a record there: only one
    // that an administrator or this account wrote names processes to act on.
    if (!os_.ReadWholeFileWithOwner(recorder_.Path(), bytes, owner)) return Found::NoWorkers;
    if (!RecordOwnerTrusted(owner) || !ParseState(bytes, previous)) return Found::NoWorkers;
    // Another supervisor's record in the same folder names no worker of ours.
    if (_wcsicmp(previous.supervisor.block.c_str(), blockName.c_str()) != 0) {
        log_.WriteTrace(1, L"The record %s belongs to the block %s, not to this one", recorder_.Path().c_str(),
                        previous.supervisor.block.c_str());
        return Found::NoWorkers;
    }
    // The mutex says no supervisor of this block runs in this session; one
    // of another session whose mutex is not seen here, or one that is just
    // ending, may still have written the record.
    if (HANDLE writer = os_.OpenRecordedProcess(previous.supervisor.pid, previous.supervisor.created)) {
        const DWORD waited = os_.WaitOne(writer, kSupervisorEndWaitMs);
        os_.CloseProcessHandle(writer);
        if (waited != WAIT_OBJECT_0) {
            log_.WriteErrorLog(LogError,
                               L"The Tandrel (process %u) that wrote %s still runs: its workers are not taken over, "
                               L"and this Tandrel does not start a second set beside them.",
                               static_cast<unsigned>(previous.supervisor.pid), recorder_.Path().c_str());
            return Found::LiveSupervisor;
        }
    }
    // Once per frame, across supervisors too: a start made by the
    // predecessor in this frame counts (a time beyond two days is no frame).
    const int64_t now = clock_.Now();
    if (previous.supervisor.nextUpdate > now && previous.supervisor.nextUpdate - now <= 2 * 86400)
        scheduler_.NoStartBefore(previous.supervisor.nextUpdate);

    bool found = false;
    const std::wstring& worker = launcher_.WorkerPath();
    for (const WorkerRecord& w : previous.workers) {
        if (w.pid == 0) continue;
        HANDLE process = os_.OpenRecordedProcess(w.pid, w.created);
        if (!process) continue;  // ended, or its id now names another process
        // Waited for, terminated or adopted only if it is this installation's
        // worker program, by its full path.
        const std::wstring image = os_.ImagePathOf(process);
        if (_wcsicmp(image.c_str(), worker.c_str()) != 0) {
            os_.CloseProcessHandle(process);
            log_.WriteErrorLog(LogError,
                               L"The record %s names process %u (%s), which is not this installation's worker program "
                               L"%s: it is left alone.",
                               recorder_.Path().c_str(), static_cast<unsigned>(w.pid),
                               image.empty() ? L"its program cannot be read" : image.c_str(), worker.c_str());
            continue;
        }
        if (w.kind == WorkerKind::Update) {
            if (scheduler_.HasUpdateProcess()) {
                os_.CloseProcessHandle(process);
                continue;
            }
            // The update ignores stop flags: it is let finish as this
            // supervisor's own, so that no second one starts beside it.
            scheduler_.AdoptUpdate(process, w.pid, w.created, w.started);
            log_.WriteErrorLog(LogInfo,
                               L"The update worker of the previous Tandrel (process %u) still runs: it is taken over.",
                               static_cast<unsigned>(w.pid));
            continue;
        }
        EndingProcess p;
        p.mode = ModeOfKind(w.kind);
        p.location = w.kind == WorkerKind::Push ? w.location : std::wstring();
        p.process = process;
        p.pid = w.pid;
        p.created = w.created;
        p.name = w.kind == WorkerKind::Relay ? L"Relay" : w.kind == WorkerKind::Orig ? L"Orig" : w.location;
        table_.AddEnding(p);
        found = true;
    }
    return found ? Found::Workers : Found::NoWorkers;
}

void PredecessorHandover::StopPredecessorWorkers(const std::wstring& blockName, bool& staleQuitStands) {
    // Their flags stay set until the last of them has ended: a worker that
    // looks at them only now and then must still find them. Nothing else
    // decides here, whatever ControllerEnded says: a quit ends the loop at
    // the first worker end and leaves the others running.
    std::wstring names;
    int count = 0;
    table_.ForEachEnding([&](EndingProcess& p) {
        names += (names.empty() ? L"" : L", ") + p.name + L" (process " + std::to_wstring(p.pid) + L")";
        ++count;
    });
    log_.WriteErrorLog(LogWarning,
                  L"%d workers of the previous Tandrel still run: %s; they are asked to end (%s), waiting up to %d s.",
                  count, names.c_str(), blockName.c_str(),
                  kPredecessorWaitSeconds);
    log_.WriteTrace(1, L"Waiting up to %d s for %d workers of the previous Tandrel", kPredecessorWaitSeconds, count);

    // Posting the flags must not wait on a word a slow worker holds: one
    // attempt each time, and the give-ups of these tries decide nothing.
    block_.SetLockAttempts(1);
    block_.SetLockArbiter(nullptr);
    int waitedMs = 0;
    for (;;) {
        // Posted again each time: the worker side may clear the flags of a
        // restart once its own workers have ended.
        requests_.RequestRestart();
        table_.WaitForEnds(0);
        if (staleQuitStands) staleQuitStands = requests_.ClearStaleQuit() == StaleQuit::Pending;
        // A quit for this supervisor (the service stops): the flags stay set
        // for the old workers, and there is no set of its own to start.
        if (!staleQuitStands && block_.Read() && block_.Data().QuitRequested) {
            log_.WriteTrace(1, L"A quit request arrived while waiting for the workers of the previous Tandrel");
            break;
        }
        if (table_.NothingEnding() || waitedMs >= kPredecessorWaitSeconds * 1000) break;
        recorder_.PublishIfDue();
        sleeper_.Sleep(kPredecessorPollMs);
        waitedMs += static_cast<int>(kPredecessorPollMs);
    }
    block_.SetLockAttempts(ReplMemManager::kLockAttempts);
    block_.SetLockArbiter(&arbiter_);

    if (block_.Data().QuitRequested) return;
    if (table_.NothingEnding()) {
        log_.WriteTrace(1, L"Workers of the previous Tandrel ended after %d ms", waitedMs);
        return;
    }
    table_.ForEachEnding([&](EndingProcess& p) {
        DWORD error = 0;
        if (os_.Terminate(p.process, kTerminatedExitCode, error)) {
            arbiter_.NoteEndInsideLock(p.name, p.pid, true);
            log_.WriteErrorLog(LogError,
                          L"Worker %s (process %u) of the previous Tandrel did not end within %d s of its stop request; "
                          L"it was terminated.",
                          p.name.c_str(), static_cast<unsigned>(p.pid), kPredecessorWaitSeconds);
        } else {
            log_.WriteErrorLog(LogError,
                          L"Worker %s (process %u) of the previous Tandrel did not end within %d s of its stop request "
                          L"and could not be terminated (error %d).",
                          p.name.c_str(), static_cast<unsigned>(p.pid), kPredecessorWaitSeconds, static_cast<int>(error));
        }
    });
    table_.WaitForEnds(WorkerTable::kTerminationWaitMs);
    table_.ForEachEnding([&](EndingProcess& p) {
        p.reported = true;
        log_.WriteErrorLog(LogError, L"Worker %s (process %u) has not ended; no worker of its kind is started until it has.",
                      p.name.c_str(), static_cast<unsigned>(p.pid));
    });
}
