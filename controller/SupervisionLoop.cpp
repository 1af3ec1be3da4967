// The supervisor's loop: keeps the relay, orig and push workers running,
// starts the update in its frame, removes old logs, and ends on a quit
// request with ControllerEnded set in the block.
#include "TandrelApp.h"

namespace {
constexpr DWORD kFirstPassPauseMs = 5000;
}  // namespace

int CTandrelApp::Run() {
    if (!isSupervisor_) return 255;
    table_.InitLocationObjects();
    table_.StartPendingWorkers();
    sleeper_.Sleep(kFirstPassPauseMs);

    for (;;) {
        // A block that could not be written at start-up (its word held) is
        // written before anything is started.
        if (!blockInitialized_) blockInitialized_ = WriteInitialBlock();
        retention_.RemoveOldLogFiles(replMem_.TextOf(TextKeepLogFileDays), replMem_.Data().StopRelay != 0);
        table_.KillOverdueWorkers();
        table_.CheckEndingProcesses();
        table_.WaitForWorkers();
        table_.NoteRecoveredWorkers();
        replMem_.Read();  // a failed read leaves the previous local values
        const ReplMemData& block = replMem_.Data();
        if (staleQuitStands_) {
            // The predecessor's quit (and its stop flags) decide nothing:
            // the next pass's write clears them.
        } else if (block.QuitRequested) {
            // Any one entry not running ends the loop.
            if (table_.AnyEntryNotRunning()) break;
        } else if (!block.StopRelay) {
            table_.RestartOver();
            table_.LoadLocations(replMem_.TextOf(TextLocations));
            table_.StartPendingWorkers();
            scheduler_.ScheduleUpdate(replMem_.TextOf(TextUpdateFileData), replMem_.Data().StopRelay != 0);
        } else {
            table_.HandleRestart();
        }
        recorder_.PublishIfDue();
    }

    replMem_.Read();
    replMem_.Data().ControllerEnded = 1;
    replMem_.Write();
    // The workers still running are named for the successor, which waits
    // for them before it starts its own.
    recorder_.MarkLoopEnded();
    recorder_.Publish();
    return 0;
}
