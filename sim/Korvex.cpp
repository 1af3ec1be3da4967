// Korvex.exe, the worker simulator for tests and the demo: it answers the
// controller's text requests in the shared block, fills its status section
// about once a second and ends on the stop flag of its kind. Settings and
// faults come from KORVEX_SIM_* environment variables, which a settings file
// in the supervisor's working folder can supply, and from trigger files in
// the worker's own folder (see README.md).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>

#include "Clock.h"
#include "Handles.h"
#include "ReplMemManager.h"
#include "SimCore.h"
#include "TextUtil.h"

namespace {

constexpr DWORD kPollMs = 200;
constexpr ULONGLONG kStatusEveryMs = 1000;
constexpr ULONGLONG kRestartGraceMs = 2000;
constexpr int kAnsweredSlots = 12;
constexpr DWORD kDefaultLockHoldMs = 10000;
constexpr DWORD kMaxLockHoldMs = 60000;
// Beside the worker folders: under the service the worker's environment is
// the Wine session's, so settings for one supervisor's workers travel here.
const wchar_t kSettingsFile[] = L"..\\korvex-sim.env";
const wchar_t kCrashTrigger[] = L"crash.now";
const wchar_t kLockHoldTrigger[] = L"hold-lock.now";
const wchar_t kLockHeldMarker[] = L"lock.held";

enum ExitCode : int {
    kExitDone = 0,
    kExitUsage = 2,
    kExitNoBlock = 3,
};

LONG WINAPI EndOnException(EXCEPTION_POINTERS*) {
    // No debugger and no error box: the process ends with the exception code,
    // as an unattended crash does.
    return EXCEPTION_EXECUTE_HANDLER;
}

[[noreturn]] void CrashNow() {
    ::SetUnhandledExceptionFilter(EndOnException);
    // The access violation a stray write raises, raised as such: where the
    // 32-bit side of Wine runs under qemu-i386, a real fault reaches Wine
    // without its trap number and would end as an illegal instruction.
    ::RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    ::TerminateProcess(::GetCurrentProcess(), 0xC0000005);  // not reached
    for (;;) ::Sleep(INFINITE);
}

std::wstring Env(const wchar_t* name) {
    std::wstring value;
    return sim::ProcessEnv(name, value) ? value : std::wstring();
}

std::string ReadSmallFile(const wchar_t* path) {
    std::string bytes;
    fw::UniqueFile file(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return bytes;
    char buf[4096];
    DWORD got = 0;
    while (bytes.size() < 1024 * 1024 && ::ReadFile(file.get(), buf, sizeof buf, &got, nullptr) && got > 0)
        bytes.append(buf, got);
    return bytes;
}

// The settings file's values go into our own environment, replacing what the
// environment held: the file is the more specific setting.
void ApplySettingsFile() {
    for (const auto& setting : sim::ParseSettings(ReadSmallFile(kSettingsFile)))
        ::SetEnvironmentVariableW(setting.first.c_str(), setting.second.c_str());
}

// Milliseconds since 1970-01-01 UTC, for the record lines.
std::wstring EpochMillis() {
    FILETIME ft;
    ::GetSystemTimeAsFileTime(&ft);
    const unsigned long long ticks = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    constexpr unsigned long long kEpochTicks = 116444736000000000ULL;  // 1970-01-01 in 100 ns units since 1601
    return std::to_wstring(ticks >= kEpochTicks ? (ticks - kEpochTicks) / 10000 : 0);
}

std::wstring CurrentDirectory() {
    DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    std::vector<wchar_t> buf(n + 1);
    n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    return std::wstring(buf.data(), n < buf.size() ? n : 0);
}

// One line per event, appended to the file named by KORVEX_SIM_RECORD. Open,
// append and close each time so that many workers share the file.
class Recorder {
public:
    explicit Recorder(const sim::WorkerArgs& args) : args_(args), path_(Env(L"KORVEX_SIM_RECORD")) {}

    void Start() {
        std::wstring line = L"start\t" + Common() + L"\t" + sim::EscapeControls(CurrentDirectory()) + L"\t" +
                            sim::EscapeControls(::GetCommandLineW());
        for (const std::wstring& name : EnvNames()) {
            std::wstring value;
            line += L"\t" + sim::EscapeControls(name);
            if (sim::ProcessEnv(name, value)) line += L"=" + sim::EscapeControls(value);
        }
        Append(line + L"\t" + EpochMillis());
    }

    void End(const wchar_t* reason) { Append(L"end\t" + Common() + L"\t" + reason + L"\t" + EpochMillis()); }

private:
    std::wstring Common() const {
        return std::to_wstring(::GetCurrentProcessId()) + L"\t" + sim::ModeName(args_.mode) + L"\t" +
               sim::EscapeControls(args_.location);
    }

    std::vector<std::wstring> EnvNames() const {
        std::vector<std::wstring> names;
        std::wstring item;
        for (wchar_t c : Env(L"KORVEX_SIM_RECORD_ENV") + L",") {
            if (c == L',') {
                const std::wstring name = Trim(item);
                if (!name.empty()) names.push_back(name);
                item.clear();
            } else {
                item += c;
            }
        }
        return names;
    }

    void Append(const std::wstring& line) const {
        if (path_.empty()) return;
        const std::string bytes = ToUtf8(line + L"\n");
        // Appends of several processes at once are not atomic under Wine (a
        // line can overwrite another's): the workers of one record take
        // turns. One killed while it holds the mutex leaves it abandoned,
        // which the next one gets all the same.
        fw::UniqueHandle turn(::CreateMutexW(nullptr, FALSE, RecordMutexName().c_str()));
        const bool mine = turn && (::WaitForSingleObject(turn.get(), 5000) & ~WAIT_ABANDONED) == WAIT_OBJECT_0;
        // Another worker or a reader may hold the file for a moment.
        for (int attempt = 0; attempt < 50; ++attempt) {
            fw::UniqueFile file(::CreateFileW(path_.c_str(), FILE_APPEND_DATA,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (file) {
                DWORD written = 0;
                ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
                break;
            }
            if (::GetLastError() != ERROR_SHARING_VIOLATION) break;
            ::Sleep(20);
        }
        if (mine) ::ReleaseMutex(turn.get());
    }

    // One name per record file, whatever the spelling of its path.
    std::wstring RecordMutexName() const {
        uint64_t hash = 1469598103934665603ULL;
        for (wchar_t c : ToUpper(path_)) hash = (hash ^ static_cast<uint64_t>(c)) * 1099511628211ULL;
        wchar_t name[64];
        _snwprintf(name, 64, L"Local\\KorvexSimRecord_%016llx", static_cast<unsigned long long>(hash));
        name[63] = L'\0';
        return name;
    }

    const sim::WorkerArgs& args_;
    const std::wstring path_;
};

class Worker {
public:
    Worker(const sim::WorkerArgs& args, Recorder& recorder) : args_(args), recorder_(recorder) {}

    int Run() {
        const std::wstring name = SharedMemoryNameOf(args_.prgPath);
        if (!block_.Attach(name.c_str())) return kExitNoBlock;
        // A second view of the same block, to change single fields in place
        // under the block's lock without writing back a stale local copy.
        if (!raw_.OpenOrCreate(name.c_str(), kFullMapAccess, kReplMemSize, 1)) return kExitNoBlock;
        shared_ = static_cast<ReplMemData*>(raw_.MapView(0, kFullMapAccess));
        if (!shared_) return kExitNoBlock;

        hang_ = sim::SelectorMatches(Env(L"KORVEX_SIM_HANG"), args_.mode, args_.location);
        // A worker busy with long transfers looks at its stop flag only now and then.
        const sim::Lifetime flagEvery = sim::ExitAfter(Env(L"KORVEX_SIM_FLAG_EVERY"), args_.mode, args_.location);
        if (flagEvery.Applies()) flagEveryMs_ = static_cast<ULONGLONG>(flagEvery.minMs);
        const sim::Lifetime lifetime = sim::ExitAfter(Env(L"KORVEX_SIM_EXIT_AFTER"), args_.mode, args_.location);
        // Workers started in the same millisecond still draw different lifetimes.
        exitAfterMs_ = sim::PickLifetimeMs(lifetime, static_cast<unsigned>(::GetCurrentProcessId()) * 2654435761u ^
                                                         static_cast<unsigned>(::GetTickCount64()));
        // A marker left by a predecessor killed while it held the lock.
        ::DeleteFileW(kLockHeldMarker);
        updateSeconds_ = 3;
        const std::wstring update = Env(L"KORVEX_SIM_UPDATE_SECONDS");
        if (!update.empty()) updateSeconds_ = _wtoi(update.c_str());

        startTime_ = SystemClock().Now();
        startTick_ = ::GetTickCount64();
        for (;;) {
            if (::GetFileAttributesW(kCrashTrigger) != INVALID_FILE_ATTRIBUTES) {
                ::DeleteFileW(kCrashTrigger);
                recorder_.End(L"crash");
                CrashNow();
            }
            if (::GetFileAttributesW(kLockHoldTrigger) != INVALID_FILE_ATTRIBUTES) HoldLock();
            const bool haveCopy = block_.Read();
            if (haveCopy) AnswerRequests();
            const ULONGLONG now = ::GetTickCount64();
            if (lastStatusTick_ == 0 || now - lastStatusTick_ >= kStatusEveryMs) {
                WriteStatus();
                lastStatusTick_ = now;
            }
            const ULONGLONG elapsedMs = now - startTick_;
            if (exitAfterMs_ >= 0 && elapsedMs >= static_cast<ULONGLONG>(exitAfterMs_)) {
                recorder_.End(L"exit-after");
                return kExitDone;
            }
            if (args_.mode == sim::Mode::Update && !hang_ && elapsedMs >= static_cast<ULONGLONG>(updateSeconds_) * 1000) {
                recorder_.End(L"done");
                return kExitDone;
            }
            if (haveCopy && !hang_ && FlagLookDue(elapsedMs) && StopRequested()) {
                if (args_.mode == sim::Mode::Relay && !block_.Data().QuitRequested) FinishRestart();
                recorder_.End(L"stop");
                return kExitDone;
            }
            ::Sleep(kPollMs);
        }
    }

private:
    // Every poll, or once per flagEveryMs_ from the start on.
    bool FlagLookDue(ULONGLONG elapsedMs) {
        if (flagEveryMs_ == 0) return true;
        if (elapsedMs < nextFlagLookMs_) return false;
        nextFlagLookMs_ = (elapsedMs / flagEveryMs_ + 1) * flagEveryMs_;
        return true;
    }

    bool StopRequested() const {
        const ReplMemData& d = block_.Data();
        switch (args_.mode) {
            case sim::Mode::Relay: return d.StopRelay != 0;
            case sim::Mode::Orig:
            case sim::Mode::Push: return d.StopPushOrig != 0;
            default: return false;
        }
    }

    // Replaces every request still in slots 0-11 by its answer, then marks
    // the texts valid. A slot is only replaced if it still holds the request
    // seen in the last copy, so nothing the controller wrote meanwhile is lost.
    void AnswerRequests() {
        std::wstring requests[kAnsweredSlots];
        std::wstring answers[kAnsweredSlots];
        bool any = false;
        for (int i = 0; i < kAnsweredSlots; ++i) {
            requests[i] = BoundedText(block_.Data().Texts[i], kTextSlotUnits);
            if (sim::AnswerRequest(requests[i], sim::ProcessEnv, answers[i]))
                any = true;
            else
                requests[i].clear();
        }
        if (!any || !block_.Lock()) return;
        bool answered = false;
        for (int i = 0; i < kAnsweredSlots; ++i) {
            if (requests[i].empty() || BoundedText(shared_->Texts[i], kTextSlotUnits) != requests[i]) continue;
            CopyBounded(shared_->Texts[i], kTextSlotUnits, answers[i].c_str());
            answered = true;
        }
        if (answered) shared_->TextsValid = 1;
        block_.Unlock();
    }

    void WriteStatus() {
        const int64_t now = SystemClock().Now();
        ++statusCount_;
        wchar_t files[kFilesUnits];
        ReplMemData& d = block_.Data();
        switch (args_.mode) {
            case sim::Mode::Relay:
                _snwprintf(files, kFilesUnits, L"REL%05u.xml\r\nREL%05u.xml\r\nREL%05u.xml\r\nrelay pass %u",
                           statusCount_ * 3, statusCount_ * 3 + 1, statusCount_ * 3 + 2, statusCount_);
                files[kFilesUnits - 1] = L'\0';
                d.RelayStatus.StartTime = startTime_;
                d.RelayStatus.LastTime = now;
                CopyBounded(d.RelayStatus.Files, kFilesUnits, files);
                block_.WriteRelay();
                break;
            case sim::Mode::Orig:
            case sim::Mode::Push: {
                const std::wstring who = args_.mode == sim::Mode::Orig ? L"orig" : L"push " + args_.location;
                _snwprintf(files, kFilesUnits, L"%s: PSH%05u.xml\r\n%s: PSH%05u.xml\r\n%s pass %u", who.c_str(),
                           statusCount_ * 2, who.c_str(), statusCount_ * 2 + 1, who.c_str(), statusCount_);
                files[kFilesUnits - 1] = L'\0';
                d.PushStatus.StartTime = startTime_;
                d.PushStatus.LastTime = now;
                CopyBounded(d.PushStatus.Files, kFilesUnits, files);
                block_.WritePush();
                break;
            }
            default:
                break;
        }
    }

    // The trigger file asks us to take the block's lock and keep it for the
    // milliseconds it holds (default 10 s), or until we are killed
    // ("forever"), so that a kill can land while we hold it. The marker file
    // with our pid exists exactly while we hold it.
    void HoldLock() {
        const std::string content = ReadSmallFile(kLockHoldTrigger);
        ::DeleteFileW(kLockHoldTrigger);
        DWORD holdMs = kDefaultLockHoldMs;
        if (content.compare(0, 7, "forever") == 0) {
            holdMs = INFINITE;
        } else if (!content.empty() && content[0] >= '0' && content[0] <= '9') {
            const unsigned long value = std::strtoul(content.c_str(), nullptr, 10);
            holdMs = value > kMaxLockHoldMs ? kMaxLockHoldMs : static_cast<DWORD>(value);
        }
        if (!block_.Lock()) return;
        {
            fw::UniqueFile marker(::CreateFileW(kLockHeldMarker, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (marker) {
                const std::string pid = std::to_string(::GetCurrentProcessId());
                DWORD written = 0;
                ::WriteFile(marker.get(), pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
            }
        }
        ::Sleep(holdMs);
        ::DeleteFileW(kLockHeldMarker);
        block_.Unlock();
    }

    // A restart request (StopRelay without QuitRequested): nobody else clears
    // StopRelay, so the relay worker does it once the orig and push workers
    // have had time to see StopPushOrig and end. A quit arriving meanwhile
    // leaves the flag set.
    void FinishRestart() {
        const ULONGLONG until = ::GetTickCount64() + kRestartGraceMs;
        while (::GetTickCount64() < until) {
            ::Sleep(kPollMs);
            if (block_.Read() && block_.Data().QuitRequested) return;
        }
        if (!block_.Lock()) return;
        if (shared_->StopRelay && !shared_->QuitRequested) shared_->StopRelay = 0;
        block_.Unlock();
    }

    const sim::WorkerArgs& args_;
    Recorder& recorder_;
    ReplMemManager block_;
    GlobalMemManager raw_;
    ReplMemData* shared_ = nullptr;
    bool hang_ = false;
    int exitAfterMs_ = -1;
    int updateSeconds_ = 3;
    ULONGLONG flagEveryMs_ = 0;
    ULONGLONG nextFlagLookMs_ = 0;
    int64_t startTime_ = 0;
    ULONGLONG startTick_ = 0;
    ULONGLONG lastStatusTick_ = 0;
    unsigned statusCount_ = 0;
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    ApplySettingsFile();
    const sim::WorkerArgs args = sim::ParseWorkerCommandLine(::GetCommandLineW());
    Recorder recorder(args);
    recorder.Start();
    if (args.mode == sim::Mode::None || IsBlank(args.prgPath.c_str())) {
        recorder.End(L"usage");
        return kExitUsage;
    }
    if (sim::SelectorMatches(Env(L"KORVEX_SIM_CRASH"), args.mode, args.location)) {
        recorder.End(L"crash");
        CrashNow();
    }
    Worker worker(args, recorder);
    const int code = worker.Run();
    if (code == kExitNoBlock) recorder.End(L"no-block");
    return code;
}
