// Reads the worker simulator's record file: one tab-separated UTF-8 line per
// start or end of a simulated worker, its time (milliseconds since 1970 UTC)
// in the last field.
#pragma once

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ProcessUtil.h"

namespace testutil {

struct SimEvent {
    std::string kind;      // "start" or "end"
    std::string pid;
    std::string mode;      // relay, orig, push, update
    std::string location;  // push location ID
    std::vector<std::string> rest;  // start: cwd, command line, NAME=VALUE...; end: reason
    long long timeMs = 0;  // when the worker wrote the line
};

// One complete line of the record; false for a line that is not one.
inline bool ParseSimLine(const std::string& line, SimEvent& e) {
    std::vector<std::string> fields;
    size_t f = 0;
    for (;;) {
        const size_t tab = line.find('\t', f);
        fields.push_back(line.substr(f, tab == std::string::npos ? std::string::npos : tab - f));
        if (tab == std::string::npos) break;
        f = tab + 1;
    }
    if (fields.size() < 5) return false;
    e = SimEvent{fields[0], fields[1], fields[2], fields[3], {}, 0};
    e.timeMs = std::strtoll(fields.back().c_str(), nullptr, 10);
    e.rest.assign(fields.begin() + 4, fields.end() - 1);
    return true;
}

// Reads a growing record file piece by piece: each call returns the lines
// completed since the last one (a line still being written waits).
class SimRecordTail {
public:
    explicit SimRecordTail(std::wstring path) : path_(std::move(path)) {}

    std::vector<SimEvent> Next() {
        std::vector<SimEvent> events;
        fw::UniqueFile f(::CreateFileW(path_.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       0, nullptr));
        if (!f) return events;
        LARGE_INTEGER at;
        at.QuadPart = offset_;
        if (!::SetFilePointerEx(f.get(), at, nullptr, FILE_BEGIN)) return events;
        char buf[65536];
        DWORD got = 0;
        while (::ReadFile(f.get(), buf, sizeof buf, &got, nullptr) && got > 0) {
            pending_.append(buf, got);
            offset_ += got;
        }
        size_t start = 0;
        for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
            SimEvent e;
            if (ParseSimLine(pending_.substr(start, nl - start), e)) events.push_back(std::move(e));
        }
        pending_.erase(0, start);
        return events;
    }

private:
    std::wstring path_;
    long long offset_ = 0;
    std::string pending_;
};

inline std::vector<SimEvent> ReadSimRecord(const std::wstring& path) { return SimRecordTail(path).Next(); }

inline int CountSim(const std::vector<SimEvent>& events, const char* kind, const char* mode,
                    const char* location = nullptr) {
    int n = 0;
    for (const auto& e : events)
        if (e.kind == kind && e.mode == mode && (!location || e.location == location)) ++n;
    return n;
}

// The start lines of recorded workers whose processes still run: a killed
// worker writes no end line, so the process list decides.
inline std::vector<SimEvent> LiveWorkers(const std::vector<SimEvent>& events) {
    std::map<std::string, SimEvent> started;
    for (const SimEvent& e : events) {
        if (e.kind == "start")
            started[e.pid] = e;
        else
            started.erase(e.pid);
    }
    std::set<std::string> live;
    for (const ProcessEntry& p : Processes())
        if (_wcsicmp(p.exe.c_str(), L"Korvex.exe") == 0) live.insert(std::to_string(p.pid));
    std::vector<SimEvent> running;
    for (const auto& s : started)
        if (live.count(s.first)) running.push_back(s.second);
    return running;
}

// Live workers by "mode location" ("relay ", "push A1").
inline std::map<std::string, int> LiveByKind(const std::vector<SimEvent>& events) {
    std::map<std::string, int> count;
    for (const SimEvent& e : LiveWorkers(events)) ++count[e.mode + " " + e.location];
    return count;
}

// Workers the simulator recorded as started and not as ended (a hanging one
// is left by the supervisor on purpose); ended here after checking that the
// id still belongs to the simulator.
inline void EndLeftoverWorkers(const std::wstring& recordPath) {
    std::set<std::string> running;
    for (const SimEvent& e : ReadSimRecord(recordPath)) {
        if (e.kind == "start")
            running.insert(e.pid);
        else
            running.erase(e.pid);
    }
    for (const std::string& pid : running) {
        fw::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
                                               FALSE, static_cast<DWORD>(std::strtoul(pid.c_str(), nullptr, 10))));
        if (!process) continue;
        wchar_t image[MAX_PATH * 2];
        DWORD size = MAX_PATH * 2;
        if (!::QueryFullProcessImageNameW(process.get(), 0, image, &size)) continue;
        const std::wstring name = image;
        if (name.size() < 10 || _wcsicmp(name.c_str() + name.size() - 10, L"Korvex.exe") != 0) continue;
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), 5000);
    }
}

}  // namespace testutil
