// The replicator service: installation parameters kept under the service's
// Parameters key, and the keeper that runs the controller Tandrel while the
// service runs.
#pragma once

#include <cstdint>
#include <string>

#include "NTService.h"

class CMyService : public CNTService {
public:
    static constexpr DWORD kStartPauseMs = 20000;  // before every start of the controller
    static constexpr DWORD kPauseSliceMs = 1000;   // the pause is slept in these, watching `running`
    static constexpr DWORD kWaitSliceMs = 5000;    // wait on the running controller
    static constexpr DWORD kStopPollMs = 1000;
    static constexpr int kStopPolls = 20;
    static constexpr size_t kListCapacity = 4096;  // the argument list printed after "-i"

    explicit CMyService(IServiceOs& os = SystemServiceOs(), ISleeper& sleeper = SystemSleeper());
    ~CMyService() override;

    bool OnInstallParams(int argc, wchar_t** argv) override;
    bool OnInstallSucceeded(const wchar_t* path) override;
    void Run() override;
    bool OnInit() override;
    void OnShutdown() override;
    bool OnUserControl(DWORD code) override;

    int ProcessCommandLine(int argc, wchar_t** argv);
    int InstallService(int argc, wchar_t** argv);
    // As InstallService, for a service entry that exists already: points it
    // at this program (and at the account, when one is given) and saves the
    // parameters, the stored ones being the starting point as always.
    int UpdateService(int argc, wchar_t** argv);
    // The installer package's way in: InstallService, or UpdateService when
    // the service is installed (an upgrade, or an entry made by hand with
    // "-i" before). Prints the outcome as "-i" does.
    int InstallOrUpdateService(int argc, wchar_t** argv);
    // The checks of "-i" without any change: nothing is created or stored.
    // The installer package runs them before it changes anything.
    bool CheckInstallParams(int argc, wchar_t** argv);
    // Creates path and its missing parents; path itself gets descriptor
    // when one is given, the parents the default security.
    bool CreateDirectoryTree(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor = nullptr);
    // Sets the restart on failure unless the service has it already (an
    // operator's own settings stay). A failure is reported, not fatal.
    void ApplyServiceRecovery();
    bool SaveParameters();
    bool StartController(PROCESS_INFORMATION& pi);
    // Asks the controller to quit through the block and waits for its end;
    // controller is the keeper's own child, or null when none runs.
    bool StopController(HANDLE controller = nullptr);
    // After an end without a quit: asks the workers left behind to end.
    void StopOrphanedWorkers();

    // "SYSTEM\CurrentControlSet\Services\<service name>\Parameters".
    std::wstring ParametersKeyPath() const;
    // "SYSTEM\CurrentControlSet\Services\EventLog\Application\<service name>".
    std::wstring EventSourceKeyPath() const;
    // The controller's command line for the current parameters.
    std::wstring ControllerCommandLine() const;
    // The text printed after a successful "-i": every argument after it,
    // quoted, except a password argument; at most 4095 characters.
    static std::wstring InstallArgumentList(int argc, wchar_t** argv);

    std::wstring argument;
    std::wstring tandrelPath;
    std::wstring prgPath;
    std::wstring wsPath;
    std::wstring logonUser;
    std::wstring logonPassword;  // only in memory, only for the service control manager
    // Set by the installer package: the controller's folder is the package's
    // own, and every other argument goes to the controller, also one that
    // names a folder.
    std::wstring fixedControllerDir;
    uint32_t loopCount;
    uint32_t loopStep;

private:
    bool TakeInstallParams(int argc, wchar_t** argv, bool makeChanges);
    // Creates WSPATH with its private DACL, or says so when ordinary users
    // can write the one that exists.
    bool PrepareWorkingFolder();
    int SetUpService(int argc, wchar_t** argv, bool existing);
    void PrintInstallResult(int result, int argc, wchar_t** argv);
    void Print(const wchar_t* format, ...);
    void PrintError(const wchar_t* format, ...);
    // Sleeps the pause before a start; false when `running` was cleared.
    bool PauseBeforeStart();
};

// The directory part of a program path without its trailing "\" and "/"
// (never the first two characters), trimmed.
std::wstring ControllerDirOf(const std::wstring& programPath);
