// The whole chain under the service control manager of the Wine prefix:
// Tandrelsvc.exe starts the real Tandrel.exe as supervisor, which starts the
// worker simulator; a killed supervisor is started again by the keeper; a
// service stop ends the supervisor through the block.
//
// The service's environment comes from the session's services.exe, not from
// this test, so the simulator's record file is not available here: the
// workers are found as processes (children of the supervisor) and through
// what they write into the block.
//
// The service is removed before and after, also when the test fails: an
// auto-start service left behind starts again with every Wine session.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include "BlockRequests.h"
#include "Handles.h"
#include "ProcessUtil.h"
#include "ReplMemManager.h"
#include "ServiceTestUtil.h"
#include "TextUtil.h"

namespace {

using testutil::kServiceName;
using testutil::QueryService;
using testutil::RemoveServiceAndKeys;
using testutil::ServiceInstalled;
using testutil::ServiceProgram;

using testutil::ChildrenOf;
using testutil::ProcessEntry;
using testutil::Processes;

// Opens a child for waiting and terminating, and checks after the open that
// the id still names that child, so a reused id never leads to a wrong process.
fw::UniqueHandle OpenChild(DWORD pid, DWORD parent, const wchar_t* exe) {
    fw::UniqueHandle h(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h) return h;
    const auto now = ChildrenOf(parent, exe);
    for (DWORD p : now)
        if (p == pid) return h;
    return fw::UniqueHandle();
}

bool Ended(const fw::UniqueHandle& process) { return ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0; }

// How many supervisor start-up lines the daily trace files in dir hold.
int TraceStarts(const std::wstring& dir) {
    int count = 0;
    const std::wstring needle = L"Tandrel ProductVersion";
    WIN32_FIND_DATAW fd;
    fw::UniqueFind find(::FindFirstFileW((dir + L"\\Tandrel_*.trace").c_str(), &fd));
    if (!find) return 0;
    do {
        const std::string bytes = testutil::ReadBytes(dir + L"\\" + fd.cFileName);
        const std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
        for (size_t at = text.find(needle); at != std::wstring::npos; at = text.find(needle, at + 1)) ++count;
    } while (::FindNextFileW(find.get(), &fd));
    return count;
}

double SecondsSince(ULONGLONG startTick) { return static_cast<double>(::GetTickCount64() - startTick) / 1000.0; }

class ServiceChain : public ::testing::Test {
protected:
    void SetUp() override {
        RemoveServiceAndKeys();
        ASSERT_FALSE(ServiceInstalled());
        ws = testutil::MakeTempDir(L"svcchain");
        prgPath = L"C:\\SVCCHAIN" + std::to_wstring(::GetCurrentProcessId());
        // The test holds the block too, so ControllerEnded can still be read
        // after the supervisor and its workers have ended.
        ASSERT_TRUE(block.Attach(SharedMemoryNameOf(prgPath).c_str()));
    }

    void TearDown() override {
        RemoveServiceAndKeys();
        EXPECT_FALSE(ServiceInstalled());
        // Whatever a failed run left behind: ask through the block first,
        // then terminate what is still there.
        block.Read();
        BlockRequests(block).RequestQuit();
        EXPECT_TRUE(testutil::WaitUntil([&] { return LeftOver().empty(); }, 40000)) << "processes still running";
        for (const auto& p : LeftOver()) {
            fw::UniqueHandle h = OpenChild(p.pid, p.parent, p.exe.c_str());
            if (h) ::TerminateProcess(h.get(), 1);
        }
        testutil::RemoveTree(ws);
    }

    // Supervisors started by the service and workers started by any of them.
    std::vector<ProcessEntry> LeftOver() const {
        std::vector<ProcessEntry> left;
        for (const auto& p : Processes()) {
            const wchar_t* exe = FileNamePart(p.exe.c_str());
            if ((_wcsicmp(exe, L"Korvex.exe") == 0 && controllers.count(p.parent)) ||
                (_wcsicmp(exe, L"Tandrel.exe") == 0 && servicePid && p.parent == servicePid))
                left.push_back(p);
        }
        return left;
    }

    // Waits for a supervisor started by the service, other than `not`.
    DWORD WaitForController(DWORD notPid) {
        DWORD found = 0;
        testutil::WaitUntil(
            [&] {
                for (DWORD pid : ChildrenOf(servicePid, L"Tandrel.exe"))
                    if (pid != notPid) found = pid;
                return found != 0;
            },
            90000);
        if (found) controllers.insert(found);
        return found;
    }

    // The relay and orig workers of a supervisor run and write into the block.
    void ExpectWorkersOf(DWORD controller) {
        // Relay and orig at least; push workers only where the session's
        // environment names locations.
        EXPECT_TRUE(testutil::WaitUntil([&] { return ChildrenOf(controller, L"Korvex.exe").size() >= 2; }, 60000))
            << ChildrenOf(controller, L"Korvex.exe").size() << " workers of supervisor " << controller;
        int64_t relaySeen = 0, pushSeen = 0;
        ASSERT_TRUE(testutil::WaitUntil(
            [&] {
                if (!block.Read()) return false;
                const ReplMemData& d = block.Data();
                if (!relaySeen) relaySeen = d.RelayStatus.LastTime;
                if (!pushSeen) pushSeen = d.PushStatus.LastTime;
                // Both status sections move on while the workers run.
                return d.Initialized == 1 && d.TextsValid == 1 && relaySeen && pushSeen &&
                       d.RelayStatus.LastTime > relaySeen && d.PushStatus.LastTime > pushSeen;
            },
            60000))
            << "the workers do not fill the block's status sections";
        const ReplMemData& d = block.Data();
        EXPECT_EQ(ToUpper(prgPath), BoundedText(d.PrgPath, kPrgPathUnits));
        // The request of slot 0 has been replaced by the worker's answer.
        EXPECT_NE(std::wstring(L"#TxREPL601 Close"), BoundedText(d.Texts[TextClose], kTextSlotUnits));
        EXPECT_FALSE(BoundedText(d.Texts[TextClose], kTextSlotUnits).empty());
        EXPECT_EQ(0, d.QuitRequested);
        EXPECT_EQ(0, d.ControllerEnded);
    }

    std::wstring ws, prgPath;
    ReplMemManager block;
    DWORD servicePid = 0;
    std::set<DWORD> controllers;
};

TEST_F(ServiceChain, KeepsTheSupervisorRunningAndEndsItOnStop) {
    const std::wstring bin = testutil::BinDir().substr(0, testutil::BinDir().size() - 1);
    const std::wstring install = L"\"" + ServiceProgram() + L"\" -i PRGPATH=" + prgPath + L" \"WSPATH=" + ws +
                                 L"\" \"" + bin + L"\" -TraceRepl";
    ASSERT_EQ(0u, testutil::Run(install, L"", 60000));
    ASSERT_TRUE(ServiceInstalled());

    const ULONGLONG startTick = ::GetTickCount64();
    {
        fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        fw::UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName.c_str(), SERVICE_START));
        ASSERT_TRUE(service.valid());
        ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << ::GetLastError();
    }
    // StartService returns at START_PENDING here.
    ASSERT_TRUE(testutil::WaitUntil([] { return QueryService().state == SERVICE_RUNNING; }, 30000))
        << QueryService().state;
    servicePid = QueryService().pid;
    ASSERT_NE(0u, servicePid);

    // The keeper starts the supervisor after its pause.
    const DWORD first = WaitForController(0);
    ASSERT_NE(0u, first) << "no supervisor started by the service";
    std::printf("[chain] service start to supervisor running: %.1f s\n", SecondsSince(startTick));
    ExpectWorkersOf(first);
    // Its current directory is WSPATH, and ARGUMENT reached it: the trace file.
    EXPECT_EQ(1, TraceStarts(ws));

    // Killed, it is started again after the keeper's pause.
    const size_t workersBefore = ChildrenOf(first, L"Korvex.exe").size();
    {
        fw::UniqueHandle process = OpenChild(first, servicePid, L"Tandrel.exe");
        ASSERT_TRUE(process.valid());
        ASSERT_TRUE(::TerminateProcess(process.get(), 9));
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(process.get(), 10000));
    }
    const ULONGLONG killTick = ::GetTickCount64();
    const DWORD second = WaitForController(first);
    ASSERT_NE(0u, second) << "the killed supervisor was not started again";
    const ULONGLONG secondTick = ::GetTickCount64();
    std::printf("[chain] supervisor killed to running again: %.1f s\n", SecondsSince(killTick));
    ExpectWorkersOf(second);
    // 30 s after the new supervisor started, the killed one's workers are
    // gone and one set runs: no kind and location twice.
    while (SecondsSince(secondTick) < 30) ::Sleep(500);
    EXPECT_EQ(0u, ChildrenOf(first, L"Korvex.exe").size()) << "workers of the killed supervisor still run";
    EXPECT_EQ(workersBefore, ChildrenOf(second, L"Korvex.exe").size());
    EXPECT_TRUE(testutil::WaitUntil([&] { return TraceStarts(ws) == 2; }, 10000)) << TraceStarts(ws);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), QueryService().state);

    // A stop asks the supervisor to quit and waits for its end.
    fw::UniqueHandle supervisor = OpenChild(second, servicePid, L"Tandrel.exe");
    ASSERT_TRUE(supervisor.valid());
    const ULONGLONG stopTick = ::GetTickCount64();
    {
        fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        fw::UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName.c_str(), SERVICE_STOP));
        ASSERT_TRUE(service.valid());
        SERVICE_STATUS status{};
        ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
    }
    ASSERT_TRUE(testutil::WaitUntil([] { return QueryService().state == SERVICE_STOPPED; }, 90000))
        << QueryService().state;
    std::printf("[chain] stop request to service stopped: %.1f s\n", SecondsSince(stopTick));
    ASSERT_TRUE(block.Read());
    EXPECT_EQ(1, block.Data().ControllerEnded);
    EXPECT_EQ(1, block.Data().QuitRequested);
    ASSERT_TRUE(testutil::WaitUntil([&] { return Ended(supervisor); }, 30000));
    DWORD exitCode = 0xFFFFFFFF;
    ::GetExitCodeProcess(supervisor.get(), &exitCode);
    EXPECT_EQ(0u, exitCode);
    // The workers end on the stop flags.
    EXPECT_TRUE(testutil::WaitUntil([&] { return LeftOver().empty(); }, 40000)) << LeftOver().size() << " left";

    ASSERT_EQ(0u, testutil::Run(L"\"" + ServiceProgram() + L"\" -u", L"", 60000));
    EXPECT_FALSE(ServiceInstalled());
}

}  // namespace
