// What the soak phases share: progress lines, process lists, the probe of a
// process's handles and memory, log sizes and small formatting helpers.
#include "Soak.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include <psapi.h>

#include "Handles.h"
#include "SimRecord.h"
#include "TextUtil.h"

namespace soak {

namespace {

const ULONGLONG kRunStart = ::GetTickCount64();

// The system's handle table, for a handle count of another process where
// GetProcessHandleCount answers 0 (Wine does for other processes).
struct SystemHandleEntry {
    ULONG ProcessId;
    BYTE ObjectTypeNumber;
    BYTE Flags;
    USHORT Handle;
    PVOID Object;
    ACCESS_MASK GrantedAccess;
};
struct SystemHandleTable {
    ULONG Count;
    SystemHandleEntry Handles[1];
};
using NtQuerySystemInformationFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004L);

long HandlesFromSystemTable(DWORD pid) {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return -1;
    NtQuerySystemInformationFn query = nullptr;
    // The one untyped step: a documented export looked up by name.
    FARPROC proc = ::GetProcAddress(ntdll, "NtQuerySystemInformation");
    static_assert(sizeof proc == sizeof query, "function pointer size");
    std::memcpy(&query, &proc, sizeof query);
    if (!query) return -1;
    std::vector<BYTE> buffer(1 << 20);
    for (int attempt = 0; attempt < 6; ++attempt) {
        ULONG needed = 0;
        const LONG status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == kStatusInfoLengthMismatch) {
            buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 65536));
            continue;
        }
        if (status < 0) return -1;
        const auto* table = reinterpret_cast<const SystemHandleTable*>(buffer.data());
        const size_t room = (buffer.size() - offsetof(SystemHandleTable, Handles)) / sizeof(SystemHandleEntry);
        long count = 0;
        for (size_t i = 0; i < table->Count && i < room; ++i)
            if (table->Handles[i].ProcessId == pid) ++count;
        return count;
    }
    return -1;
}

}  // namespace

void Progress(const std::string& line) {
    std::fprintf(stderr, "[soak %6.1f s] %s\n", static_cast<double>(::GetTickCount64() - kRunStart) / 1000.0,
                 line.c_str());
    std::fflush(stderr);
}

std::string Format(const char* format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

std::vector<DWORD> ProcessesNamed(const wchar_t* exe, DWORD parent) {
    std::vector<DWORD> pids;
    for (const auto& p : Processes())
        if (_wcsicmp(p.exe.c_str(), exe) == 0 && (parent == 0 || p.parent == parent)) pids.push_back(p.pid);
    return pids;
}

std::vector<DWORD> RecordedWorkersRunning(const std::wstring& record) {
    std::vector<DWORD> running;
    for (const auto& e : testutil::LiveWorkers(testutil::ReadSimRecord(record)))
        running.push_back(static_cast<DWORD>(std::strtoul(e.pid.c_str(), nullptr, 10)));
    return running;
}

void TerminateNamed(const std::vector<DWORD>& pids, const wchar_t* exe) {
    for (DWORD pid : pids) {
        fw::UniqueHandle h(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
        if (!h) continue;
        // The id is checked again after the open: a reused id is left alone.
        const auto now = ProcessesNamed(exe);
        if (std::find(now.begin(), now.end(), pid) == now.end()) continue;
        ::TerminateProcess(h.get(), 1);
        ::WaitForSingleObject(h.get(), 5000);
    }
}

ProbeSample Probe(DWORD pid) {
    ProbeSample sample;
    fw::UniqueHandle h(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    if (!h) return sample;
    DWORD count = 0;
    if (::GetProcessHandleCount(h.get(), &count) && count > 0)
        sample.handles = static_cast<long>(count);
    else
        sample.handles = HandlesFromSystemTable(pid);
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (::GetProcessMemoryInfo(h.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters)) {
        // Wine leaves PrivateUsage 0; the commit charge is the same figure.
        sample.privateBytes = counters.PrivateUsage ? counters.PrivateUsage : counters.PagefileUsage;
        sample.workingSet = counters.WorkingSetSize;
    }
    sample.ok = true;
    return sample;
}

uint64_t FilesSize(const std::wstring& dir, const wchar_t* pattern) {
    uint64_t total = 0;
    WIN32_FIND_DATAW fd;
    fw::UniqueFind find(::FindFirstFileW((dir + L"\\" + pattern).c_str(), &fd));
    if (!find) return 0;
    do {
        total += (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
    } while (::FindNextFileW(find.get(), &fd));
    return total;
}

std::wstring FilesText(const std::wstring& dir, const wchar_t* pattern) {
    std::wstring text;
    WIN32_FIND_DATAW fd;
    fw::UniqueFind find(::FindFirstFileW((dir + L"\\" + pattern).c_str(), &fd));
    if (!find) return text;
    do {
        fw::UniqueFile f(::CreateFileW((dir + L"\\" + fd.cFileName).c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       0, nullptr));
        if (!f) continue;
        std::string bytes;
        char buf[65536];
        DWORD got = 0;
        while (::ReadFile(f.get(), buf, sizeof buf, &got, nullptr) && got > 0) bytes.append(buf, got);
        text.append(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
    } while (::FindNextFileW(find.get(), &fd));
    return text;
}

std::string LineKinds(const std::wstring& text, size_t most) {
    std::map<std::wstring, int> kinds;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = text.substr(start, end - start);
        start = end + 1;
        // The date and time in front of every line say nothing of its kind.
        const size_t body = line.find(L":S(");
        if (body != std::wstring::npos) line.erase(0, body + 1);
        while (!line.empty() && (line.back() == L'\r' || line.back() == L' ')) line.pop_back();
        if (line.empty() || line[0] == 0xFEFF) continue;
        for (auto& c : line)
            if (c >= L'0' && c <= L'9') c = L'#';
        ++kinds[line.substr(0, 90)];
    }
    std::vector<std::pair<int, std::wstring>> order;
    for (const auto& k : kinds) order.push_back({k.second, k.first});
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string out;
    for (size_t i = 0; i < order.size() && i < most; ++i)
        out += (out.empty() ? "" : "; ") + Format("%d x %s", order[i].first, ToUtf8(order[i].second).c_str());
    if (order.size() > most) out += Format("; %d other kinds", static_cast<int>(order.size() - most));
    return out.empty() ? "none" : out;
}

bool WriteTextFile(const std::wstring& path, const std::string& utf8) {
    fw::UniqueFile f(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return false;
    DWORD written = 0;
    return ::WriteFile(f.get(), utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) &&
           written == utf8.size();
}

std::string KiB(uint64_t bytes) { return Format("%llu KiB", static_cast<unsigned long long>((bytes + 512) / 1024)); }

std::string MiB(uint64_t bytes) { return Format("%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0)); }

std::string Seconds(double s) { return Format("%.1f s", s); }

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    if (rank < 1) rank = 1;
    if (rank > values.size()) rank = values.size();
    return values[rank - 1];
}

unsigned SeedOrClock(unsigned seed) {
    return seed ? seed : static_cast<unsigned>(::GetTickCount64() % 100000000u) + 1;
}

}  // namespace soak
