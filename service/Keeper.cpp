// The keeper: CMyService's run loop that starts the controller, watches it,
// starts it again when it ends and asks it to quit when the service stops.
#include <string>

#include "BlockRequests.h"
#include "MyService.h"
#include "ProductInfo.h"
#include "ReplMemManager.h"
#include "ServiceQuery.h"
#include "TextUtil.h"

namespace {

// The controller child of one run of the keeper; owns its process handle.
class ControllerChild {
public:
    explicit ControllerChild(IServiceOs& os) : os_(os) {}
    ~ControllerChild() { Close(); }
    ControllerChild(const ControllerChild&) = delete;
    ControllerChild& operator=(const ControllerChild&) = delete;

    PROCESS_INFORMATION& Info() { return pi_; }
    void Close() {
        if (pi_.hProcess) os_.CloseHandle(pi_.hProcess);
        pi_ = PROCESS_INFORMATION{};
    }

private:
    IServiceOs& os_;
    PROCESS_INFORMATION pi_{};
};

}  // namespace

std::wstring CMyService::ControllerCommandLine() const {
    return L"\"" + tandrelPath + L"\\Tandrel.exe\" " + PrgPathToken(prgPath) + L" " + argument + L" -NoDialogRepl";
}

bool CMyService::PauseBeforeStart() {
    // Slept in slices so that a stop request during the pause is seen before
    // a controller is started that nobody would stop any more.
    for (DWORD slept = 0; slept < kStartPauseMs; slept += kPauseSliceMs) {
        if (!running) return false;
        sleeper.Sleep(kPauseSliceMs);
    }
    return running != 0;
}

void CMyService::Run() {
    ControllerChild child(os);
    bool started = false;
    while (running) {
        TraceLine(L"%s is running (%lu)...", serviceName, static_cast<unsigned long>(loopCount));
        if (started) {
            // A handle that cannot be waited on would turn this loop into a
            // busy spin: count it as an ended controller, so the next start
            // follows after the usual pause.
            const DWORD waited = os.WaitOne(child.Info().hProcess, kWaitSliceMs);
            if (waited == WAIT_OBJECT_0 || waited == WAIT_FAILED) {
                started = false;
                child.Close();
                StopOrphanedWorkers();
            }
        }
        if (!started && PauseBeforeStart()) started = StartController(child.Info());
        loopCount += loopStep;
    }
    StopController(child.Info().hProcess);
    child.Close();
}

void CMyService::StopOrphanedWorkers() {
    // A supervisor that ended without a quit (killed, crashed) leaves its
    // workers running with their stop flags clear; the next one would start
    // a second set in the same folders. Ask them to end during the pause,
    // unless another supervisor still holds the name (this start was refused).
    if (os.MutexExists(MutexNameOf(prgPath))) return;
    const std::wstring name = SharedMemoryNameOf(prgPath);
    ReplMemManager block(sleeper);
    block.NoteHolderIdentity();
    if (!block.Attach(name.c_str()) || !block.Read()) return;
    if (!block.Data().Initialized || block.Data().ControllerEnded) return;
    if (!BlockRequests(block).RequestRestart()) return;
    const std::wstring report = L"Tandrel ended without a quit request; its workers are asked to end. Shared Memory Name:\n" + name;
    WriteEventLog(EVENTLOG_INFORMATION_TYPE, MsgInfo, report.c_str());
}

bool CMyService::StartController(PROCESS_INFORMATION& pi) {
    const std::wstring application = tandrelPath + L"\\Tandrel.exe";
    const std::wstring commandLine = ControllerCommandLine();
    pi = PROCESS_INFORMATION{};
    DWORD error = 0;
    const BOOL ok = os.CreateControllerProcess(application, commandLine, wsPath, pi, error);
    if (ok) {
        os.CloseHandle(pi.hThread);
        pi.hThread = nullptr;
    } else {
        pi = PROCESS_INFORMATION{};
    }
    const std::wstring report = L"starting Process \n" + commandLine + L"\n returned " + (ok ? L"TRUE" : L"FALSE");
    WriteEventLog(EVENTLOG_INFORMATION_TYPE, MsgInfo, report.c_str());
    return ok != FALSE;
}

bool CMyService::StopController(HANDLE controller) {
    const std::wstring name = SharedMemoryNameOf(prgPath);
    const std::wstring report = L"Stop the Tandrel using Shared Memory Name:\n" + name;
    WriteEventLog(EVENTLOG_INFORMATION_TYPE, MsgInfo, report.c_str());

    ReplMemManager block(sleeper);
    block.NoteHolderIdentity();
    block.Attach(name.c_str());
    block.Read();
    BlockRequests(block).RequestQuit();
    if (controller) {
        const DWORD state = os.WaitOne(controller, 0);
        if (state == WAIT_OBJECT_0) return true;
        // A handle that cannot be waited on tells nothing: the block decides then.
        if (state == WAIT_FAILED) controller = nullptr;
    }
    for (int poll = 0; poll < kStopPolls; ++poll) {
        if (controller) {
            // Our own child tells best: its end ends the wait. A block that
            // cannot be read, or a ControllerEnded left from an earlier run,
            // says nothing while it still runs. A controller that has just
            // started writes the block whole and so wipes an earlier request:
            // post it again on every poll.
            if (block.Read()) BlockRequests(block).RequestQuit();
            if (os.WaitOne(controller, kStopPollMs) != WAIT_TIMEOUT) return true;
            continue;
        }
        // A block that cannot be read counts as a controller that has ended.
        if (!block.Read() || block.Data().ControllerEnded != 0) return true;
        BlockRequests(block).RequestQuit();
        sleeper.Sleep(kStopPollMs);
    }
    const std::wstring fullName = GetFullName();
    const std::wstring year = GetYear();
    const std::wstring giveUp = fullName + L" Tandrel " + year + L" not ended after " + std::to_wstring(kStopPolls) +
                                L"seconds.\n" + ServiceName() + L" does not wait any longer.";
    WriteEventLog(EVENTLOG_INFORMATION_TYPE, MsgInfo, giveUp.c_str());
    return false;
}
