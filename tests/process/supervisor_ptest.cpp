// The real Tandrel.exe as supervisor with the worker simulator under Wine:
// first starts, a crashed worker started again, quit through the block, and
// a full table of 64 workers.
#include <gtest/gtest.h>

#include <map>
#include <cstring>
#include <set>
#include <string>

#include "BlockRequests.h"
#include "ProcessUtil.h"
#include "ReplMemManager.h"
#include "SimRecord.h"
#include "TextUtil.h"

namespace {

using testutil::CountSim;

class Supervisor : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        dir = testutil::MakeTempDir(L"sup");
        record = dir + L"\\record.txt";
        prgPath = L"C:\\TANDREL_SUP_" + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
        ::SetEnvironmentVariableW(L"KORVEX_SIM_RECORD", record.c_str());
        ::SetEnvironmentVariableW(L"KORVEX_SIM_LOCATIONS", L"A1 B2");
        ::SetEnvironmentVariableW(L"KORVEX_SIM_REPL_RESTART_REPLICATOR", L"0");
        // The test holds the block too, so it outlives the supervisor.
        ASSERT_TRUE(block.Attach(SharedMemoryNameOf(prgPath).c_str()));
    }

    void TearDown() override {
        if (supervisor.process && !supervisor.Wait(0)) {
            BlockRequests(block).RequestQuit();
            if (!supervisor.Wait(30000)) supervisor.Kill();
        }
        // Workers end on the stop flags; wait for every recorded start to end.
        BlockRequests(block).RequestQuit();
        testutil::WaitUntil([&] { return Running().empty(); }, 30000);
        testutil::EndLeftoverWorkers(record);
        ::SetEnvironmentVariableW(L"KORVEX_SIM_HANG", nullptr);
        ::SetEnvironmentVariableW(L"KORVEX_SIM_LOCATIONS", nullptr);
        ::SetEnvironmentVariableW(L"KORVEX_SIM_RECORD", nullptr);
        ::SetEnvironmentVariableW(L"KORVEX_SIM_REPL_RESTART_REPLICATOR", nullptr);
        testutil::RemoveTree(dir);
    }

    void StartSupervisor(const wchar_t* program = L"Tandrel.exe", const wchar_t* trace = L"-TraceRepl") {
        const std::wstring cmd =
            L"\"" + testutil::BinDir() + program + L"\" PRGPATH=\"" + prgPath + L"\" -NoDialogRepl " + trace;
        ASSERT_TRUE(testutil::Start(cmd, dir, supervisor));
    }

    // Workers started and not yet ended, by mode and location.
    std::map<std::string, int> RunningByKind() const {
        std::map<std::string, std::string> kindOf;
        for (const auto& e : Events()) {
            if (e.kind == "start")
                kindOf[e.pid] = e.mode + " " + e.location;
            else
                kindOf.erase(e.pid);
        }
        std::map<std::string, int> count;
        for (const auto& k : kindOf) ++count[k.second];
        return count;
    }

    // Every error file of the supervisor's folder, as text.
    std::wstring ErrorLog() const { return testutil::ErrorLogText(dir); }

    std::string Seen() const {
        std::string seen;
        for (const auto& k : RunningByKind()) seen += k.first + "=" + std::to_string(k.second) + " ";
        return seen;
    }

    bool AllFourRunOnce() const {
        const auto running = RunningByKind();
        return running.size() == 4 && running.at("relay ") == 1 && running.at("orig ") == 1 &&
               running.count("push A1") && running.at("push A1") == 1 && running.count("push B2") &&
               running.at("push B2") == 1;
    }

    std::vector<testutil::SimEvent> Events() const { return testutil::ReadSimRecord(record); }

    // The relay has crashed at least three times; orig and push run.
    bool RelayCrashLoopsBesideTheOthers() const {
        const auto running = RunningByKind();
        return CountSim(Events(), "start", "relay") >= 3 && running.count("orig ") && running.count("push A1") &&
               running.count("push B2");
    }

    // A quit through the block ends the supervisor as it should.
    void ExpectQuitHonoured() {
        ASSERT_TRUE(block.Read());
        ASSERT_TRUE(BlockRequests(block).RequestQuit());
        ASSERT_TRUE(supervisor.Wait(40000)) << "the quit was not honoured";
        EXPECT_EQ(supervisor.ExitCode(), 0u);
        ASSERT_TRUE(block.Read());
        EXPECT_EQ(block.Data().ControllerEnded, 1);
    }

    // Makes the worker of a folder take the lock and hold it as the trigger
    // says ("forever", or milliseconds); the marker's path once it holds it.
    std::wstring HoldLockIn(const wchar_t* folder, const char* hold) {
        const std::wstring marker = dir + L"\\" + folder + L"\\lock.held";
        EXPECT_TRUE(WriteFileText(dir + L"\\" + folder + L"\\hold-lock.now", hold));
        EXPECT_TRUE(testutil::WaitUntil(
            [&] { return ::GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES; }, 10000));
        return marker;
    }

    static bool WriteFileText(const std::wstring& path, const std::string& text) {
        fw::UniqueFile f(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD written = 0;
        return f && ::WriteFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }

    // pids started and not yet ended
    std::set<std::string> Running() const {
        std::set<std::string> pids;
        for (const auto& e : Events()) {
            if (e.kind == "start")
                pids.insert(e.pid);
            else
                pids.erase(e.pid);
        }
        return pids;
    }

    std::wstring dir, record, prgPath;
    ReplMemManager block;
    testutil::Child supervisor;
};

}  // namespace

TEST_F(Supervisor, StartsWorkersRestartsACrashedOneAndQuitsThroughTheBlock) {
    StartSupervisor();
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
            const auto ev = Events();
            return CountSim(ev, "start", "relay") == 1 && CountSim(ev, "start", "orig") == 1 &&
                   CountSim(ev, "start", "push", "A1") == 1 && CountSim(ev, "start", "push", "B2") == 1;
        },
        60000))
        << "relay, orig and two push workers did not all start";

    // A push worker crashes; the supervisor starts it again.
    ASSERT_TRUE(testutil::WaitUntil([&] { return ::GetFileAttributesW((dir + L"\\push_A1").c_str()) != INVALID_FILE_ATTRIBUTES; }, 5000));
    {
        HANDLE h = ::CreateFileW((dir + L"\\push_A1\\crash.now").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        fw::UniqueFile owner(h);
    }
    ASSERT_TRUE(testutil::WaitUntil([&] { return CountSim(Events(), "start", "push", "A1") == 2; }, 30000))
        << "the crashed push worker was not started again";
    EXPECT_EQ(CountSim(Events(), "start", "push", "B2"), 1);

    // Quit through the block: the supervisor ends with ControllerEnded set.
    ASSERT_TRUE(block.Read());
    ASSERT_TRUE(BlockRequests(block).RequestQuit());
    ASSERT_TRUE(supervisor.Wait(40000));
    EXPECT_EQ(supervisor.ExitCode(), 0u);
    ASSERT_TRUE(block.Read());
    EXPECT_EQ(block.Data().ControllerEnded, 1);
    EXPECT_EQ(block.Data().QuitRequested, 1);
}

TEST_F(Supervisor, SixtyFourWorkersRunAndTheEndOfTheLastIsNoticed) {
    std::wstring ids;
    for (int i = 0; i < 62; ++i) ids += L"P" + std::to_wstring(i) + L" ";
    ::SetEnvironmentVariableW(L"KORVEX_SIM_LOCATIONS", ids.c_str());
    StartSupervisor();
    ASSERT_TRUE(testutil::WaitUntil([&] { return Running().size() == 64; }, 120000))
        << Running().size() << " workers run";
    EXPECT_EQ(CountSim(Events(), "start", "push"), 62);

    {
        HANDLE h = ::CreateFileW((dir + L"\\push_P61\\crash.now").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                                 nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        fw::UniqueFile owner(h);
    }
    ASSERT_TRUE(testutil::WaitUntil([&] { return CountSim(Events(), "start", "push", "P61") == 2; }, 60000))
        << "the end of the 64th worker was not noticed";
    EXPECT_TRUE(testutil::WaitUntil([&] { return Running().size() == 64; }, 30000));
}

TEST_F(Supervisor, KilledAndStartedAgainByHandRunsOneWorkerPerKindAndLocation) {
    StartSupervisor();
    ASSERT_TRUE(testutil::WaitUntil([&] { return AllFourRunOnce(); }, 60000)) << Seen();
    supervisor.Kill();
    ASSERT_TRUE(supervisor.Wait(10000));

    StartSupervisor();
    const ULONGLONG started = ::GetTickCount64();
    ASSERT_TRUE(testutil::WaitUntil([&] { return CountSim(Events(), "start", "relay") == 2; }, 30000))
        << "the new supervisor started no relay worker";
    while (::GetTickCount64() - started < 30000) ::Sleep(500);
    std::string seen;
    for (const auto& k : RunningByKind()) seen += k.first + "=" + std::to_string(k.second) + " ";
    EXPECT_TRUE(AllFourRunOnce()) << seen;
    EXPECT_NE(ErrorLog().find(L"workers of the previous Tandrel still run: Relay (process "), std::wstring::npos);
}

TEST_F(Supervisor, LockWordLeftByAnEndedPartyIsTakenOverAndAQuitIsThenHonoured) {
    StartSupervisor();
    ASSERT_TRUE(testutil::WaitUntil([&] { return AllFourRunOnce(); }, 60000)) << Seen();
    // A party of this system takes the lock and ends inside its locked
    // section; its note names it.
    testutil::Child holder;
    ASSERT_TRUE(testutil::Start(L"\"" + testutil::BinDir() + L"blockctl.exe\" lock \"" + prgPath + L"\"", dir, holder));
    ASSERT_TRUE(holder.Wait(30000));
    ASSERT_EQ(holder.ExitCode(), 0u);
    const ULONGLONG held = ::GetTickCount64();
    const std::wstring line = L"its holder, process " + std::to_wstring(holder.pid) +
                              L" of this system, has ended; the lock was taken over.";
    ASSERT_TRUE(testutil::WaitUntil([&] { return ErrorLog().find(line) != std::wstring::npos; }, 60000))
        << "the lock word was not taken over";
    std::printf("[supervisor] lock word of an ended party held to taken over: %.1f s\n",
                static_cast<double>(::GetTickCount64() - held) / 1000);
    EXPECT_FALSE(supervisor.Wait(0));

    ExpectQuitHonoured();
}

// A worker that holds the lock across slow work, alive: the word stays its
// own for as long as it holds it.
TEST_F(Supervisor, LockHeldFiftySecondsByALiveWorkerStaysItsOwn) {
    StartSupervisor();
    ASSERT_TRUE(testutil::WaitUntil([&] { return AllFourRunOnce(); }, 60000)) << Seen();
    const std::wstring marker = HoldLockIn(L"relay", "50000");
    const ULONGLONG since = ::GetTickCount64();
    int looks = 0, notHis = 0;
    // Looked at until just before the worker lets go by itself.
    while (::GetTickCount64() - since < 48000 && ::GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES) {
        ++looks;
        if (!block.WordHeld() || block.NotedHolder() != 0) ++notHis;
        ::Sleep(200);
    }
    EXPECT_GT(looks, 200);
    EXPECT_EQ(notHis, 0) << "the word was taken from its live holder";
    ASSERT_TRUE(testutil::WaitUntil([&] { return ::GetFileAttributesW(marker.c_str()) == INVALID_FILE_ATTRIBUTES; },
                                    20000));
    const std::wstring errors = ErrorLog();
    EXPECT_NE(errors.find(L"by a worker or another process that is not a party of this system, which may be slow; it "
                          L"is left to its holder"),
              std::wstring::npos)
        << std::string(errors.begin(), errors.end());
    EXPECT_EQ(errors.find(L"taken over"), std::wstring::npos) << std::string(errors.begin(), errors.end());

    ASSERT_TRUE(BlockRequests(block).RequestQuit());
    ASSERT_TRUE(supervisor.Wait(40000)) << "the quit was not honoured";
    EXPECT_EQ(supervisor.ExitCode(), 0u);
}

// A worker killed while it holds the lock: its end is the evidence, the word
// is taken over, and requests reach the supervisor again.
TEST_F(Supervisor, LockHeldByAWorkerThatIsKilledIsTakenOverAndAQuitIsHonoured) {
    StartSupervisor();
    ASSERT_TRUE(testutil::WaitUntil([&] { return AllFourRunOnce(); }, 60000)) << Seen();
    const std::wstring marker = HoldLockIn(L"push_A1", "forever");
    const DWORD pid = std::stoul(testutil::ReadBytes(marker));
    {
        fw::UniqueHandle worker(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
        ASSERT_TRUE(worker.valid());
        ASSERT_TRUE(::TerminateProcess(worker.get(), 1));
        ASSERT_EQ(::WaitForSingleObject(worker.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    }
    const ULONGLONG killed = ::GetTickCount64();
    ASSERT_TRUE(block.WordHeld());
    const std::wstring line =
        L"worker A1 (process " + std::to_wstring(pid) + L") ended while it was held; the lock was taken over.";
    ASSERT_TRUE(testutil::WaitUntil([&] { return ErrorLog().find(line) != std::wstring::npos; }, 60000))
        << std::string(ErrorLog().begin(), ErrorLog().end());
    std::printf("[supervisor] lock word of a killed worker held to taken over: %.1f s\n",
                static_cast<double>(::GetTickCount64() - killed) / 1000);
    ASSERT_TRUE(testutil::WaitUntil([&] { return CountSim(Events(), "start", "push", "A1") == 2; }, 30000))
        << "the killed worker was not started again";

    ExpectQuitHonoured();
}

// The relay crash-loops when an operator asks for a restart: no relay runs to
// clear StopRelay. Once the relay's program is mended, the supervisor starts
// it itself and the others follow.
TEST_F(Supervisor, ARestartWhileTheRelayCrashLoopsEndsWithEveryWorkerBack) {
    const std::wstring settings = dir + L"\\korvex-sim.env";
    ASSERT_TRUE(WriteFileText(settings, "KORVEX_SIM_CRASH=relay\n"));
    StartSupervisor();
    ASSERT_TRUE(testutil::WaitUntil([&] { return RelayCrashLoopsBesideTheOthers(); }, 60000)) << Seen();
    ASSERT_TRUE(BlockRequests(block).RequestRestart());
    // Orig and push end on their flag; nothing more starts while the relay's
    // program is broken.
    ASSERT_TRUE(testutil::WaitUntil([&] { return RunningByKind().empty(); }, 30000)) << Seen();
    ASSERT_TRUE(WriteFileText(settings, "# mended\n"));
    // The relay's delay is at most a minute.
    ASSERT_TRUE(testutil::WaitUntil([&] { return AllFourRunOnce(); }, 120000)) << Seen();
    ASSERT_TRUE(block.Read());
    EXPECT_EQ(block.Data().StopRelay, 0);
    EXPECT_EQ(block.Data().StopPushOrig, 0);
    EXPECT_EQ(CountSim(Events(), "start", "orig"), 2);
}

// The relay crash-loops when a restart comes, and orig and push look at
// their flags only every 90 s: the relay's delay runs out long before they
// end, and its start must wait for them. At trace level 2 every wait that
// times out writes a line; no pass may wait less than the idle pause for a
// start it cannot make, so a window of 20 s holds a few dozen at most (a
// loop that waits 0 ms writes thousands).
TEST_F(Supervisor, ARestartWhileTheRelayCrashLoopsAndTheOthersPollSlowlyDoesNotSpin) {
    ASSERT_TRUE(WriteFileText(dir + L"\\korvex-sim.env", "KORVEX_SIM_CRASH=relay\nKORVEX_SIM_FLAG_EVERY=90 orig push\n"));
    StartSupervisor(L"Tandrel.exe", L"-TraceRepl=2");
    ASSERT_TRUE(testutil::WaitUntil([&] { return RelayCrashLoopsBesideTheOthers(); }, 60000)) << Seen();
    const auto timeouts = [&] {
        const std::wstring trace = testutil::TraceLogText(dir);
        int n = 0;
        for (size_t at = 0; (at = trace.find(L"timeout ! nothing to do", at)) != std::wstring::npos; ++at) ++n;
        return n;
    };
    ASSERT_TRUE(BlockRequests(block).RequestRestart());
    const int before = timeouts();
    constexpr int kWindowSeconds = 20;
    ::Sleep(kWindowSeconds * 1000);
    const int during = timeouts() - before;
    std::printf("[supervisor] restart with a crash-looping relay and slow workers: %d timed-out waits in %d s\n",
                during, kWindowSeconds);
    const auto running = RunningByKind();
    ASSERT_TRUE(running.count("orig ")) << "the restart did not last through the window: " << Seen();
    EXPECT_LE(during, 2 * kWindowSeconds + 10) << "passes waited less than the idle pause";
    EXPECT_FALSE(supervisor.Wait(0));
}

// The relay is killed right after a restart request, before it has looked at
// its flag: nothing on the worker side clears StopRelay. The supervisor
// starts the relay itself as soon as orig and push have ended (they look at
// their flags every 20 s), as when no relay ran at the request.
TEST_F(Supervisor, ARelayKilledDuringARestartIsStartedAgainOnceTheOthersHaveEnded) {
    ASSERT_TRUE(WriteFileText(dir + L"\\korvex-sim.env", "KORVEX_SIM_FLAG_EVERY=20\n"));
    StartSupervisor();
    ASSERT_TRUE(testutil::WaitUntil([&] { return AllFourRunOnce(); }, 60000)) << Seen();
    std::string relay;
    for (const auto& e : Events())
        if (e.kind == "start" && e.mode == "relay") relay = e.pid;
    ASSERT_TRUE(BlockRequests(block).RequestRestart());
    {
        fw::UniqueHandle worker(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, std::stoul(relay)));
        ASSERT_TRUE(worker.valid());
        ASSERT_TRUE(::TerminateProcess(worker.get(), 1));
        ASSERT_EQ(::WaitForSingleObject(worker.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    }
    const ULONGLONG killed = ::GetTickCount64();
    // Orig and push end at their next look; the relay follows at once, not
    // after minutes with every worker down.
    ASSERT_TRUE(testutil::WaitUntil([&] { return CountSim(Events(), "end", "push", "B2") == 1; }, 60000)) << Seen();
    ASSERT_TRUE(testutil::WaitUntil([&] { return CountSim(Events(), "start", "relay") == 2; }, 60000))
        << "the restart was not ended: " << Seen();
    std::printf("[supervisor] relay killed during a restart to its new start: %.1f s\n",
                static_cast<double>(::GetTickCount64() - killed) / 1000);
    ASSERT_TRUE(testutil::WaitUntil([&] { return CountSim(Events(), "start", "push", "B2") == 2; }, 30000)) << Seen();
    ASSERT_TRUE(block.Read());
    EXPECT_EQ(block.Data().StopRelay, 0);
    EXPECT_EQ(block.Data().StopPushOrig, 0);
}

TEST_F(Supervisor, HungWorkerIsTerminatedWhenOverdueAndStartedAgain) {
    // A limit of one minute (plus the 30 minutes of grace) under a clock that
    // runs 120 times as fast: about 16 s.
    ::SetEnvironmentVariableW(L"KORVEX_SIM_REPL_RESTART_REPLICATOR", L"1");
    ::SetEnvironmentVariableW(L"KORVEX_SIM_HANG", L"push:A1");
    StartSupervisor(L"TandrelFastClock.exe");
    ::SetEnvironmentVariableW(L"KORVEX_SIM_HANG", nullptr);
    std::string pid;
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
            for (const auto& e : Events())
                if (e.kind == "start" && e.mode == "push" && e.location == "A1") pid = e.pid;
            return !pid.empty();
        },
        60000));
    fw::UniqueHandle hung(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, std::stoul(pid)));
    ASSERT_TRUE(hung.valid());

    ASSERT_TRUE(testutil::WaitUntil([&] { return CountSim(Events(), "start", "push", "A1") == 2; }, 90000))
        << "the hung worker was not started again";
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(hung.get(), 10000));
    DWORD code = 0;
    ::GetExitCodeProcess(hung.get(), &code);
    EXPECT_EQ(code, 250u);
    EXPECT_NE(ErrorLog().find(L"Successfully Killed Replicator: A1 Process!"), std::wstring::npos);
    // The hung worker had no end of its own.
    for (const auto& e : Events()) EXPECT_FALSE(e.kind == "end" && e.pid == pid) << "ended by itself";

    // Its successor hangs too (the setting is inherited): end it by hand.
    ASSERT_TRUE(block.Read());
    ASSERT_TRUE(BlockRequests(block).RequestQuit());
    EXPECT_TRUE(supervisor.Wait(40000));
    testutil::EndLeftoverWorkers(record);
}

TEST_F(Supervisor, CrashLoopIsThrottledAndItsRecoveryReported) {
    // B2's worker crashes right after every start, A1's runs. The settings
    // file is read by each worker at its start, so it can be changed.
    const std::wstring settings = dir + L"\\korvex-sim.env";
    const auto writeSettings = [&](const char* text) {
        fw::UniqueFile f(::CreateFileW(settings.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD written = 0;
        ASSERT_TRUE(f && ::WriteFile(f.get(), text, static_cast<DWORD>(strlen(text)), &written, nullptr));
    };
    writeSettings("KORVEX_SIM_CRASH=push:B2\n");
    StartSupervisor();
    const auto b2Starts = [&] {
        std::vector<int64_t> t;
        for (const auto& e : Events())
            if (e.kind == "start" && e.mode == "push" && e.location == "B2") t.push_back(e.timeMs);
        return t;
    };
    // Started at once, then 1, 2, 4, 8, 16 s apart: the sixth start comes
    // about 31 s after the first; then it is let run.
    ASSERT_TRUE(testutil::WaitUntil([&] { return b2Starts().size() >= 6; }, 90000)) << b2Starts().size();
    writeSettings("# B2 runs again\n");
    const std::vector<int64_t> crashing = b2Starts();
    std::string gaps;
    for (size_t i = 1; i < crashing.size(); ++i) gaps += std::to_string((crashing[i] - crashing[i - 1]) / 1000.0) + " ";
    std::printf("[supervisor] crash loop: start gaps in s: %s\n", gaps.c_str());
    // Unthrottled it would be started several times a second.
    EXPECT_LE(crashing.size(), 7u) << gaps;
    EXPECT_GE((crashing.back() - crashing.front()) / 1000, 25) << gaps;

    ASSERT_TRUE(testutil::WaitUntil([&] { return ErrorLog().find(L"Worker B2 has run for") != std::wstring::npos; },
                                    90000))
        << "no recovery line";
    EXPECT_EQ(CountSim(Events(), "start", "push", "A1"), 1) << "the healthy worker was restarted";
    EXPECT_EQ(CountSim(Events(), "start", "relay"), 1);
    EXPECT_EQ(CountSim(Events(), "start", "orig"), 1);
    // The error log holds the throttle line and the recovery line for B2, nothing more.
    const std::wstring errors = ErrorLog();
    size_t b2Lines = 0;
    for (size_t at = errors.find(L"B2"); at != std::wstring::npos; at = errors.find(L"B2", at + 1)) ++b2Lines;
    EXPECT_EQ(b2Lines, 2u) << std::string(errors.begin(), errors.end());
    // Its run time is whole seconds of the clock: 0 or 1 for a crash at once.
    EXPECT_NE(errors.find(L"Worker B2 ended "), std::wstring::npos);
    EXPECT_NE(errors.find(L"s after its start with exit code 0xC0000005"), std::wstring::npos);
}
