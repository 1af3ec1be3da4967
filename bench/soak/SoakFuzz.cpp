// Phase 2, block fuzzing: while a supervisor with a full table and a dialog
// instance run, random contents go into random fields of the block under its
// lock: unterminated and over-long texts, control and path characters, long
// and hostile location lists, huge and negative numbers and random flags.
// QuitRequested stays 0 throughout: a quit is the one request the supervisor
// must honour, and it would end the run. At the end a sane block is written
// back and a quit requested.
#include <climits>
#include <cstring>

#include "GlobalMemManager.h"
#include "ProcessUtil.h"
#include "BlockRequests.h"
#include "ReplMemManager.h"
#include "TextUtil.h"
#include "Soak.h"

namespace soak {

namespace {

const char kPhase[] = "block fuzzing";

// Writes text into a field of `units` units; unterminated when it fills it.
void PutText(wchar_t* field, size_t units, const std::wstring& text, bool terminate) {
    const size_t n = std::min(text.size(), terminate ? units - 1 : units);
    std::memcpy(field, text.data(), n * sizeof(wchar_t));
    if (n < units) field[n] = L'\0';
}

class Fuzzer {
public:
    explicit Fuzzer(unsigned seed) : random_(seed) {}

    std::wstring AnyText(size_t units) {
        switch (random_.Below(9)) {
        case 0: {  // fills the field: no terminator left
            std::wstring t(units, L'X');
            for (auto& c : t) c = static_cast<wchar_t>(L'!' + random_.Below(94));
            return t;
        }
        case 1: {
            std::wstring t;
            for (int i = random_.Below(40); i >= 0; --i) t += static_cast<wchar_t>(1 + random_.Below(31));
            return t;
        }
        case 2: return Pick({L"..\\..\\..\\Windows\\System32", L"C:\\", L"\\\\?\\C:\\x", L"/etc/passwd", L"a:b*c?d<e>f|g",
                             L"\\\\server\\share\\x", L"..", L"."});
        case 3: return Pick({L"%s%s%s%n%n", L"%d %x %p", L"%1!s!", L"%%%"});
        case 4: return Pick({L"Pr\u00fcfung \u6570\u636e", L"\uFFFF\uFFFE", std::wstring(1, wchar_t(0xD800)) + L"x",
                             L"\u202Eevil"});
        case 5: return Pick({L"99999999999999999999", L"-1", L"-2147483648", L"2147483648", L"0", L"24:00-25:61",
                             L"00:00-00:00", L"23:59-00:00", L"1-", L"abc", L" "});
        case 6: return L"#TxREPL" + std::to_wstring(random_.Below(2000)) + L" " + Pick({L"Close", L"", L"%s"});
        case 7: return L"$(" + Pick({L"REPL_UPDATEFILEDATA", L"X", L""}) + L":-" + Pick({L"1", L"", L"%n"}) + L")";
        default: return L"";
        }
    }

    std::wstring LocationList() {
        std::wstring t;
        switch (random_.Below(5)) {
        case 0:
            for (int i = 0; i < 128; ++i) t += L"L" + std::to_wstring(i) + L" ";
            return t;
        case 1: return L"A1 A1 a1 A1. B2 b2 B2 ";
        case 2: return Pick({L".. . CON NUL A/B x\"y A\\B C: (A B) %s ", L"\u00e4\u00f6\u00fc \u6570 \t\r\n Z9"});
        case 3: return std::wstring(300, L'Q');
        default:
            for (int i = random_.Below(70); i > 0; --i) t += L"P" + std::to_wstring(random_.Below(100)) + L" ";
            return t;
        }
    }

    int32_t AnyNumber() {
        static const int32_t values[] = {0, 1, -1, 2, INT_MAX, INT_MIN, 12345};
        return random_.Below(4) == 0 ? static_cast<int32_t>(random_.Next()) : values[random_.Below(7)];
    }

    int64_t AnyTime() {
        static const int64_t values[] = {0, -1, INT64_MAX, INT64_MIN, 32503680000LL /* year 3000 */, 1};
        return values[random_.Below(6)];
    }

    // One random change of the block; the caller holds the lock.
    void Mutate(ReplMemData& d) {
        switch (random_.Below(8)) {
        case 0:
        case 1: {
            const int slot = random_.Below(kTextSlots);
            const bool terminate = random_.Below(3) != 0;
            PutText(d.Texts[slot], kTextSlotUnits, slot == TextLocations ? LocationList() : AnyText(kTextSlotUnits),
                    terminate);
            break;
        }
        case 2: PutText(d.Texts[TextLocations], kTextSlotUnits, LocationList(), random_.Below(4) != 0); break;
        case 3: PutText(d.PrgPath, kPrgPathUnits, AnyText(kPrgPathUnits), random_.Below(2) != 0); break;
        case 4: {
            const bool relay = random_.Below(2) == 0;
            int64_t& start = relay ? d.RelayStatus.StartTime : d.PushStatus.StartTime;
            int64_t& last = relay ? d.RelayStatus.LastTime : d.PushStatus.LastTime;
            start = AnyTime();
            last = AnyTime();
            break;
        }
        case 5: PutText(random_.Below(2) ? d.RelayStatus.Files : d.PushStatus.Files, kFilesUnits,
                        AnyText(kFilesUnits), random_.Below(2) != 0);
            break;
        case 6: {
            int32_t* flags[] = {&d.Initialized, &d.ControllerEnded, &d.StopPushOrig, &d.StopRelay, &d.TextsValid};
            *flags[random_.Below(5)] = AnyNumber();
            break;
        }
        default:
            d.Reserved = AnyNumber();
            d.RelayStatus.Reserved[random_.Below(16)] = static_cast<uint8_t>(random_.Next());
            break;
        }
        d.QuitRequested = 0;
    }

    int Below(int n) { return random_.Below(n); }

private:
    std::wstring Pick(std::initializer_list<std::wstring> choices) {
        auto it = choices.begin();
        std::advance(it, random_.Below(static_cast<int>(choices.size())));
        return *it;
    }

    Random random_;
};

}  // namespace

PhaseResult RunFuzz(const FuzzOptions& options) {
    PhaseResult result;
    const unsigned seed = SeedOrClock(options.seed);
    const std::wstring ws = testutil::MakeTempDir(L"soakfuzz");
    const std::wstring record = ws + L"\\record.txt";
    const std::wstring prgPath = L"C:\\SOAKFUZZ" + std::to_wstring(::GetCurrentProcessId());
    std::wstring ids;
    for (int i = 0; i < 62; ++i) ids += L"P" + std::to_wstring(i) + L" ";
    ::SetEnvironmentVariableW(L"KORVEX_SIM_RECORD", record.c_str());
    ::SetEnvironmentVariableW(L"KORVEX_SIM_LOCATIONS", ids.c_str());
    ::SetEnvironmentVariableW(L"KORVEX_SIM_REPL_RESTART_REPLICATOR", L"0");

    const std::wstring name = SharedMemoryNameOf(prgPath);
    ReplMemManager block;
    GlobalMemManager raw;
    ReplMemData* shared = nullptr;
    if (block.Attach(name.c_str()) && raw.OpenOrCreate(name.c_str(), kFullMapAccess, kReplMemSize, 1))
        shared = static_cast<ReplMemData*>(raw.MapView(0, kFullMapAccess));
    if (!shared) {
        result.Broken("block fuzzing: the block could not be mapped");
        return result;
    }

    const std::wstring program = L"\"" + testutil::BinDir() + L"Tandrel.exe\" PRGPATH=\"" + prgPath + L"\"";
    testutil::Child supervisor, dialog;
    if (!testutil::Start(program + L" -NoDialogRepl -TraceRepl", ws, supervisor)) {
        result.Broken("block fuzzing: the supervisor could not be started");
        return result;
    }
    if (!testutil::WaitUntil([&] { return RecordedWorkersRunning(record).size() == 64; }, 180000))
        result.Broken(Format("block fuzzing: %d of 64 workers ran before the fuzzing", static_cast<int>(RecordedWorkersRunning(record).size())));
    if (!testutil::Start(program, ws, dialog)) result.Broken("block fuzzing: the dialog could not be started");
    ::Sleep(3000);
    const bool dialogUp = dialog.process && !dialog.Wait(0);
    if (!dialogUp) result.Broken("block fuzzing: the dialog instance did not stay up");
    Progress(Format("block fuzzing: supervisor %lu, dialog %lu, 64 workers; %d s of writes, seed %u", supervisor.pid,
                    dialog.pid, options.seconds, seed));

    // A sane block to write back at the end: the one the supervisor made.
    ReplMemData sane{};
    if (block.Lock()) {
        sane = *shared;
        block.Unlock();
    }
    const uint64_t errorBefore = FilesSize(ws, L"Tandrel_*.err"), traceBefore = FilesSize(ws, L"Tandrel_*.trace");

    Fuzzer fuzzer(seed);
    int writes = 0, notObtained = 0;
    bool supervisorAlive = true, dialogAlive = dialogUp;
    std::string dialogEnd;
    const ULONGLONG end = ::GetTickCount64() + static_cast<ULONGLONG>(options.seconds) * 1000;
    ULONGLONG lastLine = ::GetTickCount64();
    while (::GetTickCount64() < end) {
        ::Sleep(static_cast<DWORD>(options.intervalMs));
        if (block.Lock()) {
            for (int n = 1 + fuzzer.Below(3); n > 0; --n) fuzzer.Mutate(*shared);
            block.Unlock();
            ++writes;
        } else {
            ++notObtained;
        }
        if (supervisor.Wait(0)) {
            supervisorAlive = false;
            result.Broken(Format("block fuzzing: the supervisor ended during the fuzzing, exit code 0x%08lX",
                                 supervisor.ExitCode()));
            break;
        }
        if (dialogAlive && dialog.Wait(0)) {
            dialogAlive = false;
            dialogEnd = Format("ended during the fuzzing, exit code 0x%08lX", dialog.ExitCode());
            result.Broken("block fuzzing: the dialog " + dialogEnd);
        }
        if (::GetTickCount64() - lastLine > 30000) {
            lastLine = ::GetTickCount64();
            Progress(Format("block fuzzing: %d writes", writes));
        }
    }

    // The sane block back, then a quit.
    if (block.Lock()) {
        const LONG lockWord = shared->LockWord;
        std::memcpy(shared, &sane, sizeof sane);
        shared->LockWord = lockWord;
        block.Unlock();
    }
    ::Sleep(1000);
    block.Read();
    BlockRequests(block).RequestQuit();
    const bool ended = supervisor.Wait(60000);
    const DWORD exitCode = ended ? supervisor.ExitCode() : 0xFFFFFFFF;
    if (!ended) {
        supervisor.Kill();
        result.Broken("block fuzzing: the supervisor did not end within 60 s of the quit");
    } else if (supervisorAlive && exitCode != 0) {
        result.Broken(Format("block fuzzing: the supervisor's exit code after the quit was 0x%08lX", exitCode));
    }
    block.Read();
    const int controllerEnded = block.Data().ControllerEnded;
    if (dialogAlive) {
        if (dialog.Wait(30000))
            dialogEnd = Format("closed itself after the quit, exit code %lu", dialog.ExitCode());
        else {
            dialogEnd = "still open 30 s after the quit";
            result.Broken("block fuzzing: the dialog was " + dialogEnd);
            dialog.Kill();
        }
    }
    testutil::WaitUntil([&] { return RecordedWorkersRunning(record).empty(); }, 40000);
    const std::vector<DWORD> left = RecordedWorkersRunning(record);
    if (!left.empty()) {
        result.Broken(Format("block fuzzing: %d workers still ran 40 s after the quit", static_cast<int>(left.size())));
        TerminateNamed(left, L"Korvex.exe");
    }

    result.Add(kPhase, "writes", Format("%d in %d s (seed %u), lock not obtained %d", writes, options.seconds, seed,
                                        notObtained));
    result.Add(kPhase, "supervisor and dialog alive throughout",
               Format("%s / %s", supervisorAlive ? "yes" : "no", dialogAlive ? "yes" : "no"));
    result.Add(kPhase, "supervisor exit code after the quit",
               Format("%lu, ControllerEnded %d", exitCode, controllerEnded));
    result.Add(kPhase, "dialog", dialogEnd);
    result.Add(kPhase, "log growth: error / trace",
               "+" + KiB(FilesSize(ws, L"Tandrel_*.err") - errorBefore) + " / +" +
                   KiB(FilesSize(ws, L"Tandrel_*.trace") - traceBefore));
    result.Add(kPhase, "error log lines by kind", LineKinds(FilesText(ws, L"Tandrel_*.err")));
    result.Add(kPhase, "workers left after the quit", Format("%d", static_cast<int>(left.size())));

    for (const wchar_t* n : {L"KORVEX_SIM_RECORD", L"KORVEX_SIM_LOCATIONS", L"KORVEX_SIM_REPL_RESTART_REPLICATOR"})
        ::SetEnvironmentVariableW(n, nullptr);
    testutil::RemoveTree(ws);
    return result;
}

}  // namespace soak
