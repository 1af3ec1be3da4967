#include "FakeControllerOs.h"

#include <cwctype>

namespace fakes {

namespace {
bool WildcardMatch(const wchar_t* p, const wchar_t* s) {
    if (!*p) return !*s;
    if (*p == L'*') return WildcardMatch(p + 1, s) || (*s && WildcardMatch(p, s + 1));
    if (!*s) return false;
    if (*p != L'?' && std::towlower(*p) != std::towlower(*s)) return false;
    return WildcardMatch(p + 1, s + 1);
}
std::wstring DirOf(const std::wstring& path) {
    const size_t cut = path.find_last_of(L"\\/:");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}
}  // namespace

HANDLE FakeControllerOs::NewHandle() {
    HANDLE h = reinterpret_cast<HANDLE>(nextHandle_);
    nextHandle_ += 4;
    open.insert(h);
    return h;
}

BOOL FakeControllerOs::CreateWorkerProcess(const std::wstring& application, const std::wstring& commandLine,
                                           const std::wstring& workDir, PROCESS_INFORMATION& pi, DWORD& error) {
    if (failCreate) {
        error = createError;
        return FALSE;
    }
    FakeProcess p;
    p.application = application;
    p.commandLine = commandLine;
    p.cwd = workDir;
    p.pid = nextPid_++;
    p.created = 5000 + p.pid;
    p.parent = ::GetCurrentProcessId();
    p.suspended = true;
    processes.push_back(p);
    pi.hProcess = NewHandle();
    pi.hThread = NewHandle();
    pi.dwProcessId = p.pid;
    pi.dwThreadId = p.pid + 1;
    handleToProcess[pi.hProcess] = processes.size() - 1;
    threadToProcess[pi.hThread] = processes.size() - 1;
    error = 0;
    return TRUE;
}

FakeProcess* FakeControllerOs::ProcessOf(HANDLE h) {
    auto it = handleToProcess.find(h);
    return it == handleToProcess.end() ? nullptr : &processes[it->second];
}

void FakeControllerOs::EndProcess(size_t n, UINT code) {
    processes.at(n).alive = false;
    processes.at(n).exitCode = code;
}

bool FakeControllerOs::ResumeWorker(HANDLE thread, DWORD& error) {
    if (failResume || !open.count(thread)) {
        error = failResume ? resumeError : ERROR_INVALID_HANDLE;
        return false;
    }
    const auto it = threadToProcess.find(thread);
    if (it != threadToProcess.end()) processes[it->second].suspended = false;
    resumed.push_back(thread);
    error = 0;
    return true;
}

size_t FakeControllerOs::AddForeignProcess(const std::wstring& commandLine, uint64_t created,
                                           const std::wstring& image) {
    FakeProcess p;
    p.commandLine = commandLine;
    p.application = image;
    p.pid = nextPid_++;
    p.created = created ? created : 5000 + p.pid;
    processes.push_back(p);
    return processes.size() - 1;
}

HANDLE FakeControllerOs::OpenRecordedProcess(DWORD pid, uint64_t created) {
    for (size_t i = 0; i < processes.size(); ++i) {
        if (processes[i].pid != pid || processes[i].created != created || !processes[i].alive) continue;
        HANDLE h = NewHandle();
        handleToProcess[h] = i;
        return h;
    }
    return nullptr;
}

bool FakeControllerOs::ProcessOfId(DWORD pid, ProcessFacts& facts) {
    facts = ProcessFacts{};
    facts.pid = pid;
    if (deniedProcesses.count(pid)) {
        facts.denied = true;
        return true;
    }
    const auto other = otherProcesses.find(pid);
    if (other != otherProcesses.end()) {
        if (other->second) facts.image = L"C:\\PRG\\BIN\\Tandrelctl.exe";
        return other->second;
    }
    for (const FakeProcess& p : processes) {
        if (p.pid != pid || !p.alive) continue;
        facts.parent = p.parent;
        facts.created = p.created;
        facts.image = p.application;
        return true;
    }
    return false;
}

void FakeControllerOs::ProcessesNamed(const std::wstring& fileName,
                                      const std::function<void(const ProcessFacts&)>& visit) {
    // Copy first: the visitor may end processes.
    std::vector<ProcessFacts> found;
    for (const FakeProcess& p : processes) {
        const size_t cut = p.application.find_last_of(L"\\/");
        const std::wstring name = cut == std::wstring::npos ? p.application : p.application.substr(cut + 1);
        if (!p.alive || _wcsicmp(name.c_str(), fileName.c_str()) != 0) continue;
        ProcessFacts facts;
        facts.pid = p.pid;
        facts.parent = p.parent;
        facts.created = p.created;
        facts.image = p.application;
        found.push_back(facts);
    }
    for (const ProcessFacts& f : found) visit(f);
}

bool FakeControllerOs::ProcessSuspended(DWORD pid) {
    for (const FakeProcess& p : processes)
        if (p.pid == pid && p.alive) return p.suspended;
    return false;
}

DWORD FakeControllerOs::WaitOne(HANDLE process, DWORD milliseconds) {
    waitTimeouts.push_back(milliseconds);
    waitCounts.push_back(1);
    if (!scriptedWaits.empty()) {
        DWORD r = scriptedWaits.front();
        scriptedWaits.pop_front();
        return r;
    }
    if (!open.count(process)) return WAIT_FAILED;
    FakeProcess* p = ProcessOf(process);
    if (!p) return WAIT_FAILED;
    return p->alive ? WAIT_TIMEOUT : WAIT_OBJECT_0;
}

DWORD FakeControllerOs::WaitAnyOrSentMessage(DWORD count, const HANDLE* handles, DWORD milliseconds) {
    waitTimeouts.push_back(milliseconds);
    waitCounts.push_back(count);
    if (!scriptedWaits.empty()) {
        DWORD r = scriptedWaits.front();
        scriptedWaits.pop_front();
        return r;
    }
    if (count == 0 || count > 63) return WAIT_FAILED;
    for (DWORD i = 0; i < count; ++i) {
        if (!open.count(handles[i])) return WAIT_FAILED;
        FakeProcess* p = ProcessOf(handles[i]);
        if (!p) return WAIT_FAILED;
        if (!p->alive) return WAIT_OBJECT_0 + i;
    }
    return WAIT_TIMEOUT;
}

BOOL FakeControllerOs::Terminate(HANDLE process, UINT exitCode, DWORD& error) {
    terminations.emplace_back(process, exitCode);
    FakeProcess* p = ProcessOf(process);
    if (failTerminate || !p || !open.count(process)) {
        error = failTerminate ? terminateError : ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (!terminateLeavesAlive) {
        p->alive = false;
        p->exitCode = exitCode;
    }
    error = 0;
    return TRUE;
}

void FakeControllerOs::CloseProcessHandle(HANDLE handle) {
    if (!handle) return;
    closed.push_back(handle);
    open.erase(handle);
}

void FakeControllerOs::EnumerateFiles(const std::wstring& pattern, const std::function<void(const FileEntry&)>& visit) {
    const std::wstring dir = DirOf(pattern);
    const std::wstring namePattern = pattern.substr(dir.size());
    // Copy first: the visitor may remove files.
    std::vector<FileEntry> found;
    for (const auto& f : files) {
        if (DirOf(f.first) != dir) continue;
        if (!WildcardMatch(namePattern.c_str(), f.first.c_str() + dir.size())) continue;
        FileEntry e;
        e.fullPath = f.first;
        e.hasTime = true;
        e.lastWrite = f.second;
        found.push_back(e);
    }
    for (const auto& e : found) visit(e);
}

bool FakeControllerOs::RemoveFile(const std::wstring& path) {
    if (undeletable.count(path) || !files.count(path)) return false;
    files.erase(path);
    removed.push_back(path);
    return true;
}

bool FakeControllerOs::CurrentDirectory(std::wstring& out) {
    if (!hasCwd) return false;
    out = cwd;
    return true;
}

bool FakeControllerOs::ModulePath(std::wstring& out) {
    out = modulePath;
    return !modulePath.empty();
}

bool FakeControllerOs::ReadWholeFileWithOwner(const std::wstring& path, std::string& bytes, std::wstring& ownerSid) {
    if (!ReadWholeFile(path, bytes)) return false;
    const auto it = fileOwners.find(path);
    ownerSid = it == fileOwners.end() ? ownSid : it->second;
    return true;
}

bool FakeControllerOs::UserName(std::wstring& out) {
    if (!hasUser) return false;
    out = userName;
    return true;
}

}  // namespace fakes
