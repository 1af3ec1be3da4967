/*
 * Starts programs of the build for tests, waits for them with a time limit, and reads what they
 * leave behind: exit codes, output, log files, version resources. Start hands a process to a
 * Child, which Run then waits on and kills on time-out; RunCaptured creates its process itself
 * because it needs inheritable output files. The remaining functions stand alone and report
 * failure through an empty result or false, not by throwing. Temporary names are built from the
 * process id and a counter, so test programs running side by side do not collide.
 */
#include "ProcessUtil.h"

#include <vector>

#include <tlhelp32.h>

#include "TextUtil.h"

namespace testutil {

std::wstring BinDir() {
    wchar_t path[MAX_PATH * 4];
    DWORD n = ::GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
    std::wstring p(path, n);
    // Keeps the separator: "C:\t\a.exe" has its last one at index 4, so the first 5 characters,
    // "C:\t\", remain.
    return p.substr(0, p.find_last_of(L"\\/") + 1);
}

// A limit of 0 only polls. A failed wait gives false just as a time-out does.
bool Child::Wait(DWORD ms) const { return ::WaitForSingleObject(process.get(), ms) == WAIT_OBJECT_0; }

DWORD Child::ExitCode() const {
    // Stays in place if the query fails. A process still running reports STILL_ACTIVE (259), so
    // wait for the end first.
    DWORD code = 0xFFFFFFFF;
    ::GetExitCodeProcess(process.get(), &code);
    return code;
}

void Child::Kill(UINT code) const {
    if (process) ::TerminateProcess(process.get(), code);
}

bool Start(const std::wstring& commandLine, const std::wstring& cwd, Child& child, DWORD* error) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // No standard handles: a process left running by a test (a worker a
    // killed supervisor started, one that looks at its flags rarely) must
    // not keep the test runner's output pipe open.
    si.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets a mutable, terminated copy.
    std::vector<wchar_t> cmd(commandLine.begin(), commandLine.end());
    cmd.push_back(L'\0');
    if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
        if (error) *error = ::GetLastError();
        return false;
    }
    ::CloseHandle(pi.hThread);
    child.process.reset(pi.hProcess);
    child.pid = pi.dwProcessId;
    return true;
}

DWORD Run(const std::wstring& commandLine, const std::wstring& cwd, DWORD timeoutMs) {
    Child child;
    if (!Start(commandLine, cwd, child)) return 0xFFFFFFFF;
    if (!child.Wait(timeoutMs)) {
        child.Kill();
        // TerminateProcess only requests the end; this bounded wait lets the process go before the
        // caller cleans up its files.
        child.Wait(5000);
        return 0xFFFFFFFF;
    }
    return child.ExitCode();
}

namespace {

// A scratch file for a child's output: inheritable, gone when closed.
fw::UniqueFile OutputFile(const wchar_t* tag) {
    wchar_t dir[MAX_PATH];
    ::GetTempPathW(MAX_PATH, dir);
    // Tells apart the files of one process; RunCaptured needs two for each run.
    static int counter = 0;
    const std::wstring name = std::wstring(dir) + L"tandrel_out_" + tag + L"_" + std::to_wstring(::GetCurrentProcessId()) +
                              L"_" + std::to_wstring(++counter);
    // The TRUE makes the handle inheritable; without it the child could not write through it.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return fw::UniqueFile(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
}

// The child wrote through an inherited copy of this handle, which shares one file position. After
// 100 bytes of output the position is 100, so without the rewind nothing would be read.
std::string ReadAll(HANDLE file) {
    std::string bytes;
    ::SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(file, buf, sizeof buf, &got, nullptr) && got > 0) bytes.append(buf, got);
    return bytes;
}

}  // namespace

Captured RunCaptured(const std::wstring& commandLine, const std::wstring& cwd, DWORD timeoutMs) {
    Captured result;
    fw::UniqueFile out = OutputFile(L"stdout");
    fw::UniqueFile err = OutputFile(L"stderr");
    if (!out || !err) return result;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = out.get();
    si.hStdError = err.get();
    PROCESS_INFORMATION pi{};
    std::vector<wchar_t> cmd(commandLine.begin(), commandLine.end());
    cmd.push_back(L'\0');
    // Handle inheritance has to be on here, unlike in Start, or the two output handles would mean
    // nothing in the child.
    if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.empty() ? nullptr : cwd.c_str(),
                          &si, &pi))
        return result;
    fw::UniqueHandle process(pi.hProcess), thread(pi.hThread);
    if (::WaitForSingleObject(process.get(), timeoutMs) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), 5000);
    } else {
        ::GetExitCodeProcess(process.get(), &result.code);
    }
    // Read only after the wait, so the output is complete. After a time-out it is what was written
    // before the kill, while code keeps its initial 0xDEADBEEF.
    result.out = ReadAll(out.get());
    result.err = ReadAll(err.get());
    return result;
}

std::wstring MakeTempDir(const wchar_t* tag) {
    wchar_t base[MAX_PATH];
    ::GetTempPathW(MAX_PATH, base);
    static int counter = 0;
    for (;;) {
        std::wstring dir = std::wstring(base) + L"tandrel_" + tag + L"_" + std::to_wstring(::GetCurrentProcessId()) +
                           L"_" + std::to_wstring(++counter);
        if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
        // Only a name already taken, such as one left by an earlier process with the same id,
        // leads to the next number. Any other error would repeat for ever, so it ends the loop.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return dir;
    }
}

// Works depth first, since RemoveDirectoryW takes only empty directories. Files lose their
// attributes before deletion because a read-only one would refuse it.
void RemoveTree(const std::wstring& dir) {
    WIN32_FIND_DATAW fd;
    fw::UniqueFind find(::FindFirstFileW((dir + L"\\*").c_str(), &fd));
    if (find) {
        do {
            const std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring full = dir + L"\\" + name;
            // A linked folder goes as a link, never with what it leads to.
            const DWORD linkedFolder = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
            // Both bits must be set: a linked file has only the reparse bit and is deleted as a
            // file below.
            if ((fd.dwFileAttributes & linkedFolder) == linkedFolder)
                ::RemoveDirectoryW(full.c_str());
            else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(full);
            else {
                ::SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(full.c_str());
            }
        } while (::FindNextFileW(find.get(), &fd));
    }
    // The open search would keep the directory in use, so it is closed before the removal.
    find.reset();
    ::RemoveDirectoryW(dir.c_str());
}

std::vector<ProcessEntry> Processes() {
    std::vector<ProcessEntry> list;
    fw::UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return list;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL ok = ::Process32FirstW(snapshot.get(), &entry); ok; ok = ::Process32NextW(snapshot.get(), &entry))
        list.push_back({entry.th32ProcessID, entry.th32ParentProcessID, FileNamePart(entry.szExeFile)});
    return list;
}

namespace {
// The pattern brings its own leading backslash. Matching files are joined in the order the system
// lists them, with nothing put between them.
std::wstring LogText(const std::wstring& dir, const wchar_t* pattern) {
    std::wstring text;
    WIN32_FIND_DATAW fd;
    fw::UniqueFind find(::FindFirstFileW((dir + pattern).c_str(), &fd));
    if (!find) return text;
    do {
        const std::string bytes = ReadBytes(dir + L"\\" + fd.cFileName);
        // Takes the bytes as UTF-16 units without conversion; an odd last byte is dropped, so 7
        // bytes give 3 units.
        text.append(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
    } while (::FindNextFileW(find.get(), &fd));
    return text;
}
}  // namespace

std::wstring ErrorLogText(const std::wstring& dir) { return LogText(dir, L"\\Tandrel_*.err"); }

std::wstring TraceLogText(const std::wstring& dir) { return LogText(dir, L"\\Tandrel_*.trace"); }

std::string ReadBytes(const std::wstring& path) {
    // Sharing read, write and delete lets a log be read while its writer still has it open.
    fw::UniqueFile f(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr));
    std::string bytes;
    if (!f) return bytes;
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(f.get(), buf, sizeof buf, &got, nullptr) && got > 0) bytes.append(buf, got);
    return bytes;
}

bool ReadVersionResource(const std::wstring& path, VersionResource& out) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return false;
    std::vector<char> info(size);
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, info.data())) return false;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    // The pointers VerQueryValueW returns lead into info, so they hold only as long as that buffer
    // does.
    if (!::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) || len < sizeof(VS_FIXEDFILEINFO) ||
        fixed->dwSignature != 0xFEEF04BDu)
        return false;
    // Filled before the texts are looked up, so a false result further down can leave these
    // numbers set.
    out.fileMS = fixed->dwFileVersionMS;
    out.fileLS = fixed->dwFileVersionLS;
    out.productMS = fixed->dwProductVersionMS;
    out.productLS = fixed->dwProductVersionLS;

    struct Translation {
        WORD language;
        WORD codePage;
    }* translation = nullptr;
    if (!::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len) ||
        len < sizeof(Translation))
        return false;
    for (auto [key, text] : {std::pair<const wchar_t*, std::wstring*>{L"FileVersion", &out.fileVersion},
                             {L"ProductVersion", &out.productVersion}}) {
        wchar_t block[64];
        // The text's path names language and code page as four hex digits each: 0x0409 and 0x04b0
        // give "\StringFileInfo\040904b0\FileVersion". The longest path here has 39 characters,
        // well within the block.
        _snwprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\%s", translation->language, translation->codePage, key);
        block[63] = L'\0';
        wchar_t* value = nullptr;
        if (!::VerQueryValueW(info.data(), block, reinterpret_cast<void**>(&value), &len)) return false;
        *text = value;
    }
    return true;
}

}  // namespace testutil
