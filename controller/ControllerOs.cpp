#include "ControllerOs.h"

#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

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

std::wstring ImagePath(HANDLE process) {
    wchar_t path[MAX_PATH * 2];
    DWORD size = MAX_PATH * 2;
    return ::QueryFullProcessImageNameW(process, 0, path, &size) ? std::wstring(path, size) : std::wstring();
}

// A SID in its string form; empty when it cannot be converted.
std::wstring SidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!sid || !::ConvertSidToStringSidW(sid, &text)) return std::wstring();
    std::wstring out = text;
    ::LocalFree(text);
    return out;
}

class WindowsControllerOs : public IControllerOs {
public:
    BOOL CreateWorkerProcess(const std::wstring& application, const std::wstring& commandLine,
                             const std::wstring& cwd, PROCESS_INFORMATION& pi, DWORD& error) override {
        return fw::StartChildProcess(application, commandLine, cwd, pi, error, true);
    }

    bool ResumeWorker(HANDLE thread, DWORD& error) override {
        const bool resumed = ::ResumeThread(thread) != static_cast<DWORD>(-1);
        error = resumed ? 0 : ::GetLastError();
        return resumed;
    }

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

    bool ProcessOfId(DWORD pid, ProcessFacts& facts) override {
        facts = ProcessFacts{};
        facts.pid = pid;
        fw::UniqueHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!process) {
            facts.denied = ::GetLastError() == ERROR_ACCESS_DENIED;
            return facts.denied;
        }
        if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return false;
        facts.created = CreationTime(process.get());
        facts.image = ImagePath(process.get());
        return true;
    }

    void ProcessesNamed(const std::wstring& fileName, const std::function<void(const ProcessFacts&)>& visit) override {
        // A snapshot handle is invalid as a file handle is.
        fw::UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (!snapshot) return;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
             more = ::Process32NextW(snapshot.get(), &entry)) {
            if (_wcsicmp(entry.szExeFile, fileName.c_str()) != 0) continue;
            ProcessFacts facts;
            if (!ProcessOfId(entry.th32ProcessID, facts) || facts.denied) continue;
            facts.parent = entry.th32ParentProcessID;
            visit(facts);
        }
    }

    bool ProcessSuspended(DWORD pid) override {
        fw::UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
        if (!snapshot) return false;
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        int threads = 0;
        for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
            if (entry.th32OwnerProcessID != pid) continue;
            // The count before one more suspension tells; the thread is let
            // go again at once.
            fw::UniqueHandle thread(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
            if (!thread) return false;
            const DWORD before = ::SuspendThread(thread.get());
            if (before == static_cast<DWORD>(-1)) return false;
            ::ResumeThread(thread.get());
            if (before == 0) return false;
            ++threads;
        }
        return threads > 0;
    }

    std::wstring ImagePathOf(HANDLE process) override { return ImagePath(process); }

    uint64_t SystemTimeNow() override {
        FILETIME now{};
        ::GetSystemTimeAsFileTime(&now);
        return ToUInt64(now);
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

    bool ReadWholeFileWithOwner(const std::wstring& path, std::string& bytes, std::wstring& ownerSid) override {
        ownerSid.clear();
        return fw::ReadSmallFile(path, kMaxStateBytes, bytes, [&](HANDLE file) {
            PSID owner = nullptr;
            PSECURITY_DESCRIPTOR descriptor = nullptr;
            if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                                  &descriptor) != ERROR_SUCCESS)
                return;
            ownerSid = SidText(owner);
            ::LocalFree(descriptor);
        });
    }

    bool OwnAccountSid(std::wstring& sid) override {
        HANDLE raw = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
        fw::UniqueHandle token(raw);
        alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
        DWORD size = 0;
        if (!::GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size)) return false;
        sid = SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
        return !sid.empty();
    }
};

}  // namespace

IControllerOs& SystemControllerOs() {
    // Built on the first call and shared by its callers, who must not delete it.
    static WindowsControllerOs os;
    return os;
}
