// The real Tandrel.exe as supervisor with the worker simulator under Wine:
// first starts, a crashed worker started again, quit through the block, and
// a full table of 64 workers.
#include <gtest/gtest.h>

#include <set>
#include <string>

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
            block.RequestQuit();
            if (!supervisor.Wait(30000)) supervisor.Kill();
        }
        // Workers end on the stop flags; wait for every recorded start to end.
        block.RequestQuit();
        testutil::WaitUntil([&] { return Running().empty(); }, 30000);
        ::SetEnvironmentVariableW(L"KORVEX_SIM_LOCATIONS", nullptr);
        ::SetEnvironmentVariableW(L"KORVEX_SIM_RECORD", nullptr);
        ::SetEnvironmentVariableW(L"KORVEX_SIM_REPL_RESTART_REPLICATOR", nullptr);
        testutil::RemoveTree(dir);
    }

    void StartSupervisor() {
        const std::wstring cmd =
            L"\"" + testutil::BinDir() + L"Tandrel.exe\" PRGPATH=\"" + prgPath + L"\" -NoDialogRepl -TraceRepl";
        ASSERT_TRUE(testutil::Start(cmd, dir, supervisor));
    }

    std::vector<testutil::SimEvent> Events() const { return testutil::ReadSimRecord(record); }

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
    ASSERT_TRUE(block.RequestQuit());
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
