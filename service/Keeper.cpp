// The keeper: CMyService's run loop that starts the controller, watches it,
// starts it again when it ends and asks it to quit when the service stops.
#include <string>

#include "MyService.h"
#include "ProductInfo.h"
#include "ReplMemManager.h"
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
    return L"\"" + tandrelPath + L"\\Tandrel.exe\" " + L"PRGPATH=\"" + prgPath + L"\" " + argument + L" -NoDialogRepl";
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
            }
        }
        if (!started && PauseBeforeStart()) started = StartController(child.Info());
        loopCount += loopStep;
    }
    StopController();
    child.Close();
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

bool CMyService::StopController() {
    const std::wstring name = SharedMemoryNameOf(prgPath);
    const std::wstring report = L"Stop the Tandrel using Shared Memory Name:\n" + name;
    WriteEventLog(EVENTLOG_INFORMATION_TYPE, MsgInfo, report.c_str());

    ReplMemManager block(sleeper);
    block.Attach(name.c_str());
    block.Read();
    block.RequestQuit();
    for (int poll = 0; poll < kStopPolls; ++poll) {
        // A block that cannot be read counts as a controller that has ended.
        if (!block.Read() || block.Data().ControllerEnded != 0) return true;
        sleeper.Sleep(kStopPollMs);
    }
    const std::wstring fullName = GetFullName();
    const std::wstring year = GetYear();
    const std::wstring giveUp = fullName + L" Tandrel " + year + L" not ended after " + std::to_wstring(kStopPolls) +
                                L"seconds.\n" + fullName + L" Replicator Service " + year +
                                L" does not wait any longer.";
    WriteEventLog(EVENTLOG_INFORMATION_TYPE, MsgInfo, giveUp.c_str());
    return false;
}
