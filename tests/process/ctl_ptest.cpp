// The real Tandrelctl.exe under Wine: status (text and JSON) with no
// supervisor, a running one and a quit one; restart and quit --wait against
// the real supervisor with the worker simulator; a supervisor found only
// under the "Global\" names; the service's stored parameters; bad input; an
// idle supervisor that writes nothing while status sees its heartbeat.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <windows.h>
#include <tlhelp32.h>

#include "BlockRequests.h"
#include "Handles.h"
#include "JsonReader.h"
#include "ProcessUtil.h"
#include "ReplMemManager.h"
#include "ServiceTestUtil.h"
#include "SimRecord.h"
#include "SupervisorLive.h"
#include "SupervisorState.h"
#include "TextUtil.h"

namespace {

using fakes::JsonReader;
using fakes::JsonValue;
using testutil::CountSim;

const DWORD kToolLimitMs = 60000;

std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += (c >= 32 && c < 127) ? static_cast<char>(c) : (c == L'\n' ? '\n' : '?');
    return s;
}

// The tool's UTF-8 output as text, line ends as "\n".
std::wstring Text(const std::string& utf8) {
    std::wstring text;
    if (utf8.empty()) return text;
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    text.resize(static_cast<size_t>(n));
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &text[0], n);
    std::wstring out;
    for (wchar_t c : text)
        if (c != L'\r') out += c;
    return out;
}

bool Has(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

struct Result {
    DWORD code;
    std::wstring out;
    std::wstring err;
    std::string rawOut;
};

Result Tool(const std::vector<std::wstring>& args, const std::wstring& cwd = L"") {
    std::wstring cmd = L"\"" + testutil::BinDir() + L"Tandrelctl.exe\"";
    for (const std::wstring& a : args) cmd += L" \"" + a + L"\"";
    const testutil::Captured c = testutil::RunCaptured(cmd, cwd, kToolLimitMs);
    return Result{c.code, Text(c.out), Text(c.err), c.out};
}

// Ends a worker process as a crash would, and waits for its end.
void KillWorker(const std::string& pid, UINT code) {
    fw::UniqueHandle h(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, std::stoul(pid)));
    ASSERT_TRUE(h.valid());
    ASSERT_TRUE(::TerminateProcess(h.get(), code));
    ::WaitForSingleObject(h.get(), 10000);
}

JsonValue Json(const Result& r) {
    JsonValue v;
    size_t at = 0;
    EXPECT_TRUE(JsonReader::Parse(r.rawOut, v, &at)) << "not JSON at byte " << at << ": " << r.rawOut;
    return v;
}

// One product path with a working folder, the simulator's record in it, and
// the supervisor started for it.
class CtlProcess : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        dir = testutil::MakeTempDir(L"ctl");
        record = dir + L"\\record.txt";
        prgPath = L"C:\\TANDREL_CTL_" + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
        plainBlock = SharedMemoryNameOf(prgPath);
    }

    void TearDown() override {
        if (supervisor.process && !supervisor.Wait(0)) {
            if (block.IsAttached()) BlockRequests(block).RequestQuit();
            if (!supervisor.Wait(30000)) supervisor.Kill();
        }
        if (block.IsAttached()) BlockRequests(block).RequestQuit();
        testutil::WaitUntil([&] { return NoWorkerAlive(); }, 15000);
        testutil::EndLeftoverWorkers(record);
        testutil::RemoveTree(dir);
    }

    // The supervisor with the simulator, as an operator or the service starts it.
    void StartSupervisor(const wchar_t* hang = nullptr, const wchar_t* locations = L"A1",
                         const wchar_t* crash = nullptr) {
        ::SetEnvironmentVariableW(L"KORVEX_SIM_RECORD", record.c_str());
        ::SetEnvironmentVariableW(L"KORVEX_SIM_LOCATIONS", locations);
        ::SetEnvironmentVariableW(L"KORVEX_SIM_HANG", hang);
        ::SetEnvironmentVariableW(L"KORVEX_SIM_CRASH", crash);
        const bool started = testutil::Start(
            L"\"" + testutil::BinDir() + L"Tandrel.exe\" PRGPATH=\"" + prgPath + L"\" -NoDialogRepl -TraceRepl", dir,
            supervisor);
        ::SetEnvironmentVariableW(L"KORVEX_SIM_RECORD", nullptr);
        ::SetEnvironmentVariableW(L"KORVEX_SIM_LOCATIONS", nullptr);
        ::SetEnvironmentVariableW(L"KORVEX_SIM_HANG", nullptr);
        ::SetEnvironmentVariableW(L"KORVEX_SIM_CRASH", nullptr);
        ASSERT_TRUE(started);
        // The test holds the block too, so that it outlives the supervisor.
        ASSERT_TRUE(block.Attach(plainBlock.c_str()));
        ASSERT_TRUE(testutil::WaitUntil(
            [&] {
                if (!block.Read()) return false;
                const ReplMemData& d = block.Data();
                const auto ev = testutil::ReadSimRecord(record);
                return d.Initialized && d.TextsValid && d.RelayStatus.LastTime && d.PushStatus.LastTime &&
                       CountSim(ev, "start", "push", "A1") == 1;
            },
            60000))
            << "the workers did not all start and fill the block";
    }

    std::set<std::string> Running() const {
        std::set<std::string> pids;
        for (const auto& e : testutil::ReadSimRecord(record)) {
            if (e.kind == "start")
                pids.insert(e.pid);
            else
                pids.erase(e.pid);
        }
        return pids;
    }

    // Every recorded worker has ended (one that was killed records no end).
    bool NoWorkerAlive() const {
        for (const std::string& pid : Running()) {
            fw::UniqueHandle process(
                ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::strtoul(pid.c_str(), nullptr, 10))));
            if (process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) return false;
        }
        return true;
    }

    std::wstring P() const { return L"PRGPATH=" + prgPath; }
    std::wstring W() const { return L"WSPATH=" + dir; }

    std::wstring dir, record, prgPath, plainBlock;
    testutil::Child supervisor;
    ReplMemManager block;
};

}  // namespace

TEST_F(CtlProcess, StatusRestartAndQuitWithTheRealSupervisor) {
    // No supervisor yet: CRITICAL, in both forms, and no block made.
    Result r = Tool({L"status", P(), W()});
    EXPECT_EQ(r.code, 2u) << Narrow(r.out + r.err);
    EXPECT_EQ(r.out.rfind(L"CRITICAL: no supervisor runs for PRGPATH " + ToUpper(prgPath) + L"\n", 0), 0u)
        << Narrow(r.out);
    EXPECT_TRUE(Has(r.out, L"Supervisor   : not running (no mutex Global\\" + MutexNameOf(prgPath) + L" or ")) << Narrow(r.out);
    r = Tool({L"status", P(), L"--json"});
    EXPECT_EQ(r.code, 2u);
    JsonValue v = Json(r);
    EXPECT_EQ(v[L"status"].text, L"CRITICAL");
    EXPECT_FALSE(v[L"supervisor"][L"running"].boolean);
    EXPECT_FALSE(v[L"block"][L"opened"].boolean);
    EXPECT_EQ(v[L"relay"].kind, JsonValue::Null);
    {
        fw::UniqueHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, plainBlock.c_str()));
        EXPECT_FALSE(mapping.valid()) << "status created a block";
    }
    // A refused dialog start in the working folder leaves a line in today's
    // error log, which status shows.
    EXPECT_EQ(testutil::Run(L"\"" + testutil::BinDir() + L"Tandrel.exe\" PRGPATH=C:\\TANDREL_CTL_NONE", dir, 30000), 0u);

    ASSERT_NO_FATAL_FAILURE(StartSupervisor());
    r = Tool({L"status", P(), W()});
    EXPECT_EQ(r.code, 0u) << Narrow(r.out + r.err);
    EXPECT_EQ(r.out.rfind(L"OK: the supervisor runs; relay status ", 0), 0u) << Narrow(r.out);
    // A supervisor started by hand holds its mutex under the "Global\" name
    // too, and its block under the plain name only: that block is found.
    EXPECT_TRUE(Has(r.out, L"\nSupervisor   : running (mutex Global\\" + MutexNameOf(prgPath) + L")\n"))
        << Narrow(r.out);
    EXPECT_TRUE(Has(r.out, L"\nBlock        : " + plainBlock + L"\n"));
    EXPECT_TRUE(Has(r.out, L"\nFlags        : Initialized=1 ControllerEnded=0 QuitRequested=0 StopPushOrig=0 "
                           L"StopRelay=0 TextsValid=1\n"));
    EXPECT_TRUE(Has(r.out, L"\nRelay status : start ")) << Narrow(r.out);
    EXPECT_TRUE(Has(r.out, L"\n    relay pass ")) << Narrow(r.out);
    EXPECT_TRUE(Has(r.out, L"\nService      : Velmora Orvanta Professional Replicator Service 2009: "));
    EXPECT_TRUE(Has(r.out, L": 1 line, the last 1:\n")) << Narrow(r.out);
    EXPECT_TRUE(Has(r.out, L":D(Warning)Tandrel called without Arg. -NoDialogRepl and Tandrel.exe is not running.\n"));
    // Redirected output is UTF-8 text with CR LF line ends.
    for (size_t p = r.rawOut.find('\n'); p != std::string::npos; p = r.rawOut.find('\n', p + 1))
        ASSERT_TRUE(p > 0 && r.rawOut[p - 1] == '\r');

    r = Tool({L"status", P(), W(), L"--json"});
    EXPECT_EQ(r.code, 0u);
    v = Json(r);
    EXPECT_EQ(v[L"status"].text, L"OK");
    EXPECT_EQ(v[L"prgPath"].text, ToUpper(prgPath));
    EXPECT_TRUE(v[L"supervisor"][L"running"].boolean);
    EXPECT_TRUE(v[L"supervisor"][L"global"].boolean);
    EXPECT_EQ(v[L"block"][L"name"].text, plainBlock);
    EXPECT_EQ(v[L"block"][L"flags"][L"Initialized"].number, 1);
    EXPECT_EQ(v[L"block"][L"prgPath"].text, ToUpper(prgPath));
    EXPECT_EQ(v[L"relay"][L"files"].text.rfind(L"REL", 0), 0u) << Narrow(v[L"relay"][L"files"].text);
    EXPECT_GE(v[L"push"][L"ageSeconds"].number, 0);
    EXPECT_EQ(v[L"errorLog"][L"lineCount"].number, 1);

    // The logs of the working folder, as text.
    r = Tool({L"log", W()});
    EXPECT_EQ(r.code, 0u) << Narrow(r.err);
    EXPECT_TRUE(Has(r.out, L" S: Global memory initialized\n")) << Narrow(r.out);
    r = Tool({L"log", W(), L"--errors", L"--lines", L"1"});
    EXPECT_EQ(r.code, 0u);
    EXPECT_TRUE(Has(r.out, L"Tandrel.exe is not running.\n")) << Narrow(r.out);

    // Restart: the workers end on their stop flags and are started again.
    r = Tool({L"restart", P()});
    EXPECT_EQ(r.code, 0u) << Narrow(r.err);
    EXPECT_TRUE(Has(r.out, L"Restart requested for PRGPATH " + ToUpper(prgPath))) << Narrow(r.out);
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
            const auto ev = testutil::ReadSimRecord(record);
            return CountSim(ev, "start", "relay") == 2 && CountSim(ev, "start", "orig") == 2 &&
                   CountSim(ev, "start", "push", "A1") == 2;
        },
        60000))
        << "the workers were not started again";
    EXPECT_TRUE(testutil::WaitUntil([&] { return Tool({L"status", P()}).code == 0; }, 30000))
        << "status did not return to OK after the restart";

    // Quit and wait: the supervisor ends with ControllerEnded set.
    r = Tool({L"quit", P(), L"--wait", L"60"});
    EXPECT_EQ(r.code, 0u) << Narrow(r.out + r.err);
    EXPECT_TRUE(Has(r.out, L"The supervisor has ended (ControllerEnded is set).\n")) << Narrow(r.out);
    ASSERT_TRUE(supervisor.Wait(30000));
    EXPECT_EQ(supervisor.ExitCode(), 0u);

    // The quit one: no supervisor, its ended block still held by the test.
    r = Tool({L"status", P(), L"--json"});
    EXPECT_EQ(r.code, 2u);
    v = Json(r);
    ASSERT_EQ(v[L"problems"].items.size(), 2u) << r.rawOut;
    EXPECT_TRUE(Has(v[L"problems"].items[0].text, L"no supervisor runs"));
    EXPECT_TRUE(Has(v[L"problems"].items[1].text, L"the controller has ended"));
    EXPECT_EQ(v[L"block"][L"flags"][L"ControllerEnded"].number, 1);
    EXPECT_EQ(v[L"block"][L"flags"][L"QuitRequested"].number, 1);
    r = Tool({L"status", P()});
    EXPECT_EQ(r.code, 2u);
    EXPECT_EQ(r.out.rfind(L"CRITICAL: no supervisor runs for PRGPATH " + ToUpper(prgPath) +
                              L"; the controller has ended (ControllerEnded is set)\n",
                          0),
              0u)
        << Narrow(r.out);
    r = Tool({L"quit", P()});
    EXPECT_EQ(r.code, 2u);
    EXPECT_TRUE(Has(r.err, L"no supervisor runs for PRGPATH")) << Narrow(r.err);
}

TEST_F(CtlProcess, RestartUnderWayIsAWarningUntilTheQuit) {
    // A relay worker that ignores its stop flag keeps the supervisor in its
    // restarting state: the warning stays while we look.
    ASSERT_NO_FATAL_FAILURE(StartSupervisor(L"relay"));
    Result r = Tool({L"restart", P()});
    ASSERT_EQ(r.code, 0u) << Narrow(r.err);
    r = Tool({L"status", P()});
    EXPECT_EQ(r.code, 1u) << Narrow(r.out);
    EXPECT_EQ(r.out.rfind(L"WARNING: a restart was requested, the workers are being restarted", 0), 0u)
        << Narrow(r.out);
    r = Tool({L"status", P(), L"--json"});
    EXPECT_EQ(r.code, 1u);
    const JsonValue v = Json(r);
    EXPECT_EQ(v[L"status"].text, L"WARNING");
    EXPECT_EQ(v[L"block"][L"flags"][L"StopRelay"].number, 1);
    EXPECT_EQ(v[L"block"][L"flags"][L"QuitRequested"].number, 0);

    r = Tool({L"quit", P(), L"--wait", L"60"});
    EXPECT_EQ(r.code, 0u) << Narrow(r.out + r.err);
    EXPECT_TRUE(supervisor.Wait(30000));
    testutil::EndLeftoverWorkers(record);  // the relay that ignores its flag
}

// What a desktop session sees of a supervisor that the service runs in its
// own session: its mutex and block only under the "Global\" names. The plain
// names hold nothing, so only the prefixed lookup can find it. The service's
// stored parameters name it, so the operator gives no arguments at all.
TEST_F(CtlProcess, FindsTheServicesSupervisorUnderTheGlobalNames) {
    const std::wstring global = L"Global\\" + MutexNameOf(prgPath);
    fw::UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, global.c_str()));
    ASSERT_TRUE(mutex.valid());
    ReplMemManager globalBlock;
    ASSERT_TRUE(globalBlock.Attach((global + L"_SHAREDMEM").c_str()));
    globalBlock.SetPrgPath(ToUpper(prgPath).c_str());
    globalBlock.Data().Initialized = 1;
    const int64_t now = _time64(nullptr);
    globalBlock.Data().RelayStatus.StartTime = globalBlock.Data().RelayStatus.LastTime = now;
    globalBlock.Data().PushStatus.StartTime = globalBlock.Data().PushStatus.LastTime = now;
    ASSERT_TRUE(globalBlock.Write());

    // The Parameters key as the installation writes it (without the service
    // itself, which this test does not need).
    const bool serviceKeyExisted = [] {
        fw::UniqueKey key;
        return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, testutil::kServiceKey.c_str(), 0, KEY_READ, key.put()) ==
               ERROR_SUCCESS;
    }();
    ASSERT_FALSE(testutil::ServiceInstalled()) << "a service of this name is left from another run";
    {
        fw::UniqueKey params;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, testutil::kParamsKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                    params.put(), nullptr),
                  ERROR_SUCCESS);
        const std::wstring upper = ToUpper(prgPath);
        ::RegSetValueExW(params.get(), L"PRGPATH", 0, REG_SZ, reinterpret_cast<const BYTE*>(upper.c_str()),
                         static_cast<DWORD>((upper.size() + 1) * 2));
        ::RegSetValueExW(params.get(), L"WSPATH", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                         static_cast<DWORD>((dir.size() + 1) * 2));
    }
    struct KeyCleanup {
        bool keepServiceKey;
        ~KeyCleanup() {
            ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, testutil::kParamsKey.c_str());
            ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, testutil::kParamsKey.c_str());
            if (!keepServiceKey) ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, testutil::kServiceKey.c_str());
        }
    } cleanup{serviceKeyExisted};

    // Its record in the working folder, written a moment ago.
    SupervisorState state;
    state.supervisor.pid = 4242;
    state.supervisor.block = global + L"_SHAREDMEM";
    state.supervisor.started = now - 60;
    state.supervisor.heartbeat = now;
    state.supervisor.heartbeatTick = ::GetTickCount64();
    state.supervisor.state = SupervisorRunState::Running;
    {
        const std::string bytes = SerializeState(state);
        fw::UniqueFile f(::CreateFileW((dir + L"\\Tandrel.state").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                                       nullptr));
        DWORD written = 0;
        ASSERT_TRUE(f && ::WriteFile(f.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    }

    Result r = Tool({L"status"});
    EXPECT_EQ(r.code, 0u) << Narrow(r.out + r.err);
    EXPECT_TRUE(Has(r.out, L"\nPRGPATH      : " + ToUpper(prgPath) + L" (service)\n")) << Narrow(r.out);
    EXPECT_TRUE(Has(r.out, L"\nWSPATH       : " + dir + L" (service)\n")) << Narrow(r.out);
    EXPECT_TRUE(Has(r.out, L"\nSupervisor   : running (mutex " + global + L")\n")) << Narrow(r.out);
    EXPECT_TRUE(Has(r.out, L"\nBlock        : " + global + L"_SHAREDMEM\n")) << Narrow(r.out);
    EXPECT_TRUE(Has(r.out, L"\nService      : Velmora Orvanta Professional Replicator Service 2009: not installed\n"));
    EXPECT_TRUE(Has(r.out, L"\nError log    : " + dir + L"\\Tandrel_")) << Narrow(r.out);

    r = Tool({L"restart"});
    EXPECT_EQ(r.code, 0u) << Narrow(r.err);
    ASSERT_TRUE(globalBlock.Read());
    EXPECT_EQ(globalBlock.Data().StopRelay, 1);
    EXPECT_EQ(globalBlock.Data().StopPushOrig, 1);
    EXPECT_EQ(globalBlock.Data().QuitRequested, 0);

    r = Tool({L"quit"});
    EXPECT_EQ(r.code, 0u) << Narrow(r.err);
    EXPECT_TRUE(Has(r.out, L"(block " + global + L"_SHAREDMEM)")) << Narrow(r.out);
    ASSERT_TRUE(globalBlock.Read());
    EXPECT_EQ(globalBlock.Data().QuitRequested, 1);

    r = Tool({L"status", L"--json"});
    EXPECT_EQ(r.code, 1u);
    const JsonValue v = Json(r);
    EXPECT_TRUE(v[L"supervisor"][L"global"].boolean);
    EXPECT_EQ(v[L"prgPathFrom"].text, L"service");
    EXPECT_EQ(v[L"problems"].items.at(0).text, L"a quit was requested, the supervisor is ending");

    fw::UniqueHandle plain(::OpenFileMappingW(FILE_MAP_READ, FALSE, plainBlock.c_str()));
    EXPECT_FALSE(plain.valid()) << "nothing was made under the plain names";
}

TEST(CtlArguments, BadInputGivesAReasonAndExitCode3) {
    struct Case {
        std::vector<std::wstring> args;
        const wchar_t* message;
    };
    const Case cases[] = {
        {{}, L"Tandrelctl: no command given\n"},
        {{L"stop"}, L"Tandrelctl: unknown command \"stop\""},
        {{L"status", L"PRGPATH=c:\\x", L"--stale", L"ten"}, L"--stale needs a whole number of seconds, not \"ten\""},
        {{L"quit", L"PRGPATH=c:\\x", L"--wait"}, L"--wait needs a number"},
        {{L"restart", L"PRGPATH=c:\\x", L"--json"}, L"restart does not take --json"},
        {{L"log", L"WSPATH=c:\\w", L"--lines", L"0"}, L"--lines needs a whole number from 1 to 1000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.message));
        const Result r = Tool(c.args);
        EXPECT_EQ(r.code, 3u);
        EXPECT_TRUE(Has(r.err, c.message)) << Narrow(r.err);
        EXPECT_TRUE(Has(r.err, L"Run \"Tandrelctl --help\" for the commands.\n")) << Narrow(r.err);
        EXPECT_EQ(r.out, L"");
    }
    const Result help = Tool({L"--help"});
    EXPECT_EQ(help.code, 0u);
    EXPECT_TRUE(Has(help.out, L"  Tandrelctl quit    [PRGPATH=<path>] [--wait SECONDS]\n")) << Narrow(help.out);
    EXPECT_EQ(help.err, L"");
}

namespace {

// Where the test command collects metrics outputs for the format checker.
std::wstring MetricsSamples() {
    wchar_t dir[MAX_PATH];
    const DWORD n = ::GetEnvironmentVariableW(L"TANDREL_METRICS_SAMPLES", dir, MAX_PATH);
    return n == 0 || n >= MAX_PATH ? std::wstring() : std::wstring(dir);
}

// Every thread of a process suspended or resumed: its loop stands still
// while the process lives on.
void SuspendProcess(DWORD pid, bool suspend) {
    fw::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    ASSERT_TRUE(snapshot.valid());
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    int threads = 0;
    for (BOOL ok = ::Thread32First(snapshot.get(), &te); ok; ok = ::Thread32Next(snapshot.get(), &te)) {
        if (te.th32OwnerProcessID != pid) continue;
        fw::UniqueHandle thread(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, te.th32ThreadID));
        if (!thread) continue;
        if (suspend)
            ::SuspendThread(thread.get());
        else
            ::ResumeThread(thread.get());
        ++threads;
    }
    ASSERT_GT(threads, 0);
}

const JsonValue* Row(const JsonValue& status, const wchar_t* kind, const wchar_t* location = nullptr) {
    for (const JsonValue& w : status[L"workers"].items)
        if (w[L"kind"].text == kind && (!location || w[L"location"].text == location)) return &w;
    return nullptr;
}

}  // namespace

// What status, its JSON and the metrics say of each worker is what the
// simulator's workers did: a crash-looping one shows its delay and exit code,
// a killed one its end and its successor's process id; a supervisor whose
// loop stands still goes critical.
TEST_F(CtlProcess, EveryWorkerAsItReallyIsAndAStuckLoopIsCritical) {
    ASSERT_NO_FATAL_FAILURE(StartSupervisor(nullptr, L"A1 B2", L"push:B2"));
    const auto live = [&](const char* mode, const char* location) {
        std::string pid;
        for (const auto& e : testutil::LiveWorkers(testutil::ReadSimRecord(record)))
            if (e.mode == mode && e.location == location) pid = e.pid;
        return pid;
    };
    const auto starts = [&](const char* location) {
        return CountSim(testutil::ReadSimRecord(record), "start", "push", location);
    };

    // B2 crashes at every start: its row waits for the crash-loop delay.
    JsonValue v;
    Result r;
    int startsBefore = 0, startsAfter = 0;
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
            startsBefore = starts("B2");
            r = Tool({L"status", P(), W(), L"--json"});
            startsAfter = starts("B2");
            v = Json(r);
            const JsonValue* b2 = Row(v, L"push", L"B2");
            return b2 && (*b2)[L"state"].text == L"delayed" && (*b2)[L"starts"].number >= 2;
        },
        60000))
        << r.rawOut;
    EXPECT_EQ(r.code, 1u) << r.rawOut;
    const JsonValue& b2 = *Row(v, L"push", L"B2");
    EXPECT_EQ(b2[L"lastExitCode"].number, 3221225477.0) << r.rawOut;  // 0xC0000005, the simulated crash
    EXPECT_EQ(b2[L"pid"].kind, JsonValue::Null);
    EXPECT_GT(b2[L"delayedUntil"].number, v[L"now"].number - 1);
    EXPECT_GE(b2[L"starts"].number, startsBefore);
    EXPECT_LE(b2[L"starts"].number, startsAfter);
    bool warned = false;
    for (const JsonValue& p : v[L"problems"].items)
        warned |= Has(p.text, L"push worker of location B2 waits for its crash-loop delay");
    EXPECT_TRUE(warned) << r.rawOut;
    // The others run, each as the very process the simulator recorded.
    for (const auto& [kind, location] : std::vector<std::pair<const wchar_t*, const char*>>{
             {L"relay", ""}, {L"orig", ""}, {L"push", "A1"}}) {
        const JsonValue* row = Row(v, kind, *location ? L"A1" : nullptr);
        ASSERT_NE(row, nullptr) << r.rawOut;
        EXPECT_EQ((*row)[L"state"].text, L"running");
        EXPECT_EQ(std::to_string(static_cast<long long>((*row)[L"pid"].number)),
                  live(Narrow(kind).c_str(), location))
            << Narrow(kind);
        EXPECT_GE((*row)[L"upSeconds"].number, 0);
    }
    r = Tool({L"status", P(), W()});
    EXPECT_TRUE(Has(r.out, L"\n    push  B2       delayed until ")) << Narrow(r.out);
    EXPECT_TRUE(Has(r.out, L"code 3221225477 at ")) << Narrow(r.out);

    // A1's worker is killed: its row shows that end, then the new process.
    const std::string killed = live("push", "A1");
    ASSERT_FALSE(killed.empty());
    ASSERT_NO_FATAL_FAILURE(KillWorker(killed, 77));
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
            r = Tool({L"status", P(), W(), L"--json"});
            v = Json(r);
            const JsonValue* a1 = Row(v, L"push", L"A1");
            return a1 && (*a1)[L"state"].text == L"running" && (*a1)[L"lastExitCode"].number == 77;
        },
        60000))
        << r.rawOut;
    const JsonValue& a1 = *Row(v, L"push", L"A1");
    EXPECT_EQ(a1[L"starts"].number, 2);
    EXPECT_NE(std::to_string(static_cast<long long>(a1[L"pid"].number)), killed);
    // The new worker records its start itself, a moment after the
    // supervisor has recorded it.
    const std::string newPid = std::to_string(static_cast<long long>(a1[L"pid"].number));
    EXPECT_TRUE(testutil::WaitUntil([&] { return !live("push", "A1").empty(); }, 10000));
    EXPECT_EQ(newPid, live("push", "A1"));
    EXPECT_GE(a1[L"lastExitTime"].number, a1[L"startTime"].number - 60);

    // The same in the metrics, written as a scheduled task writes them.
    const std::wstring textDir = MetricsSamples().empty() ? dir : MetricsSamples();
    r = Tool({L"metrics", P(), W(), L"--textfile", textDir});
    EXPECT_EQ(r.code, 0u) << Narrow(r.err);
    const std::string metrics = testutil::ReadBytes(textDir + L"\\tandrel.prom");
    for (const char* line : {"tandrel_supervisor_running 1\n", "tandrel_worker_last_exit_code{kind=\"push\",location=\"A1\"} 77\n",
                             "tandrel_worker_state{kind=\"push\",location=\"B2\",state=\"delayed\"} 1\n",
                             "tandrel_worker_up{kind=\"relay\",location=\"\"} 1\n"})
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    if (!MetricsSamples().empty())
        ::MoveFileExW((textDir + L"\\tandrel.prom").c_str(), (textDir + L"\\ctl_process_workers.prom").c_str(),
                      MOVEFILE_REPLACE_EXISTING);

    // The supervisor's loop stands still while its process lives.
    r = Tool({L"status", P(), W(), L"--stuck", L"10"});
    EXPECT_NE(r.code, 2u) << Narrow(r.out);
    ASSERT_NO_FATAL_FAILURE(SuspendProcess(supervisor.pid, true));
    const ULONGLONG suspended = ::GetTickCount64();
    const bool critical = testutil::WaitUntil(
        [&] {
            r = Tool({L"status", P(), W(), L"--stuck", L"10"});
            return r.code == 2u && Has(r.out, L"it is stuck");
        },
        60000);
    const double seconds = (::GetTickCount64() - suspended) / 1000.0;
    ASSERT_NO_FATAL_FAILURE(SuspendProcess(supervisor.pid, false));
    EXPECT_TRUE(critical) << Narrow(r.out);
    std::printf("[figure] a stopped loop was CRITICAL (--stuck 10) %.1f s after it stopped\n", seconds);
    EXPECT_TRUE(testutil::WaitUntil([&] { return Tool({L"status", P(), W(), L"--stuck", L"10"}).code != 2u; }, 30000))
        << "still critical once the loop turns again";
}

// An idle supervisor writes nothing into its working folder (no record, no
// log line, no new file) for longer than the stuck limit, while status still
// sees its loop turn: the heartbeat comes from its live view.
TEST_F(CtlProcess, AnIdleSupervisorWritesNothingWhileStatusSeesItsHeartbeat) {
    ASSERT_NO_FATAL_FAILURE(StartSupervisor(nullptr, L"A1 B2"));
    Result r;
    JsonValue v;
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
            r = Tool({L"status", P(), W(), L"--json"});
            v = Json(r);
            int running = 0;
            for (const JsonValue& w : v[L"workers"].items) running += w[L"state"].text == L"running";
            return running == 4 && CountSim(testutil::ReadSimRecord(record), "start", "push", "B2") == 1;
        },
        60000))
        << r.rawOut;
    // Every file under the folder, with its size and last write.
    const auto snapshot = [&] {
        std::map<std::wstring, std::pair<uint64_t, uint64_t>> files;
        testutil::ForEachFile(dir, [&](const std::wstring& path, const WIN32_FIND_DATAW& fd) {
            files[path] = {(static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow,
                           (static_cast<uint64_t>(fd.ftLastWriteTime.dwHighDateTime) << 32) |
                               fd.ftLastWriteTime.dwLowDateTime};
        });
        return files;
    };
    const std::wstring state = dir + L"\\Tandrel.state";
    // The file says what the live view says: it is up to date.
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
            SupervisorState live, file;
            DWORD error = 0;
            return ReadLiveState(LiveSectionNameOf(plainBlock), live, error) &&
                   ParseState(testutil::ReadBytes(state), file) && SameBesidesClockTimes(live, file);
        },
        30000));
    const auto before = snapshot();
    ASSERT_EQ(before.count(state), 1u);
    const int64_t windowStart = static_cast<int64_t>(::time(nullptr));
    // Longer than the stuck limit below: a heartbeat only in the file would
    // show the loop stuck by its end.
    ::Sleep(15000);
    r = Tool({L"status", P(), W(), L"--json", L"--stuck", L"10"});
    const auto after = snapshot();
    v = Json(r);
    EXPECT_EQ(after, before) << "files written while idle";
    EXPECT_NE(r.code, 2u) << r.rawOut;
    EXPECT_TRUE(v[L"record"][L"live"].boolean) << r.rawOut;
    EXPECT_GE(v[L"record"][L"heartbeatTime"].number, static_cast<double>(windowStart)) << r.rawOut;
    EXPECT_EQ(v[L"workers"].items.size(), 4u) << r.rawOut;
    for (const std::string& pid : Running())
        EXPECT_TRUE(Has(Text(r.rawOut), L"\"pid\":" + std::wstring(pid.begin(), pid.end()))) << pid;

    // The next end is in the file again.
    const std::string a1 = [&] {
        for (const auto& e : testutil::LiveWorkers(testutil::ReadSimRecord(record)))
            if (e.mode == "push" && e.location == "A1") return e.pid;
        return std::string();
    }();
    ASSERT_FALSE(a1.empty());
    ASSERT_NO_FATAL_FAILURE(KillWorker(a1, 77));
    EXPECT_TRUE(testutil::WaitUntil(
        [&] {
            SupervisorState s;
            if (!ParseState(testutil::ReadBytes(state), s)) return false;
            for (const WorkerRecord& w : s.workers)
                if (w.location == L"A1" && w.hasExit && w.exitCode == 77) return true;
            return false;
        },
        30000))
        << "the end did not reach the record";
}
