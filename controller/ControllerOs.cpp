#include "ControllerOs.h"

#include "ChildProcess.h"
#include "DirectoryEnum.h"
#include "Handles.h"

namespace {

class WindowsControllerOs : public IControllerOs {
public:
    BOOL CreateWorkerProcess(const std::wstring& application, const std::wstring& commandLine,
                             const std::wstring& cwd, PROCESS_INFORMATION& pi, DWORD& error) override {
        return fw::StartChildProcess(application, commandLine, cwd, pi, error);
    }

    DWORD WaitOne(HANDLE process, DWORD milliseconds) override {
        return ::WaitForSingleObject(process, milliseconds);
    }

    DWORD WaitAnyOrSentMessage(DWORD count, const HANDLE* handles, DWORD milliseconds) override {
        return ::MsgWaitForMultipleObjects(count, handles, FALSE, milliseconds, QS_SENDMESSAGE);
    }

    BOOL Terminate(HANDLE process, UINT exitCode, DWORD& error) override {
        const BOOL ok = ::TerminateProcess(process, exitCode);
        error = ok ? 0 : ::GetLastError();
        return ok;
    }

    void CloseProcessHandle(HANDLE handle) override {
        if (handle) ::CloseHandle(handle);
    }

    void CreateDirectoryPath(const std::wstring& path) override { ::CreateDirectoryW(path.c_str(), nullptr); }

    void EnumerateFiles(const std::wstring& pattern, const std::function<void(const FileEntry&)>& visit) override {
        fw::EnumerateDirectory(pattern, [&](const fw::DirectoryEntry& e) {
            if (e.isDirectory) return;
            FileEntry f;
            f.fullPath = e.fullPath;
            f.hasTime = e.hasLastWrite;
            f.lastWrite = e.lastWrite;
            visit(f);
        });
    }

    bool RemoveFile(const std::wstring& path) override { return ::DeleteFileW(path.c_str()) != 0; }

    bool CurrentDirectory(std::wstring& out) override {
        wchar_t buf[2048];
        const DWORD n = ::GetCurrentDirectoryW(2048, buf);
        if (n == 0 || n >= 2048) return false;
        out.assign(buf, n);
        return true;
    }

    bool ModulePath(std::wstring& out) override {
        wchar_t buf[2048];
        const DWORD n = ::GetModuleFileNameW(nullptr, buf, 2048);
        if (n == 0 || n >= 2048) return false;
        out.assign(buf, n);
        return true;
    }

    bool UserName(std::wstring& out) override {
        wchar_t buf[260];
        DWORD n = 260;
        if (!::GetUserNameW(buf, &n)) return false;
        out = buf;
        return true;
    }
};

}  // namespace

IControllerOs& SystemControllerOs() {
    static WindowsControllerOs os;
    return os;
}
