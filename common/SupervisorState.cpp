#include "SupervisorState.h"

#include <cstdlib>
#include <map>

#include "Clock.h"
#include "Files.h"
#include "TextUtil.h"

const wchar_t kStateFileName[] = L"Tandrel.state";

namespace {

const char kHeader[] = "tandrel-state 1";
const char kEnd[] = "end";
constexpr size_t kMaxLocationUnits = 15;
constexpr size_t kMaxBlockNameUnits = 1024;

// The position of a word is the value of its enumerator, so these three tables must keep the order
// of the enums: entry 2 here is push because WorkerKind::Push is 2. An enumerator without a word
// would make the name functions index past the end.
const wchar_t* const kKindNames[] = {L"relay", L"orig", L"push", L"update"};
const wchar_t* const kStateNames[] = {L"running", L"delayed", L"stopped", L"waiting", L"ending"};
const wchar_t* const kRunStateNames[] = {L"starting", L"running", L"restarting", L"quitting", L"ended"};

template <typename E, size_t N>
bool FromName(const wchar_t* const (&names)[N], const std::wstring& name, E& out) {
    for (size_t i = 0; i < N; ++i) {
        if (name == names[i]) {
            out = static_cast<E>(i);
            return true;
        }
    }
    return false;
}

// A field value never holds a tab or a line end: those, '%' and the other
// control characters are written as %XX.
std::string Escape(const std::wstring& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned: as signed char, those of a non-ASCII letter would be
    // negative and pass for control characters. A tab (0x09) becomes %09 and a percent sign (0x25)
    // becomes %25.
    for (unsigned char c : ToUtf8(text)) {
        if (c < 0x20 || c == 0x7F || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes %XX into bytes first and converts from UTF-8 afterwards, because an escape stands for
// one byte, not one character. A percent sign without two hex digits after it stays as it is.
// maxUnits counts UTF-16 units after decoding.
std::wstring Unescape(const std::string& text, size_t maxUnits) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    std::wstring wide = FromUtf8(bytes);
    if (wide.size() > maxUnits) wide.resize(maxUnits);
    return wide;
}

// Numbers are written as decimal; a field that is not one reads as 0.
int64_t Number(const std::map<std::string, std::string>& fields, const char* key) {
    const auto it = fields.find(key);
    // Twenty characters hold the longest values: a sign and 19 digits here, 20 digits in Unsigned.
    if (it == fields.end() || it->second.empty() || it->second.size() > 20) return 0;
    char* end = nullptr;
    const long long value = std::strtoll(it->second.c_str(), &end, 10);
    return *end == '\0' ? value : 0;
}

uint64_t Unsigned(const std::map<std::string, std::string>& fields, const char* key) {
    const auto it = fields.find(key);
    // strtoull accepts a minus sign and wraps around, so "-1" would read as the largest number; it
    // gives 0 instead.
    if (it == fields.end() || it->second.empty() || it->second.size() > 20 || it->second[0] == '-') return 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(it->second.c_str(), &end, 10);
    return *end == '\0' ? value : 0;
}

std::wstring Text(const std::map<std::string, std::string>& fields, const char* key, size_t maxUnits) {
    const auto it = fields.find(key);
    return it == fields.end() ? std::wstring() : Unescape(it->second, maxUnits);
}

void Field(std::string& line, const char* key, const std::string& value) {
    line += '\t';
    line += key;
    line += '=';
    line += value;
}

void Field(std::string& line, const char* key, int64_t value) { Field(line, key, std::to_string(value)); }
void Field(std::string& line, const char* key, uint64_t value) { Field(line, key, std::to_string(value)); }
// DWORD is unsigned long, a type distinct from both 64-bit ones; without this overload a call with
// a pid would be ambiguous.
void Field(std::string& line, const char* key, DWORD value) { Field(line, key, std::to_string(value)); }

}  // namespace

const wchar_t* WorkerKindName(WorkerKind kind) { return kKindNames[static_cast<int>(kind)]; }
bool WorkerKindFromName(const std::wstring& name, WorkerKind& kind) { return FromName(kKindNames, name, kind); }
const wchar_t* WorkerStateName(WorkerState state) { return kStateNames[static_cast<int>(state)]; }
bool WorkerStateFromName(const std::wstring& name, WorkerState& state) { return FromName(kStateNames, name, state); }
const wchar_t* SupervisorRunStateName(SupervisorRunState state) { return kRunStateNames[static_cast<int>(state)]; }
bool SupervisorRunStateFromName(const std::wstring& name, SupervisorRunState& state) {
    return FromName(kRunStateNames, name, state);
}

std::string SerializeState(const SupervisorState& state) {
    std::string text = kHeader;
    text += '\n';
    const SupervisorRecord& s = state.supervisor;
    std::string line = "supervisor";
    Field(line, "pid", s.pid);
    Field(line, "created", s.created);
    Field(line, "block", Escape(s.block));
    Field(line, "started", s.started);
    Field(line, "heartbeat", s.heartbeat);
    Field(line, "tick", s.heartbeatTick);
    Field(line, "state", ToUtf8(SupervisorRunStateName(s.state)));
    Field(line, "lockGiveUps", s.lockGiveUps);
    Field(line, "lockTakeovers", s.lockTakeovers);
    Field(line, "lockHeldSince", s.lockHeldSince);
    Field(line, "nextUpdate", s.nextUpdate);
    text += line + '\n';
    for (const WorkerRecord& w : state.workers) {
        line = "worker";
        Field(line, "kind", ToUtf8(WorkerKindName(w.kind)));
        Field(line, "location", Escape(w.location));
        Field(line, "state", ToUtf8(WorkerStateName(w.state)));
        Field(line, "pid", w.pid);
        Field(line, "created", w.created);
        Field(line, "started", w.started);
        Field(line, "starts", w.starts);
        Field(line, "exitCode", w.hasExit ? std::to_string(w.exitCode) : std::string());
        Field(line, "exitTime", w.exitTime);
        Field(line, "overdue", w.overdue);
        Field(line, "notBefore", w.notBefore);
        text += line + '\n';
    }
    text += kEnd;
    text += '\n';
    return text;
}

bool SameBesidesClockTimes(const SupervisorState& a, const SupervisorState& b) {
    const SupervisorRecord& x = a.supervisor;
    const SupervisorRecord& y = b.supervisor;
    if (x.pid != y.pid || x.created != y.created || x.block != y.block || x.state != y.state ||
        x.lockGiveUps != y.lockGiveUps || x.lockTakeovers != y.lockTakeovers ||
        (x.lockHeldSince != 0) != (y.lockHeldSince != 0) || x.nextUpdate != y.nextUpdate ||
        a.workers.size() != b.workers.size())
        return false;
    for (size_t i = 0; i < a.workers.size(); ++i) {
        const WorkerRecord& v = a.workers[i];
        const WorkerRecord& w = b.workers[i];
        if (v.kind != w.kind || v.location != w.location || v.state != w.state || v.pid != w.pid ||
            v.created != w.created || v.starts != w.starts || v.hasExit != w.hasExit || v.exitCode != w.exitCode ||
            v.exitTime != w.exitTime || v.overdue != w.overdue)
            return false;
    }
    return true;
}

bool ParseState(const std::string& text, SupervisorState& state) {
    state = SupervisorState{};
    if (text.size() > kMaxStateBytes) return false;
    bool header = false, supervisor = false, end = false;
    size_t from = 0;
    while (from < text.size() && !end) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos) return false;  // a line without its end: not whole
        std::string line = text.substr(from, nl - from);
        from = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!header) {
            if (line != kHeader) return false;
            header = true;
            continue;
        }
        if (line == kEnd) {
            end = true;
            break;
        }
        const size_t tab = line.find('\t');
        const std::string type = line.substr(0, tab);
        std::map<std::string, std::string> fields;
        for (size_t at = tab; at != std::string::npos;) {
            const size_t next = line.find('\t', at + 1);
            const std::string field = line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
            const size_t eq = field.find('=');
            if (eq != std::string::npos) fields[field.substr(0, eq)] = field.substr(eq + 1);
            at = next;
        }
        if (type == "supervisor") {
            SupervisorRecord& s = state.supervisor;
            s.pid = static_cast<DWORD>(Unsigned(fields, "pid"));
            s.created = Unsigned(fields, "created");
            s.block = Text(fields, "block", kMaxBlockNameUnits);
            s.started = Number(fields, "started");
            s.heartbeat = Number(fields, "heartbeat");
            s.heartbeatTick = Unsigned(fields, "tick");
            SupervisorRunStateFromName(Text(fields, "state", 16), s.state);
            s.lockGiveUps = Number(fields, "lockGiveUps");
            s.lockTakeovers = Number(fields, "lockTakeovers");
            s.lockHeldSince = Number(fields, "lockHeldSince");
            s.nextUpdate = Number(fields, "nextUpdate");
            supervisor = true;
        } else if (type == "worker") {
            WorkerRecord w;
            if (!WorkerKindFromName(Text(fields, "kind", 16), w.kind)) continue;
            if (state.workers.size() >= kMaxStateWorkers) continue;
            w.location = Text(fields, "location", kMaxLocationUnits);
            WorkerStateFromName(Text(fields, "state", 16), w.state);
            w.pid = static_cast<DWORD>(Unsigned(fields, "pid"));
            w.created = Unsigned(fields, "created");
            w.started = Number(fields, "started");
            w.starts = Number(fields, "starts");
            const auto exit = fields.find("exitCode");
            w.hasExit = exit != fields.end() && !exit->second.empty();
            w.exitCode = static_cast<DWORD>(Unsigned(fields, "exitCode"));
            w.exitTime = Number(fields, "exitTime");
            w.overdue = Number(fields, "overdue");
            w.notBefore = Number(fields, "notBefore");
            state.workers.push_back(w);
        }
        // Other record types belong to a later version: skipped.
    }
    return header && supervisor && end;
}

bool ReadStateRecord(const std::wstring& path, SupervisorState& state, DWORD& error, ISleeper& sleeper) {
    // The supervisor replaces the file by a move: an open that meets the
    // move in flight is tried again.
    std::string text;
    for (int attempt = 0; !fw::ReadSmallFile(path, kMaxStateBytes + 1, text); ++attempt) {
        error = ::GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) || attempt >= 5) return false;
        sleeper.Sleep(20);
    }
    // A record longer than any whole one is not whole either.
    if (!ParseState(text, state)) {
        error = ERROR_INVALID_DATA;
        return false;
    }
    error = ERROR_SUCCESS;
    return true;
}
