// Tandrel.exe that is killed between creating a worker and recording it: at
// its first worker start it ends itself the moment the suspended process
// exists, as a supervisor terminated in that instant would. Everything else
// is the real program; this build is for tests only and is never delivered.
#include <windows.h>

#include "ControllerOs.h"
#include "TandrelApp.h"

namespace {

class DiesAfterCreate : public IControllerOs {
public:
    explicit DiesAfterCreate(IControllerOs& os) : os_(os) {}

    BOOL CreateWorkerProcess(const std::wstring& application, const std::wstring& commandLine,
                             const std::wstring& cwd, PROCESS_INFORMATION& pi, DWORD& error) override {
        const BOOL created = os_.CreateWorkerProcess(application, commandLine, cwd, pi, error);
        if (created) ::TerminateProcess(::GetCurrentProcess(), 3);
        return created;
    }
    bool ResumeWorker(HANDLE thread, DWORD& error) override { return os_.ResumeWorker(thread, error); }
    uint64_t CreationTimeOf(HANDLE process) override { return os_.CreationTimeOf(process); }
    HANDLE OpenRecordedProcess(DWORD pid, uint64_t created) override { return os_.OpenRecordedProcess(pid, created); }
    bool ProcessOfId(DWORD pid, ProcessFacts& facts) override { return os_.ProcessOfId(pid, facts); }
    void ProcessesNamed(const std::wstring& fileName, const std::function<void(const ProcessFacts&)>& visit) override {
        os_.ProcessesNamed(fileName, visit);
    }
    bool ProcessSuspended(DWORD pid) override { return os_.ProcessSuspended(pid); }
    std::wstring ImagePathOf(HANDLE process) override { return os_.ImagePathOf(process); }
    uint64_t SystemTimeNow() override { return os_.SystemTimeNow(); }
    DWORD WaitOne(HANDLE process, DWORD milliseconds) override { return os_.WaitOne(process, milliseconds); }
    DWORD WaitAnyOrSentMessage(DWORD count, const HANDLE* handles, DWORD milliseconds) override {
        return os_.WaitAnyOrSentMessage(count, handles, milliseconds);
    }
    BOOL Terminate(HANDLE process, UINT exitCode, DWORD& error) override {
        return os_.Terminate(process, exitCode, error);
    }
    DWORD ExitCodeOf(HANDLE process) override { return os_.ExitCodeOf(process); }
    void CloseProcessHandle(HANDLE handle) override { os_.CloseProcessHandle(handle); }
    void CreateDirectoryPath(const std::wstring& path) override { os_.CreateDirectoryPath(path); }
    void EnumerateFiles(const std::wstring& pattern, const std::function<void(const FileEntry&)>& visit) override {
        os_.EnumerateFiles(pattern, visit);
    }
    bool RemoveFile(const std::wstring& path) override { return os_.RemoveFile(path); }
    bool WriteWholeFile(const std::wstring& path, const std::string& bytes) override {
        return os_.WriteWholeFile(path, bytes);
    }
    bool ReadWholeFile(const std::wstring& path, std::string& bytes) override { return os_.ReadWholeFile(path, bytes); }
    bool ReadWholeFileWithOwner(const std::wstring& path, std::string& bytes, std::wstring& ownerSid) override {
        return os_.ReadWholeFileWithOwner(path, bytes, ownerSid);
    }
    bool OwnAccountSid(std::wstring& sid) override { return os_.OwnAccountSid(sid); }
    bool CurrentDirectory(std::wstring& out) override { return os_.CurrentDirectory(out); }
    bool ModulePath(std::wstring& out) override { return os_.ModulePath(out); }
    bool UserName(std::wstring& out) override { return os_.UserName(out); }

private:
    IControllerOs& os_;
};

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR argumentText, int) {
    static DiesAfterCreate os(SystemControllerOs());
    CTandrelApp app(SystemClock(), SystemSleeper(), os);
    return app.Main(instance, argumentText);
}
