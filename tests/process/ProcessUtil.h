// Small helpers for tests that start real programs of this build under Wine.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

#include "Handles.h"

namespace testutil {

// The folder of the running test program, with a trailing backslash; the
// programs of the build lie there too.
std::wstring BinDir();

// A started child; the process handle is owned, the thread handle closed.
struct Child {
    fw::UniqueHandle process;
    DWORD pid = 0;

    bool Wait(DWORD ms) const;  // true when it ended within ms
    DWORD ExitCode() const;
    void Kill(UINT code = 1) const;
};

// Starts commandLine (the program path quoted inside it) in cwd (or the
// current directory when empty). Returns false with the system error on failure.
bool Start(const std::wstring& commandLine, const std::wstring& cwd, Child& child, DWORD* error = nullptr);

// Starts, waits at most timeoutMs and returns the exit code; kills and
// returns 0xFFFFFFFF on time-out.
DWORD Run(const std::wstring& commandLine, const std::wstring& cwd, DWORD timeoutMs);

// What a console program left: its exit code (0xDEADBEEF when it could not
// be started or had to be killed, a value no program here ends with) and the
// bytes it wrote to standard output and standard error.
struct Captured {
    DWORD code = 0xDEADBEEF;
    std::string out;
    std::string err;
};

// Runs commandLine with standard output and standard error going to files of
// their own, waits at most timeoutMs (then kills it) and returns both.
Captured RunCaptured(const std::wstring& commandLine, const std::wstring& cwd, DWORD timeoutMs);

// One running process, from a snapshot of the process list.
struct ProcessEntry {
    DWORD pid;
    DWORD parent;
    std::wstring exe;  // file name only
};
std::vector<ProcessEntry> Processes();

// A new empty directory below the system's temporary folder.
std::wstring MakeTempDir(const wchar_t* tag);

// Removes a directory tree (best effort).
void RemoveTree(const std::wstring& dir);

// Reads a whole file as bytes; empty when missing.
std::string ReadBytes(const std::wstring& path);

// The controller's error logs in dir (Tandrel_*.err, UTF-16), as one text.
std::wstring ErrorLogText(const std::wstring& dir);
// Its trace files (Tandrel_*.trace), the same way.
std::wstring TraceLogText(const std::wstring& dir);

// Calls visit(path, findData) for every file below dir, at any depth; a link
// (to a file or a folder) is not followed.
template <typename Visit>
void ForEachFile(const std::wstring& dir, Visit visit) {
    WIN32_FIND_DATAW fd;
    fw::UniqueFind find(::FindFirstFileW((dir + L"\\*").c_str(), &fd));
    if (!find) return;
    do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = dir + L"\\" + name;
        // A linked folder leads elsewhere (under Wine a profile folder such as
        // AppData's Templates is the Unix home, whose prefix leads back to
        // the whole disk): not followed.
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ForEachFile(path, visit);
        else
            visit(path, fd);
    } while (::FindNextFileW(find.get(), &fd));
}

// A program's version resource: the fixed numbers and the two texts of its
// first translation.
struct VersionResource {
    DWORD fileMS = 0, fileLS = 0, productMS = 0, productLS = 0;
    std::wstring fileVersion, productVersion;
};
// False when the file carries no complete version resource.
bool ReadVersionResource(const std::wstring& path, VersionResource& out);

// Polls pred every 50 ms until it is true or timeoutMs has passed.
template <typename Pred>
bool WaitUntil(Pred pred, DWORD timeoutMs) {
    const ULONGLONG end = ::GetTickCount64() + timeoutMs;
    for (;;) {
        if (pred()) return true;
        if (::GetTickCount64() >= end) return false;
        ::Sleep(50);
    }
}

}  // namespace testutil
