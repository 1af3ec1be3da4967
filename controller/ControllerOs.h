// What the controller asks of the operating system beyond the clock and the
// sleeper: starting, waiting on and ending processes, files and directories,
// and the process's own identity. The real one is thin calls of the Windows
// API; tests pass fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <windows.h>

// What can be seen of a running process without acting on it.
struct ProcessFacts {
    DWORD pid = 0;
    DWORD parent = 0;      // the id of the process that created it, as the system lists it
    uint64_t created = 0;  // FILETIME units; 0 when unknown
    std::wstring image;    // full path of its program file; empty when it cannot be read
    bool denied = false;   // this account may not look at it
};

struct FileEntry {
    std::wstring fullPath;
    bool hasTime = false;
    int64_t lastWrite = 0;  // seconds since 1970-01-01 UTC
};

class IControllerOs {
public:
    virtual ~IControllerOs() = default;

    // Starts a worker as the launcher specifies: application path, command
    // line, inheritable handles, NORMAL_PRIORITY_CLASS |
    // CREATE_UNICODE_ENVIRONMENT with the controller's own environment,
    // current directory cwd, STARTF_USESHOWWINDOW with SW_SHOW; suspended,
    // so that it is recorded before it runs (ResumeWorker lets it run). On
    // failure returns FALSE and error holds the system error of the call.
    virtual BOOL CreateWorkerProcess(const std::wstring& application, const std::wstring& commandLine,
                                     const std::wstring& cwd, PROCESS_INFORMATION& pi, DWORD& error) = 0;
    // False with the system error when the thread could not be resumed.
    virtual bool ResumeWorker(HANDLE thread, DWORD& error) = 0;
    // The creation time of a process (FILETIME units), 0 when unknown. With
    // the process id it names the process exactly: ids are reused.
    virtual uint64_t CreationTimeOf(HANDLE process) = 0;
    // Opens the process of that id if it still runs and was created at that
    // time (for waiting, asking and terminating); null otherwise.
    virtual HANDLE OpenRecordedProcess(DWORD pid, uint64_t created) = 0;
    // The process that has this id now, if one runs.
    virtual bool ProcessOfId(DWORD pid, ProcessFacts& facts) = 0;
    // Every running process whose program file is named fileName (no folder).
    virtual void ProcessesNamed(const std::wstring& fileName,
                                const std::function<void(const ProcessFacts&)>& visit) = 0;
    // Every thread of the process is suspended: it has not run since it was
    // created suspended (or it was stopped on purpose).
    virtual bool ProcessSuspended(DWORD pid) = 0;
    // The full path of a process's program file; empty when it cannot be read.
    virtual std::wstring ImagePathOf(HANDLE process) = 0;
    // The calendar now in FILETIME units, as exact as the system keeps it:
    // the clock that creation times are stamped with.
    virtual uint64_t SystemTimeNow() = 0;
    // WaitForSingleObject.
    virtual DWORD WaitOne(HANDLE process, DWORD milliseconds) = 0;
    // MsgWaitForMultipleObjects for any of count handles, also waking for a
    // message sent to the thread (QS_SENDMESSAGE); count is at most 63.
    virtual DWORD WaitAnyOrSentMessage(DWORD count, const HANDLE* handles, DWORD milliseconds) = 0;
    virtual BOOL Terminate(HANDLE process, UINT exitCode, DWORD& error) = 0;
    // GetExitCodeProcess; 0xFFFFFFFF when it cannot be read.
    virtual DWORD ExitCodeOf(HANDLE process) = 0;
    virtual void CloseProcessHandle(HANDLE handle) = 0;

    virtual void CreateDirectoryPath(const std::wstring& path) = 0;  // errors ignored
    // Every entry matching pattern (a path with a wildcard), with full path
    // and last-write time.
    virtual void EnumerateFiles(const std::wstring& pattern, const std::function<void(const FileEntry&)>& visit) = 0;
    virtual bool RemoveFile(const std::wstring& path) = 0;

    // A small file written whole (a reader sees the old or the new content)
    // and read back; false with nothing done or read on failure.
    virtual bool WriteWholeFile(const std::wstring& path, const std::string& bytes) = 0;
    virtual bool ReadWholeFile(const std::wstring& path, std::string& bytes) = 0;

    virtual bool CurrentDirectory(std::wstring& out) = 0;  // at most 2047 characters
    virtual bool ModulePath(std::wstring& out) = 0;        // buffer of 2048 units
    virtual bool UserName(std::wstring& out) = 0;          // buffer of 260 units
    // ReadWholeFile, with the SID (string form) of the owner of the file
    // read; ownerSid is empty when the owner cannot be read.
    virtual bool ReadWholeFileWithOwner(const std::wstring& path, std::string& bytes, std::wstring& ownerSid) = 0;
    // The SID (string form) of the account this process runs as.
    virtual bool OwnAccountSid(std::wstring& sid) = 0;
};

IControllerOs& SystemControllerOs();
