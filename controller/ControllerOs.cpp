/*
 * Carries out the controller's process, file and identity requests through Windows calls and the
 * fw helpers. A new worker goes through CreateWorkerProcess, CreationTimeOf and ResumeWorker, then
 * the waits, ExitCodeOf and CloseProcessHandle; OpenRecordedProcess finds a worker again from its
 * recorded id and creation time. The object holds no data, and the handles it gives out are the
 * caller's to close.
 */
#include "ControllerOs.h"

#include "ChildProcess.h"
#include "DirectoryEnum.h"
#include "Files.h"
#include "Handles.h"
#include "SupervisorState.h"

namespace {

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 2 give 4294967298.
uint64_t ToUInt64(const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

uint64_t CreationTime(HANDLE process) {
    FILETIME creation{}, exit{}, kernel{}, user{};
    return ::GetProcessTimes(process, &creation, &exit, &kernel, &user) ? ToUInt64(creation) : 0;
}

class WindowsControllerOs : public IControllerOs {
public:
    BOOL CreateWorkerProcess(const std::wstring& application, const std::wstring& commandLine,
                             const std::wstring& cwd, PROCESS_INFORMATION& pi, DWORD& error) override {
        return fw::StartChildProcess(application, commandLine, cwd, pi, error, true);
    }

    void ResumeWorker(HANDLE thread) override { ::ResumeThread(thread); }

    uint64_t CreationTimeOf(HANDLE process) override { return CreationTime(process); }

    HANDLE OpenRecordedProcess(DWORD pid, uint64_t created) override {
        // CreationTime gives 0 when it cannot read the time, so a recorded 0 would match such a
        // process by mistake.
        if (pid == 0 || created == 0) return nullptr;
        fw::UniqueHandle process(
            ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid));
        // An ended process can still be opened while a handle to it exists; the timed-out wait
        // shows that this one runs. The open handle also keeps the id from being reused, so the
        // comparison below stays valid for the caller.
        if (!process || ::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return nullptr;
        if (CreationTime(process.get()) != created) return nullptr;  // the id was given to another process
        return process.release();
    }

    bool ProcessRuns(DWORD pid, uint64_t createdBefore, std::wstring& image) override {
        image.clear();
        fw::UniqueHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        // Denied access shows that the process exists; other errors count as not running.
        if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
        if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return false;
        const uint64_t created = CreationTime(process.get());
        // A creation time that cannot be read does not rule the process out, nor does one equal to
        // createdBefore.
        if (created != 0 && created > createdBefore) return false;
        wchar_t path[MAX_PATH * 2];
        DWORD size = MAX_PATH * 2;
        if (::QueryFullProcessImageNameW(process.get(), 0, path, &size)) {
            const wchar_t* name = path;
            for (const wchar_t* p = path; *p; ++p)
                if (*p == L'\\' || *p == L'/') name = p + 1;
            image = name;
        }
        return true;
    }

    DWORD WaitOne(HANDLE process, DWORD milliseconds) override {
        return ::WaitForSingleObject(process, milliseconds);
    }

    DWORD WaitAnyOrSentMessage(DWORD count, const HANDLE* handles, DWORD milliseconds) override {
        // A sent message is reported as WAIT_OBJECT_0 + count: with two handles, 0 and 1 mean the
        // handles and 2 the message.
        return ::MsgWaitForMultipleObjects(count, handles, FALSE, milliseconds, QS_SENDMESSAGE);
    }

    BOOL Terminate(HANDLE process, UINT exitCode, DWORD& error) override {
        // Success means that the end was requested; the process may still exist until a wait on
        // its handle succeeds.
        const BOOL ok = ::TerminateProcess(process, exitCode);
        error = ok ? 0 : ::GetLastError();
        return ok;
    }

    DWORD ExitCodeOf(HANDLE process) override {
        DWORD code = 0;
        // A running process gives 259 (STILL_ACTIVE), so the code tells of an end only after a
        // wait has shown it.
        return ::GetExitCodeProcess(process, &code) ? code : 0xFFFFFFFF;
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

    bool WriteWholeFile(const std::wstring& path, const std::string& bytes) override {
        DWORD error = 0;
        return fw::WriteFileAtomically(path, bytes, error);
    }

    bool ReadWholeFile(const std::wstring& path, std::string& bytes) override {
        return fw::ReadSmallFile(path, kMaxStateBytes, bytes);
    }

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
        // A path that is too long is cut and reported as 2048, so this test refuses it; in
        // CurrentDirectory such a result is the size needed instead.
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
    // Built on the first call and shared by its callers, who must not delete it.
    static WindowsControllerOs os;
    return os;
}
