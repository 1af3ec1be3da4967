// The controller's operating system for unit tests: processes are records,
// handles are tokens, files are a map. Tests script ends, failures and
// wait results and look at what the controller asked for.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ControllerOs.h"

namespace fakes {

struct FakeProcess {
    std::wstring application;
    std::wstring commandLine;
    std::wstring cwd;
    DWORD pid = 0;
    uint64_t created = 0;
    bool alive = true;
    UINT exitCode = STILL_ACTIVE;
    DWORD parent = 0;
    bool suspended = false;  // created suspended and not resumed yet
};

class FakeControllerOs : public IControllerOs {
public:
    BOOL CreateWorkerProcess(const std::wstring& application, const std::wstring& commandLine,
                             const std::wstring& cwd, PROCESS_INFORMATION& pi, DWORD& error) override;
    DWORD WaitOne(HANDLE process, DWORD milliseconds) override;
    DWORD WaitAnyOrSentMessage(DWORD count, const HANDLE* handles, DWORD milliseconds) override;
    BOOL Terminate(HANDLE process, UINT exitCode, DWORD& error) override;
    DWORD ExitCodeOf(HANDLE process) override {
        FakeProcess* p = ProcessOf(process);
        return p ? p->exitCode : 0xFFFFFFFF;
    }
    void CloseProcessHandle(HANDLE handle) override;

    void CreateDirectoryPath(const std::wstring& path) override { directories.push_back(path); }
    void EnumerateFiles(const std::wstring& pattern, const std::function<void(const FileEntry&)>& visit) override;
    bool RemoveFile(const std::wstring& path) override;

    bool ResumeWorker(HANDLE thread, DWORD& error) override;
    uint64_t CreationTimeOf(HANDLE process) override {
        if (process == ::GetCurrentProcess()) return ownCreated;
        FakeProcess* p = ProcessOf(process);
        return p ? p->created : 0;
    }
    HANDLE OpenRecordedProcess(DWORD pid, uint64_t created) override;
    bool ProcessOfId(DWORD pid, ProcessFacts& facts) override;
    void ProcessesNamed(const std::wstring& fileName, const std::function<void(const ProcessFacts&)>& visit) override;
    bool ProcessSuspended(DWORD pid) override;
    std::wstring ImagePathOf(HANDLE process) override {
        FakeProcess* p = ProcessOf(process);
        return p ? p->application : std::wstring();
    }
    uint64_t SystemTimeNow() override { return systemTime ? systemTime() : kFarFuture; }
    bool WriteWholeFile(const std::wstring& path, const std::string& bytes) override {
        ++wholeFileWrites;
        if (failWholeFileWrites) return false;
        wholeFiles[path] = bytes;
        return true;
    }
    bool ReadWholeFile(const std::wstring& path, std::string& bytes) override {
        const auto it = wholeFiles.find(path);
        if (it == wholeFiles.end()) return false;
        bytes = it->second;
        return true;
    }

    bool CurrentDirectory(std::wstring& out) override;
    bool ModulePath(std::wstring& out) override;
    bool UserName(std::wstring& out) override;
    bool ReadWholeFileWithOwner(const std::wstring& path, std::string& bytes, std::wstring& ownerSid) override;
    bool OwnAccountSid(std::wstring& sid) override {
        sid = ownSid;
        return !sid.empty();
    }

    // --- scripting ---
    // The process behind a handle the controller was given (null if unknown).
    FakeProcess* ProcessOf(HANDLE h);
    // Ends the n-th created process (0-based) as if it exited.
    void EndProcess(size_t n, UINT code = 0);
    // A process that this controller did not start (a predecessor's worker,
    // another installation's): it runs until ended. By default it is the
    // worker program beside the controller.
    size_t AddForeignProcess(const std::wstring& commandLine, uint64_t created = 0,
                             const std::wstring& image = L"C:\\PRG\\BIN\\Korvex.exe");
    size_t OpenHandleCount() const { return open.size(); }

    uint64_t ownCreated = 0;  // the controller's own creation time
    bool failCreate = false;
    DWORD createError = ERROR_FILE_NOT_FOUND;
    bool failTerminate = false;
    DWORD terminateError = ERROR_ACCESS_DENIED;
    // Results handed out by the next waits before the normal rule applies
    // (WAIT_TIMEOUT, WAIT_FAILED, count for a sent message, ...).
    std::deque<DWORD> scriptedWaits;
    // Terminate succeeds but the process goes on (it ends when a test ends it).
    bool terminateLeavesAlive = false;
    // Other processes by id (a dialog, a console tool) and whether they run;
    // their creation time is unknown.
    std::map<DWORD, bool> otherProcesses;
    // Processes this account may not look at.
    std::set<DWORD> deniedProcesses;
    std::vector<HANDLE> resumed;  // ResumeWorker calls that succeeded
    bool failResume = false;
    DWORD resumeError = ERROR_ACCESS_DENIED;
    // The system's clock in FILETIME units; by default far after the
    // creation of every fake process.
    static constexpr uint64_t kFarFuture = 0x7000000000000000ULL;
    std::function<uint64_t()> systemTime;
    // Owners of files by full path; any other file is owned by ownSid (as
    // Wine shows every file owned by the account that runs it).
    std::map<std::wstring, std::wstring> fileOwners;
    std::wstring ownSid = L"S-1-5-21-1-2-3-1001";
    std::map<std::wstring, std::string> wholeFiles;
    bool failWholeFileWrites = false;
    int wholeFileWrites = 0;  // WriteWholeFile calls, failed ones included

    std::wstring cwd = L"C:\\WORK";
    std::wstring modulePath = L"C:\\PRG\\BIN\\Tandrel.exe";
    std::wstring userName = L"operator";
    bool hasCwd = true;
    bool hasUser = true;

    std::vector<FakeProcess> processes;       // in creation order
    std::map<HANDLE, size_t> handleToProcess;  // every process handle ever given out
    std::map<HANDLE, size_t> threadToProcess;  // every thread handle ever given out
    std::set<HANDLE> open;                     // process and thread handles not closed yet
    std::vector<HANDLE> closed;                // in closing order
    std::vector<std::wstring> directories;     // CreateDirectoryPath calls
    std::vector<DWORD> waitTimeouts;           // the time-out of each wait call
    std::vector<DWORD> waitCounts;             // the handle count of each wait call (1 for WaitOne)
    std::vector<std::pair<HANDLE, UINT>> terminations;

    std::map<std::wstring, int64_t> files;  // full path -> last write
    std::set<std::wstring> undeletable;
    std::vector<std::wstring> removed;

private:
    HANDLE NewHandle();
    uintptr_t nextHandle_ = 0x1000;
    DWORD nextPid_ = 100;
};

}  // namespace fakes
