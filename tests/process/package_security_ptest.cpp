// The installer package's runs that must not steer the service: a repair and
// a maintenance run store nothing and point the service nowhere new, whatever
// properties they are given; a first installation runs the controller from
// its own folder, also when ARGUMENTS names another; a refused upgrade and a
// failing installation leave the installation before them running and
// unchanged. Under Wine's msiexec, as the package tests.
//
// Every test removes both products and the service before and after, also
// when it fails: an auto-start service left behind starts again with every
// Wine session.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include "Handles.h"
#include "MsiHandle.h"
#include "PackagePaths.h"
#include "PackageTestUtil.h"
#include "ProcessUtil.h"
#include "ReplMemManager.h"
#include "ServiceTestUtil.h"
#include "TandrelVersion.h"

namespace {

using namespace pkgtest;
using testutil::QueryService;
using testutil::ServiceInstalled;

bool WaitForState(DWORD state) {
    return testutil::WaitUntil([&] { return QueryService().state == state; }, 60000);
}

class PackageSecurity : public ::testing::Test {
protected:
    void SetUp() override {
        RemoveEverything();
        ASSERT_FALSE(ServiceInstalled());
        work = testutil::MakeTempDir(L"pkgsec");
        productDir = work + L"\\product";
        ws = work + L"\\ws";
        prgPath = L"C:\\PKGSEC" + std::to_wstring(::GetCurrentProcessId());
        // A supervisor that has ended: a stop of the service needs no 20
        // polls then, as no test here needs a running supervisor.
        ASSERT_TRUE(block.Attach(SharedMemoryNameOf(prgPath).c_str()));
        block.Data().ControllerEnded = 1;
        ASSERT_TRUE(block.Write());
    }

    void TearDown() override {
        RemoveEverything();
        EXPECT_FALSE(ServiceInstalled());
        testutil::RemoveTree(work);
    }

    static void RemoveEverything() {
        for (const wchar_t* code : {TANDREL_PRODUCT_CODE, TANDREL_PREVIOUS_PRODUCT_CODE})
            if (ProductInstalled(code)) Msiexec(std::wstring(L"/x ") + code + L" /qn");
        testutil::RemoveServiceAndKeys();
    }

    // The installation as a test looks at it before and after a run.
    struct Snapshot {
        std::map<std::wstring, std::wstring> parameters;
        std::wstring imagePath;
        std::wstring account;
        DWORD state = 0;
        bool operator==(const Snapshot& o) const {
            return parameters == o.parameters && imagePath == o.imagePath && account == o.account && state == o.state;
        }
    };
    static Snapshot Take() {
        Snapshot s;
        s.parameters = StoredParameters();
        const ServiceEntry e = Entry();
        s.imagePath = e.imagePath;
        s.account = e.account;
        s.state = QueryService().state;
        return s;
    }
    static std::string Show(const Snapshot& s) {
        std::string text = "image " + Narrow(s.imagePath) + ", account " + Narrow(s.account) + ", state " +
                           std::to_string(s.state);
        for (const auto& [name, value] : s.parameters) text += ", " + Narrow(name) + "=" + Narrow(value);
        return text;
    }

    // A silent installation of package into productDir, running.
    void InstallRunning(const std::wstring& package, Snapshot& taken) {
        const std::wstring log = work + L"\\install.log";
        ASSERT_EQ(0u, Install(package, log,
                              {{L"INSTALLDIR", productDir}, {L"PRGPATH", prgPath}, {L"WSPATH", ws},
                               {L"ARGUMENTS", L"-TraceRepl"}}))
            << testutil::ReadBytes(log);
        ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
        taken = Take();
    }

    std::wstring work, productDir, ws, prgPath;
    ReplMemManager block;
};

// A repair with REINSTALL and a plain maintenance run of the installed
// version, each given a new controller folder in ARGUMENTS, a new WSPATH and
// PRGPATH: nothing stored changes, the service keeps its program and runs
// again afterwards.
TEST_F(PackageSecurity, RepairAndMaintenanceRunsChangeNothingStored) {
    Snapshot before;
    ASSERT_NO_FATAL_FAILURE(InstallRunning(CurrentPackage(), before));
    ASSERT_EQ(before.parameters.at(L"TandrelPath"), productDir);

    // A folder a user could fill with a program of their own.
    const std::wstring planted = work + L"\\planted";
    ASSERT_TRUE(::CreateDirectoryW(planted.c_str(), nullptr));
    const std::wstring newWs = work + L"\\otherws";
    const std::vector<std::pair<std::wstring, std::wstring>> steering = {
        {L"ARGUMENTS", planted}, {L"WSPATH", newWs}, {L"PRGPATH", L"C:\\OTHERPRG"}};
    const struct {
        const char* name;
        std::vector<std::pair<std::wstring, std::wstring>> extra;
    } cases[] = {
        {"repair: REINSTALL=ALL REINSTALLMODE=omus", {{L"REINSTALL", L"ALL"}, {L"REINSTALLMODE", L"omus"}}},
        {"maintenance run of the installed version", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto properties = steering;
        properties.insert(properties.end(), c.extra.begin(), c.extra.end());
        const std::wstring runLog = work + L"\\maintenance.log";
        EXPECT_EQ(0u, Install(CurrentPackage(), runLog, properties)) << testutil::ReadBytes(runLog);
        EXPECT_TRUE(WaitForState(SERVICE_RUNNING)) << QueryService().state;
        const Snapshot after = Take();
        EXPECT_TRUE(before == after) << "before: " << Show(before) << "\nafter: " << Show(after);
        EXPECT_FALSE(IsDirectory(newWs)) << "the run created the WSPATH it was given";
        EXPECT_TRUE(ProductInstalled(TANDREL_PRODUCT_CODE));
    }
}

// ARGUMENTS that names an existing folder: the package stores its own folder
// as the controller's and hands the token to Tandrel as an argument.
TEST_F(PackageSecurity, FirstInstallationWithAFolderInArgumentsStoresItsOwnFolder) {
    const std::wstring planted = work + L"\\planted";
    ASSERT_TRUE(::CreateDirectoryW(planted.c_str(), nullptr));
    const std::wstring log = work + L"\\install.log";
    ASSERT_EQ(0u, Install(CurrentPackage(), log,
                          {{L"INSTALLDIR", productDir}, {L"PRGPATH", prgPath}, {L"WSPATH", ws},
                           {L"ARGUMENTS", planted + L" -TraceRepl"}}))
        << testutil::ReadBytes(log);
    EXPECT_EQ(ReadString(kParamsKey, L"TandrelPath"), productDir);
    EXPECT_EQ(ReadString(kParamsKey, L"ARGUMENT"), L"\"" + planted + L"\" \"-TraceRepl\" ");
    EXPECT_EQ(Entry().imagePath, L"\"" + productDir + L"\\Tandrelsvc.exe\"");
    EXPECT_TRUE(Holds(testutil::ReadBytes(log), L"names a folder")) << testutil::ReadBytes(log);
}

// An upgrade whose input "-i" refuses (a WSPATH in which a worker's folder
// would not fit) fails before it changes anything: the older version stays
// installed, stored and running, not even stopped.
TEST_F(PackageSecurity, ARefusedUpgradeLeavesThePreviousInstallationRunning) {
    Snapshot before;
    ASSERT_NO_FATAL_FAILURE(InstallRunning(PreviousPackage(), before));
    const DWORD pid = QueryService().pid;

    std::wstring longWs = work + L"\\";
    while (longWs.size() < 240) longWs += L"w";
    const std::wstring upgradeLog = work + L"\\upgrade.log";
    EXPECT_EQ(kInstallFailure, Install(CurrentPackage(), upgradeLog, {{L"WSPATH", longWs}}));
    const std::string logBytes = testutil::ReadBytes(upgradeLog);
    EXPECT_TRUE(Holds(logBytes, L"is too long: a worker's working folder")) << logBytes;

    EXPECT_TRUE(ProductInstalled(TANDREL_PREVIOUS_PRODUCT_CODE));
    EXPECT_FALSE(ProductInstalled(TANDREL_PRODUCT_CODE));
    for (const wchar_t* program : kPrograms)
        EXPECT_EQ(InstalledVersion(productDir + L"\\" + program), TANDREL_PREVIOUS_VERSION_TEXT) << Narrow(program);
    const Snapshot after = Take();
    EXPECT_TRUE(before == after) << "before: " << Show(before) << "\nafter: " << Show(after);
    EXPECT_EQ(pid, QueryService().pid);
    EXPECT_FALSE(IsDirectory(longWs));
}

// A copy of the package with one more deferred action, after the service's
// installation, that fails: the installation is rolled back, and the service
// that "-i" had installed by hand is again what it was, running.
TEST_F(PackageSecurity, AFailingInstallationPutsTheServiceBackRunning) {
    const std::wstring byHand = testutil::ServiceProgram();
    ASSERT_EQ(0u, testutil::Run(L"\"" + byHand + L"\" -i PRGPATH=" + prgPath + L" \"WSPATH=" + ws + L"\" -TraceRepl",
                                L"", 60000));
    {
        fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        fw::UniqueServiceHandle service(
            ::OpenServiceW(manager.get(), testutil::kServiceName.c_str(), SERVICE_START));
        ASSERT_TRUE(service && ::StartServiceW(service.get(), 0, nullptr));
    }
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    const Snapshot before = Take();

    const std::wstring failing = work + L"\\failing.msi";
    ASSERT_TRUE(::CopyFileW(CurrentPackage().c_str(), failing.c_str(), FALSE));
    {
        UniqueMsiHandle database;
        ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
                  ::MsiOpenDatabaseW(failing.c_str(), MSIDBOPEN_TRANSACT, database.put()));
        // 34: a program run in a folder; 0x400 deferred, 0x800 as the system.
        for (const wchar_t* sql :
             {L"INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('TestFails', 3106, "
              L"'INSTALLDIR', 'cmd.exe /c exit 3')",
              L"INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('TestFails', 4020)"}) {
            UniqueMsiHandle view;
            ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), ::MsiDatabaseOpenViewW(database.get(), sql, view.put()));
            ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), ::MsiViewExecute(view.get(), 0));
        }
        ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), ::MsiDatabaseCommit(database.get()));
    }

    const std::wstring log = work + L"\\failing.log";
    // (Wine's msiexec answers 1627, the failed action's code; Windows 1603.)
    EXPECT_NE(0u, Install(failing, log,
                          {{L"INSTALLDIR", productDir}, {L"PRGPATH", L"C:\\OTHERPRG"},
                           {L"WSPATH", work + L"\\otherws"}, {L"ARGUMENTS", L"-x"}}))
        << testutil::ReadBytes(log);
    EXPECT_FALSE(ProductInstalled(TANDREL_PRODUCT_CODE));
    EXPECT_TRUE(WaitForState(SERVICE_RUNNING)) << QueryService().state;
    const Snapshot after = Take();
    EXPECT_TRUE(before == after) << "before: " << Show(before) << "\nafter: " << Show(after) << "\n"
                                 << testutil::ReadBytes(log);
    EXPECT_FALSE(IsDirectory(work + L"\\otherws")) << "the working folder made by the failed installation stays";
}

// The transitions and bits that Wine's installer reads differently from
// Windows: the conditions of the actions that store, and the rollback bit.
TEST(PackageSecurityTables, StoreOnlyAtAFirstInstallationOrUpgradeAndPairRollbacks) {
    UniqueMsiHandle database;
    ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
              ::MsiOpenDatabaseW(CurrentPackage().c_str(), MSIDBOPEN_READONLY, database.put()));
    const auto rows = [&](const std::wstring& sql) {
        std::vector<std::pair<std::wstring, int>> out;
        UniqueMsiHandle view;
        if (::MsiDatabaseOpenViewW(database.get(), sql.c_str(), view.put()) != ERROR_SUCCESS ||
            ::MsiViewExecute(view.get(), 0) != ERROR_SUCCESS)
            return out;
        UniqueMsiHandle record;
        while (::MsiViewFetch(view.get(), record.put()) == ERROR_SUCCESS) {
            wchar_t text[1024];
            DWORD size = 1024;
            if (::MsiRecordGetStringW(record.get(), 1, text, &size) != ERROR_SUCCESS) size = 0;
            out.emplace_back(std::wstring(text, size), ::MsiRecordGetInteger(record.get(), 2));
        }
        return out;
    };
    const auto step = [&](const wchar_t* action) {
        const auto found = rows(std::wstring(L"SELECT `Condition`, `Sequence` FROM `InstallExecuteSequence` WHERE "
                                             L"`Action` = '") + action + L"'");
        return found.size() == 1 ? found.front() : std::make_pair(std::wstring(L"<missing>"), -1);
    };
    const auto type = [&](const wchar_t* action) {
        const auto found =
            rows(std::wstring(L"SELECT `Action`, `Type` FROM `CustomAction` WHERE `Action` = '") + action + L"'");
        return found.size() == 1 ? found.front().second : -1;
    };
    const std::wstring setup = L"NOT Installed AND NOT (REMOVE~=\"ALL\")";
    for (const wchar_t* action : {L"TandrelPrepare", L"TandrelInstallRollback", L"TandrelInstallService"})
        EXPECT_EQ(step(action).first, setup) << Narrow(action);
    EXPECT_EQ(step(L"TandrelStartService").first, L"Installed AND NOT (REMOVE~=\"ALL\")");
    EXPECT_EQ(type(L"TandrelStartService"), 1 | 0x400 | 0x800);
    EXPECT_EQ(type(L"TandrelNoteState"), 1);
    // Each rollback action comes right before the action it undoes, so that
    // it is in the script whenever that action is.
    const struct {
        const wchar_t* rollback;
        const wchar_t* action;
    } pairs[] = {{L"TandrelStopRollback", L"TandrelStopService"},
                 {L"TandrelRemoveRollback", L"TandrelRemoveService"},
                 {L"TandrelInstallRollback", L"TandrelInstallService"}};
    for (const auto& p : pairs) {
        SCOPED_TRACE(Narrow(p.rollback));
        EXPECT_EQ(type(p.rollback), 1 | 0x40 | 0x100 | 0x400 | 0x800);
        EXPECT_EQ(step(p.rollback).first, step(p.action).first);
        EXPECT_EQ(step(p.rollback).second + 1, step(p.action).second);
    }
}

}  // namespace
