// A new supervisor after the old one was killed or quit, with the real
// Tandrel.exe and the worker simulator under Wine: the old workers end before
// the new ones start, however rarely they look at their stop flags; another
// installation's worker is none of its business; a running update is taken
// over, not started twice; a supervisor that still runs is no predecessor.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "BlockRequests.h"
#include "ProcessUtil.h"
#include "ReplMemManager.h"
#include "SimRecord.h"
#include "SupervisorState.h"
#include "TextUtil.h"

namespace {

using testutil::CountSim;

// One supervisor's folder, PRGPATH and simulator settings. The settings go
// into the folder's korvex-sim.env, so installations side by side in one
// test keep their records apart.
class Installation {
public:
    Installation(const wchar_t* tag, const std::string& settings) {
        static int counter = 0;
        dir = testutil::MakeTempDir(tag);
        record = dir + L"\\record.txt";
        prgPath = std::wstring(L"C:\\TANDREL_SUCC_") + tag + L"_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                  std::to_wstring(++counter);
        WriteSettings("KORVEX_SIM_RECORD=" + ToUtf8(record) + "\nKORVEX_SIM_LOCATIONS=A1 B2\n" +
                      "KORVEX_SIM_REPL_RESTART_REPLICATOR=0\n" + settings);
        // Held here too, so the block outlives the supervisors.
        block.Attach(SharedMemoryNameOf(prgPath).c_str());
    }
    ~Installation() {
        if (supervisor.process && !supervisor.Wait(0)) {
            BlockRequests(block).RequestQuit();
            if (!supervisor.Wait(30000)) supervisor.Kill();
        }
        BlockRequests(block).RequestQuit();
        // Workers that look at their flags rarely are ended by hand.
        testutil::WaitUntil([&] { return testutil::LiveWorkers(Events()).empty(); }, 5000);
        testutil::EndLeftoverWorkers(record);
        testutil::RemoveTree(dir);
    }

    void WriteSettings(const std::string& text) const {
        fw::UniqueFile f(::CreateFileW((dir + L"\\korvex-sim.env").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                       CREATE_ALWAYS, 0, nullptr));
        DWORD written = 0;
        ::WriteFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }

    bool StartSupervisor() {
        return testutil::Start(L"\"" + testutil::BinDir() + L"Tandrel.exe\" PRGPATH=\"" + prgPath +
                                   L"\" -NoDialogRepl -TraceRepl",
                               dir, supervisor);
    }

    std::vector<testutil::SimEvent> Events() const { return testutil::ReadSimRecord(record); }
    std::map<std::string, int> Live() const { return testutil::LiveByKind(Events()); }

    bool OneOfEachRuns() const {
        const auto live = Live();
        const std::map<std::string, int> one = {{"relay ", 1}, {"orig ", 1}, {"push A1", 1}, {"push B2", 1}};
        return live == one;
    }

    std::wstring ErrorLog() const { return testutil::ErrorLogText(dir); }

    // What happened, for a failure's report: the workers' starts and ends
    // and the supervisors' error lines.
    std::string History() const {
        std::string text;
        for (const auto& e : Events())
            text += e.kind + " " + e.pid + " " + e.mode + " " + e.location + " at " + std::to_string(e.timeMs) +
                    (e.kind == "end" && !e.rest.empty() ? " (" + e.rest.back() + ")" : "") + "\n";
        return text + ToUtf8(ErrorLog());
    }

    std::wstring dir, record, prgPath;
    ReplMemManager block;
    testutil::Child supervisor;
};

std::string Narrow(const std::wstring& w) { return ToUtf8(w); }

std::string Describe(const std::map<std::string, int>& kinds) {
    std::string text;
    for (const auto& k : kinds) text += k.first + "=" + std::to_string(k.second) + " ";
    return text;
}

// A process's creation time (FILETIME units), with its id its identity.
uint64_t CreationTimeOf(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    ::GetProcessTimes(process, &created, &exited, &kernel, &user);
    return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// A record put into dir as anyone who can write the folder could.
void PlantRecord(const std::wstring& dir, const SupervisorState& state) {
    const std::string text = SerializeState(state);
    fw::UniqueFile f(
        ::CreateFileW((dir + L"\\Tandrel.state").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
}

}  // namespace

// Workers that look at their stop flags only every two minutes, as a real
// one between long transfers: one supervisor is killed and another started
// at once, another quits and its successor starts the moment it has ended.
// Both run side by side; for five minutes no kind or location ever has two
// workers, and then each has exactly one.
TEST(Successor, SlowPollingWorkersNeverRunBesideTheirSuccessorsAfterAKillOrAQuit) {
    Installation killed(L"kill", "KORVEX_SIM_FLAG_EVERY=120\n");
    Installation quit(L"quit", "KORVEX_SIM_FLAG_EVERY=120\n");
    ASSERT_TRUE(killed.StartSupervisor());
    ASSERT_TRUE(quit.StartSupervisor());
    ASSERT_TRUE(testutil::WaitUntil([&] { return killed.OneOfEachRuns() && quit.OneOfEachRuns(); }, 60000))
        << Describe(killed.Live()) << "/ " << Describe(quit.Live());

    killed.supervisor.Kill();
    ASSERT_TRUE(killed.supervisor.Wait(10000));
    ASSERT_TRUE(killed.StartSupervisor());
    ASSERT_TRUE(BlockRequests(quit.block).RequestQuit());
    const ULONGLONG since = ::GetTickCount64();

    std::map<std::string, int> mostKilled, mostQuit;
    bool quitSucceeded = false;
    ULONGLONG quitEndedAt = 0;
    while (::GetTickCount64() - since < 300000) {
        for (const auto& k : killed.Live()) mostKilled[k.first] = std::max(mostKilled[k.first], k.second);
        if (!quitSucceeded && quit.supervisor.Wait(0)) {
            // The quitting supervisor ends at the first worker end; the
            // others are left running with their flags set.
            quitEndedAt = ::GetTickCount64();
            EXPECT_EQ(quit.supervisor.ExitCode(), 0u);
            ASSERT_TRUE(quit.StartSupervisor());
            quitSucceeded = true;
        }
        for (const auto& k : quit.Live()) mostQuit[k.first] = std::max(mostQuit[k.first], k.second);
        ::Sleep(1000);
    }
    ASSERT_TRUE(quitSucceeded) << "the quitting supervisor did not end";
    std::printf("[successor] quit supervisor ended %.0f s after the quit\n",
                static_cast<double>(quitEndedAt - since) / 1000);

    for (const auto& k : mostKilled) EXPECT_EQ(k.second, 1) << "after a kill: two workers of " << k.first;
    for (const auto& k : mostQuit) EXPECT_EQ(k.second, 1) << "after a quit: two workers of " << k.first;
    EXPECT_TRUE(killed.OneOfEachRuns()) << Describe(killed.Live()) << "\n" << killed.History();
    EXPECT_TRUE(quit.OneOfEachRuns()) << Describe(quit.Live()) << "\n" << quit.History();
    for (const Installation* i : {&killed, &quit}) {
        const std::wstring errors = i->ErrorLog();
        EXPECT_NE(errors.find(L"workers of the previous Tandrel still run"), std::wstring::npos) << Narrow(errors);
        EXPECT_EQ(CountSim(i->Events(), "start", "relay"), 2) << "one set each, started after the old one ended";
    }
}

// A worker of another installation, whose parent has ended, runs on the same
// machine: the new supervisor neither waits for it nor touches it.
TEST(Successor, AnotherInstallationsWorkerIsNeitherWaitedForNorTouched) {
    Installation mine(L"mine", "");
    Installation other(L"other", "");
    // Started through a shell that ends at once: its parent is gone, as a
    // worker left behind by a supervisor that died.
    ASSERT_TRUE(::CreateDirectoryW((other.dir + L"\\orig").c_str(), nullptr));
    ASSERT_EQ(0u, testutil::Run(L"cmd.exe /c start \"\" \"" + testutil::BinDir() + L"Korvex.exe\" -repl=orig PRGPATH=\"" +
                                    other.prgPath + L"\"",
                                other.dir + L"\\orig", 30000));
    ASSERT_TRUE(testutil::WaitUntil([&] { return other.Live().count("orig ") == 1; }, 30000));
    const std::string foreignPid = testutil::LiveWorkers(other.Events()).at(0).pid;

    ASSERT_TRUE(mine.StartSupervisor());
    ASSERT_TRUE(testutil::WaitUntil([&] { return mine.OneOfEachRuns(); }, 60000)) << Describe(mine.Live());
    mine.supervisor.Kill();
    ASSERT_TRUE(mine.supervisor.Wait(10000));
    ASSERT_TRUE(mine.StartSupervisor());
    ASSERT_TRUE(testutil::WaitUntil([&] { return CountSim(mine.Events(), "start", "relay") == 2; }, 60000))
        << "the new supervisor started no workers";
    ASSERT_TRUE(testutil::WaitUntil([&] { return mine.OneOfEachRuns(); }, 30000)) << Describe(mine.Live());

    const std::wstring errors = mine.ErrorLog();
    EXPECT_EQ(errors.find(L"still run after"), std::wstring::npos) << Narrow(errors);
    EXPECT_EQ(errors.find(std::wstring(L"process ") + std::wstring(foreignPid.begin(), foreignPid.end()) + L")"),
              std::wstring::npos)
        << Narrow(errors);
    const auto live = testutil::LiveWorkers(other.Events());
    ASSERT_EQ(live.size(), 1u) << "the other installation's worker was ended";
    EXPECT_EQ(live[0].pid, foreignPid);
}

// The update ignores stop flags. Its supervisor dies inside the update's
// frame; the new one takes the running update over and starts none beside it.
TEST(Successor, APredecessorsRunningUpdateIsTakenOverAndNotStartedTwice) {
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    // A frame from an hour ago to an hour ahead (over midnight when it must).
    char frame[32];
    std::snprintf(frame, sizeof frame, "%d:%02d %d:%02d", (now.wHour + 23) % 24, now.wMinute, (now.wHour + 1) % 24,
                  now.wMinute);
    Installation mine(L"update", std::string("KORVEX_SIM_REPL_UPDATEFILEDATA=") + frame +
                                     "\nKORVEX_SIM_UPDATE_SECONDS=30\n");
    ASSERT_TRUE(mine.StartSupervisor());
    ASSERT_TRUE(testutil::WaitUntil([&] { return mine.Live().count("update ") == 1; }, 60000))
        << "no update started in the frame " << frame;
    mine.supervisor.Kill();
    ASSERT_TRUE(mine.supervisor.Wait(10000));
    ASSERT_TRUE(mine.StartSupervisor());

    int mostUpdates = 0;
    const ULONGLONG since = ::GetTickCount64();
    while (::GetTickCount64() - since < 45000) {
        const auto live = mine.Live();
        mostUpdates = std::max(mostUpdates, live.count("update ") ? live.at("update ") : 0);
        ::Sleep(500);
    }
    EXPECT_EQ(mostUpdates, 1) << "two updates ran in the same folder";
    EXPECT_EQ(CountSim(mine.Events(), "start", "update"), 1) << "a second update started in the same frame";
    const std::wstring errors = mine.ErrorLog();
    EXPECT_NE(errors.find(L"The update worker of the previous Tandrel (process "), std::wstring::npos)
        << Narrow(errors);
    EXPECT_TRUE(mine.OneOfEachRuns()) << Describe(mine.Live());
}

// Two supervisors of one PRGPATH that share a working folder without seeing
// each other's mutex (one in another session, without the right to create
// global objects): the record there is the other's, and the other still
// runs. Its workers are not a predecessor's: the new supervisor neither asks
// them to end nor starts a second set, and ends. Here a live Tandrel.exe of
// another installation stands in for the other supervisor, and a worker
// started by hand for its worker.
TEST(Successor, TheWorkersOfASupervisorThatStillRunsAreNoPredecessors) {
    Installation mine(L"shared", "");
    Installation other(L"standin", "");
    ASSERT_TRUE(other.StartSupervisor());
    ASSERT_TRUE(testutil::WaitUntil([&] { return other.OneOfEachRuns(); }, 60000)) << Describe(other.Live());

    ASSERT_TRUE(::CreateDirectoryW((mine.dir + L"\\orig").c_str(), nullptr));
    ASSERT_EQ(0u, testutil::Run(L"cmd.exe /c start \"\" \"" + testutil::BinDir() + L"Korvex.exe\" -repl=orig PRGPATH=\"" +
                                    mine.prgPath + L"\"",
                                mine.dir + L"\\orig", 30000));
    ASSERT_TRUE(testutil::WaitUntil([&] { return mine.Live().count("orig ") == 1; }, 30000));
    const std::string workerPid = testutil::LiveWorkers(mine.Events()).at(0).pid;

    fw::UniqueHandle worker(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                          static_cast<DWORD>(std::stoul(workerPid))));
    ASSERT_TRUE(worker.valid());
    SupervisorState shared;
    shared.supervisor.pid = other.supervisor.pid;
    shared.supervisor.created = CreationTimeOf(other.supervisor.process.get());
    shared.supervisor.block = SharedMemoryNameOf(mine.prgPath);
    shared.supervisor.state = SupervisorRunState::Running;
    WorkerRecord orig;
    orig.kind = WorkerKind::Orig;
    orig.state = WorkerState::Running;
    orig.pid = ::GetProcessId(worker.get());
    orig.created = CreationTimeOf(worker.get());
    shared.workers.push_back(orig);
    ASSERT_NO_FATAL_FAILURE(PlantRecord(mine.dir, shared));

    ASSERT_TRUE(mine.StartSupervisor());
    // A short wait for a supervisor that is just ending, then the refusal's
    // pause: it ends by itself.
    const bool ended = mine.supervisor.Wait(60000);
    EXPECT_TRUE(ended) << "it took the live supervisor's worker for a predecessor's\n" << mine.History();
    EXPECT_EQ(::WaitForSingleObject(worker.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the worker was ended";
    ASSERT_TRUE(mine.block.Read());
    EXPECT_EQ(mine.block.Data().StopPushOrig, 0) << "the worker was asked to end";
    EXPECT_EQ(CountSim(mine.Events(), "start", "relay"), 0) << "a second set was started";
    const std::wstring errors = mine.ErrorLog();
    EXPECT_NE(errors.find(L"The Tandrel (process " + std::to_wstring(other.supervisor.pid) + L") that wrote " +
                          mine.dir + L"\\Tandrel.state still runs"),
              std::wstring::npos)
        << Narrow(errors);
    EXPECT_TRUE(other.OneOfEachRuns()) << Describe(other.Live());
}

// The predecessor was killed with a quit in the block (posted to it, not
// yet acted on), and one of its workers, which look at their flags only
// every 40 s, holds the block's lock for 20 s when the new supervisor
// starts: clearing that quit gives up. It is still the predecessor's once
// the word is free: the new supervisor waits for the old workers and then
// starts its own set, instead of ending without one.
TEST(Successor, AStaleQuitBehindALockHeldBySlowWorkerIsNotTakenForANewOne) {
    Installation mine(L"stale", "KORVEX_SIM_FLAG_EVERY=40\n");
    ASSERT_TRUE(mine.StartSupervisor());
    ASSERT_TRUE(testutil::WaitUntil([&] { return mine.OneOfEachRuns(); }, 60000)) << Describe(mine.Live());
    mine.supervisor.Kill();
    ASSERT_TRUE(mine.supervisor.Wait(10000));
    ASSERT_TRUE(BlockRequests(mine.block).RequestQuit());
    const std::wstring marker = mine.dir + L"\\relay\\lock.held";
    {
        fw::UniqueFile f(::CreateFileW((mine.dir + L"\\relay\\hold-lock.now").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                       nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(f.get(), "20000", 5, &written, nullptr));
    }
    ASSERT_TRUE(testutil::WaitUntil([&] { return ::GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES; },
                                    10000));
    ASSERT_TRUE(mine.StartSupervisor());

    ASSERT_TRUE(testutil::WaitUntil([&] { return CountSim(mine.Events(), "start", "relay") == 2; }, 150000))
        << "the new supervisor started no workers\n" << mine.History();
    EXPECT_FALSE(mine.supervisor.Wait(0)) << "the new supervisor ended";
    ASSERT_TRUE(testutil::WaitUntil([&] { return mine.OneOfEachRuns(); }, 30000)) << Describe(mine.Live());
    const std::wstring errors = mine.ErrorLog();
    EXPECT_EQ(errors.find(L"A quit request arrived while Tandrel was starting"), std::wstring::npos) << Narrow(errors);
    EXPECT_NE(errors.find(L"workers of the previous Tandrel still run"), std::wstring::npos) << Narrow(errors);
}

// Anyone who can write the working folder can forge the record. One that
// names a process of another program (a stand-in, and the worker program
// copied to another folder) leaves that process running, and the chain
// starts at once instead of after the wait for a predecessor's workers.
TEST(Successor, AForgedRecordNamingAnotherProgramLeavesItRunningAndTheChainStarts) {
    for (const wchar_t* standInName : {L"StandIn.exe", L"Korvex.exe"}) {
        const std::string tag = Narrow(standInName);
        SCOPED_TRACE(tag);
        Installation mine(L"forged", "");
        Installation elsewhere(L"standin", "");
        const std::wstring folder = elsewhere.dir + L"\\bin";
        const std::wstring program = folder + L"\\" + standInName;
        ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
        ASSERT_TRUE(::CreateDirectoryW((elsewhere.dir + L"\\orig").c_str(), nullptr));
        ASSERT_TRUE(::CopyFileW((testutil::BinDir() + L"Korvex.exe").c_str(), program.c_str(), TRUE));
        testutil::Child standIn;
        ASSERT_TRUE(testutil::Start(L"\"" + program + L"\" -repl=orig PRGPATH=\"" + elsewhere.prgPath + L"\"",
                                    elsewhere.dir + L"\\orig", standIn));
        ASSERT_TRUE(testutil::WaitUntil([&] { return CountSim(elsewhere.Events(), "start", "orig") == 1; }, 30000));

        // The record names it as the predecessor's orig worker, exactly.
        SupervisorState forged;
        forged.supervisor.block = SharedMemoryNameOf(mine.prgPath);
        forged.supervisor.state = SupervisorRunState::Running;
        WorkerRecord w;
        w.kind = WorkerKind::Orig;
        w.state = WorkerState::Running;
        w.pid = standIn.pid;
        w.created = CreationTimeOf(standIn.process.get());
        forged.workers.push_back(w);
        ASSERT_NO_FATAL_FAILURE(PlantRecord(mine.dir, forged));

        ASSERT_TRUE(mine.StartSupervisor());
        // Well inside the 120 s a predecessor's workers are waited for.
        EXPECT_TRUE(testutil::WaitUntil([&] { return mine.OneOfEachRuns(); }, 60000))
            << Describe(mine.Live()) << "\n" << mine.History();
        EXPECT_FALSE(standIn.Wait(0)) << "the stand-in was ended";
        const std::wstring errors = mine.ErrorLog();
        EXPECT_NE(errors.find(L"names process " + std::to_wstring(standIn.pid) + L" ("), std::wstring::npos)
            << Narrow(errors);
        EXPECT_NE(errors.find(L"which is not this installation's worker program"), std::wstring::npos)
            << Narrow(errors);
        EXPECT_EQ(errors.find(L"workers of the previous Tandrel still run"), std::wstring::npos) << Narrow(errors);
        standIn.Kill();
        standIn.Wait(5000);
    }
}

// A supervisor killed between creating a worker and recording it leaves a
// suspended process that no record names. The next supervisor ends it and
// starts one set.
TEST(Successor, ASupervisorKilledBetweenCreatingAndRecordingAWorkerLeavesNoSuspendedOrphan) {
    Installation mine(L"orphan", "");
    testutil::Child dying;
    ASSERT_TRUE(testutil::Start(L"\"" + testutil::BinDir() + L"TandrelDiesBeforeRecord.exe\" PRGPATH=\"" +
                                    mine.prgPath + L"\" -NoDialogRepl -TraceRepl",
                                mine.dir, dying));
    ASSERT_TRUE(dying.Wait(30000)) << "the supervisor did not die at its first worker start";
    EXPECT_EQ(dying.ExitCode(), 3u);
    // Its child: listed with its id as parent and created after it (ids are
    // reused at once here).
    const uint64_t dyingCreated = CreationTimeOf(dying.process.get());
    DWORD orphanPid = 0;
    fw::UniqueHandle orphan;
    for (const testutil::ProcessEntry& p : testutil::Processes()) {
        if (p.parent != dying.pid || _wcsicmp(p.exe.c_str(), L"Korvex.exe") != 0) continue;
        fw::UniqueHandle candidate(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.pid));
        if (!candidate || CreationTimeOf(candidate.get()) < dyingCreated) continue;
        ASSERT_EQ(orphanPid, 0u) << "two workers left behind";
        orphanPid = p.pid;
        orphan = std::move(candidate);
    }
    ASSERT_NE(orphanPid, 0u) << "no worker left behind";
    EXPECT_EQ(::WaitForSingleObject(orphan.get(), 2000), static_cast<DWORD>(WAIT_TIMEOUT)) << "suspended, not ended";

    ASSERT_TRUE(mine.StartSupervisor());
    EXPECT_EQ(::WaitForSingleObject(orphan.get(), 60000), WAIT_OBJECT_0) << "the suspended worker was left";
    DWORD code = 0;
    EXPECT_TRUE(::GetExitCodeProcess(orphan.get(), &code));
    EXPECT_EQ(code, 250u);
    ASSERT_TRUE(testutil::WaitUntil([&] { return mine.OneOfEachRuns(); }, 60000)) << Describe(mine.Live());
    for (const auto& e : mine.Events()) EXPECT_NE(e.pid, std::to_string(orphanPid)) << "the orphan ran";
    EXPECT_EQ(CountSim(mine.Events(), "start", "relay"), 1);
    const std::wstring errors = mine.ErrorLog();
    EXPECT_NE(errors.find(L"Worker process " + std::to_wstring(orphanPid) + L" was left suspended by an ended Tandrel (process " +
                          std::to_wstring(dying.pid) + L") before it ran: it was ended."),
              std::wstring::npos)
        << Narrow(errors);
}
