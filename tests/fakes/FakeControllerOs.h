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

    void ResumeWorker(HANDLE thread) override { resumed.push_back(thread); }
    uint64_t CreationTimeOf(HANDLE process) override {
        FakeProcess* p = ProcessOf(process);
        return p ? p->created : 0;
    }
    HANDLE OpenRecordedProcess(DWORD pid, uint64_t created) override;
    bool ProcessRuns(DWORD pid, uint64_t createdBefore, std::wstring& image) override;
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

    // --- scripting ---
    // The process behind a handle the controller was given (null if unknown).
    FakeProcess* ProcessOf(HANDLE h);
    // Ends the n-th created process (0-based) as if it exited.
    void EndProcess(size_t n, UINT code = 0);
    // A process that this controller did not start (a predecessor's worker,
    // another installation's): it runs until ended.
    size_t AddForeignProcess(const std::wstring& commandLine, uint64_t created = 0);
    size_t OpenHandleCount() const { return open.size(); }

    bool failCreate = false;
    DWORD createError = ERROR_FILE_NOT_FOUND;
    bool failTerminate = false;
    DWORD terminateError = ERROR_ACCESS_DENIED;
    // Results handed out by the next waits before the normal rule applies
    // (WAIT_TIMEOUT, WAIT_FAILED, count for a sent message, ...).
    std::deque<DWORD> scriptedWaits;
    // Terminate succeeds but the process goes on (it ends when a test ends it).
    bool terminateLeavesAlive = false;
    // Other processes by id (a dialog, a console tool) and whether they run.
    std::map<DWORD, bool> otherProcesses;
    std::vector<HANDLE> resumed;  // ResumeWorker calls
    std::map<std::wstring, std::string> wholeFiles;
    bool failWholeFileWrites = false;
    int wholeFileWrites = 0;  // WriteWholeFile calls, failed ones included

    std::wstring cwd = L"C:\\WORK";
    std::wstring modulePath = L"C:\\PRG\\BIN\\Tandrel.exe";
    std::wstring userName = L"operator";
    bool hasCwd = true;
    bool hasUser = true;

    std::vector<FakeProcess> processes;       // in creation order
    std::map<HANDLE, size_t> handleToProcess;  // every handle ever given out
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
