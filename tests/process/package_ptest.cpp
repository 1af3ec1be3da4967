// The installer package Tandrel-<version>.msi under Wine's msiexec: a silent
// installation stores what "Tandrelsvc.exe -i" stores for the same inputs and
// the service runs the chain from the installed folder; a bad input fails
// the installation with the message of "-i" in the verbose log; an upgrade
// from the package of the previous version keeps the parameters; a removal
// leaves no service, no key and no program file, but the working folder with
// its logs; the password shows in no log, registry value or file.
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
#include <msidefs.h>
#include <msiquery.h>
#include <shlobj.h>

#include "BlockRequests.h"
#include "Handles.h"
#include "MsiHandle.h"
#include "PackagePaths.h"
#include "PackageTestUtil.h"
#include "ProcessUtil.h"
#include "ReplMemManager.h"
#include "ServiceTestUtil.h"
#include "TandrelVersion.h"
#include "TextUtil.h"

namespace {

using testutil::ChildrenOf;
using testutil::kParamsKey;
using testutil::kServiceKey;
using testutil::kServiceName;
using testutil::kSourceKey;
using testutil::QueryService;
using testutil::ReadString;
using testutil::ServiceInstalled;

using namespace pkgtest;

// The folder the package remembers, in the registry view of a 32-bit package.
std::wstring RememberedFolder() {
    fw::UniqueKey key;
    wchar_t value[MAX_PATH * 2] = {};
    DWORD size = sizeof value - sizeof(wchar_t);
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora\\Tandrel", 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY,
                        key.put()) != ERROR_SUCCESS ||
        ::RegQueryValueExW(key.get(), L"InstallDir", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) !=
            ERROR_SUCCESS)
        return L"<missing>";
    return value;
}

// The 32-bit program files folder, where a per-machine 32-bit package goes.
std::wstring ProgramFilesX86() {
    wchar_t* path = nullptr;
    std::wstring folder;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramFilesX86, 0, nullptr, &path))) folder = path;
    ::CoTaskMemFree(path);
    return folder;
}

std::wstring DefaultInstallDir() { return ProgramFilesX86() + L"\\Velmora\\Tandrel"; }

// Files below dir written since `since` that hold text.
void FilesHolding(const std::wstring& dir, const FILETIME& since, const std::wstring& text,
                  std::vector<std::wstring>& found) {
    testutil::ForEachFile(dir, [&](const std::wstring& path, const WIN32_FIND_DATAW& fd) {
        if (::CompareFileTime(&fd.ftLastWriteTime, &since) >= 0 && Holds(testutil::ReadBytes(path), text))
            found.push_back(path);
    });
}

// Where an installation writes: the system folder (with the installer's
// cache), the program files folders, the machine's and the user's
// application data, the temporary folder. (The user's other profile folders
// lead into the Unix home under Wine.)
std::vector<std::wstring> InstallationFolders() {
    std::vector<std::wstring> folders;
    wchar_t path[MAX_PATH];
    if (::GetWindowsDirectoryW(path, MAX_PATH)) folders.emplace_back(path);
    if (::GetTempPathW(MAX_PATH, path)) folders.emplace_back(path, wcslen(path) - 1);
    for (const KNOWNFOLDERID& id : {FOLDERID_ProgramData, FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86,
                                     FOLDERID_RoamingAppData, FOLDERID_LocalAppData}) {
        wchar_t* known = nullptr;
        if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &known))) folders.emplace_back(known);
        ::CoTaskMemFree(known);
    }
    return folders;
}

class Package : public ::testing::Test {
protected:
    void SetUp() override {
        RemoveEverything();
        ASSERT_FALSE(ServiceInstalled());
        work = testutil::MakeTempDir(L"pkg");
        prgPath = L"C:\\PKGTEST" + std::to_wstring(::GetCurrentProcessId());
    }

    void TearDown() override {
        RemoveEverything();
        EXPECT_FALSE(ServiceInstalled());
        // A supervisor or workers that a failed test left behind.
        if (block.Read()) BlockRequests(block).RequestQuit();
        for (DWORD controller : controllers) {
            testutil::WaitUntil([&] { return ChildrenOf(controller, L"Korvex.exe").empty(); }, 30000);
            for (DWORD pid : ChildrenOf(controller, L"Korvex.exe")) {
                fw::UniqueHandle worker(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
                if (worker) ::TerminateProcess(worker.get(), 1);
            }
        }
        testutil::RemoveTree(work);
        testutil::RemoveTree(ProgramFilesX86() + L"\\Velmora");
    }

    void RemoveEverything() {
        for (const wchar_t* code : {TANDREL_PRODUCT_CODE, TANDREL_PREVIOUS_PRODUCT_CODE})
            if (ProductInstalled(code)) Msiexec(std::wstring(L"/x ") + code + L" /qn");
        testutil::RemoveServiceAndKeys();
    }

    // The block of a supervisor that has ended: a stop of the service needs
    // no 20 polls then, when the test runs no supervisor.
    void SupervisorEndedBefore() {
        ASSERT_TRUE(block.Attach(SharedMemoryNameOf(prgPath).c_str()));
        block.Data().ControllerEnded = 1;
        ASSERT_TRUE(block.Write());
    }

    // After a removal: no service, none of its keys, no program file.
    void ExpectRemoved(const std::wstring& installDir) {
        EXPECT_FALSE(ServiceInstalled());
        EXPECT_FALSE(KeyExists(kServiceKey));
        EXPECT_FALSE(KeyExists(kParamsKey));
        EXPECT_FALSE(KeyExists(kSourceKey));
        EXPECT_EQ(RememberedFolder(), L"<missing>");
        for (const wchar_t* program : kPrograms) EXPECT_FALSE(Exists(installDir + L"\\" + program)) << Narrow(program);
        EXPECT_FALSE(ProductInstalled(TANDREL_PRODUCT_CODE));
        EXPECT_FALSE(ProductInstalled(TANDREL_PREVIOUS_PRODUCT_CODE));
    }

    std::wstring work;
    std::wstring prgPath;
    ReplMemManager block;
    std::vector<DWORD> controllers;
};

// The password goes to a service account here; Wine stores the account and
// runs the service as the Unix user all the same.
TEST_F(Package, InstallsWhatDashIInstallsRunsTheChainAndIsRemovedCleanly) {
    const FILETIME testStart = [] {
        FILETIME now;
        ::GetSystemTimeAsFileTime(&now);
        return now;
    }();
    const std::wstring secret = L"Pq7vSecretWord" + std::to_wstring(::GetCurrentProcessId());
    // The worker program's folder, where the programs belong.
    const std::wstring productDir = work + L"\\product";
    const std::wstring ws = work + L"\\ws\\sub";  // two missing levels
    ASSERT_TRUE(::CreateDirectoryW(productDir.c_str(), nullptr));
    ASSERT_TRUE(::CopyFileW((testutil::BinDir() + L"Korvex.exe").c_str(), (productDir + L"\\Korvex.exe").c_str(), FALSE));

    // What "-i" stores for the same inputs, with the same controller folder.
    const std::wstring prgLower = L"c:\\pkgtest" + std::to_wstring(::GetCurrentProcessId());
    const testutil::Captured dashI = testutil::RunCaptured(
        L"\"" + testutil::ServiceProgram() + L"\" -i prgpath=" + prgLower + L" \"WSPATH=" + ws + L"\" \"" + productDir +
            L"\" -TraceRepl -x LOGON_USER=svcacct LOGON_PWD=" + secret,
        L"", 60000);
    ASSERT_EQ(0u, dashI.code) << dashI.out << dashI.err;
    const std::map<std::wstring, std::wstring> expectedParameters = StoredParameters();
    const ServiceEntry expectedEntry = Entry();
    EXPECT_EQ(expectedParameters.at(L"TandrelPath"), productDir);
    testutil::RemoveServiceAndKeys();

    const std::wstring log = work + L"\\install.log";
    ASSERT_EQ(0u, Install(CurrentPackage(), log,
                          {{L"INSTALLDIR", productDir},
                           {L"PRGPATH", prgLower},
                           {L"WSPATH", ws},
                           {L"ARGUMENTS", L"-TraceRepl -x"},
                           {L"LOGON_USER", L"svcacct"},
                           {L"LOGON_PWD", secret}}))
        << testutil::ReadBytes(log);
    EXPECT_TRUE(ProductInstalled(TANDREL_PRODUCT_CODE));
    EXPECT_EQ(RememberedFolder(), productDir + L"\\");
    EXPECT_EQ(expectedParameters, StoredParameters());
    const ServiceEntry entry = Entry();
    EXPECT_TRUE(expectedEntry == entry) << Narrow(entry.account) << " " << entry.start;
    EXPECT_EQ(L"\"" + productDir + L"\\Tandrelsvc.exe\"", entry.imagePath);
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_TRUE(testutil::ReadValue(kSourceKey, L"EventMessageFile", type, data));
    EXPECT_EQ(productDir + L"\\Tandrelsvc.exe", std::wstring(reinterpret_cast<const wchar_t*>(data.data())));
    for (const wchar_t* program : kPrograms)
        EXPECT_EQ(InstalledVersion(productDir + L"\\" + program), TEXT(TANDREL_VERSION_TEXT)) << Narrow(program);

    // The password: in no log, no registry value, no file written since the
    // test began. The log is the one that says the service was installed.
    const std::string logBytes = testutil::ReadBytes(log);
    EXPECT_TRUE(Holds(logBytes, kServiceName + L" installed with params")) << logBytes;
    EXPECT_FALSE(Holds(logBytes, secret));
    const std::wstring exported = work + L"\\registry.reg";
    ASSERT_EQ(0u, testutil::Run(L"regedit.exe /e \"" + exported + L"\"", L"", 120000));
    const std::string registry = testutil::ReadBytes(exported);
    EXPECT_TRUE(Holds(registry, L"svcacct"));  // the export holds the service entry
    EXPECT_FALSE(Holds(registry, secret));
    std::vector<std::wstring> files, logs;
    for (const std::wstring& folder : InstallationFolders()) {
        FilesHolding(folder, testStart, secret, files);
        FilesHolding(folder, testStart, L"installed with params", logs);
    }
    EXPECT_FALSE(logs.empty()) << "the search does not reach the installer's log";
    for (const std::wstring& file : files) ADD_FAILURE() << "the password is in " << Narrow(file);

    // The installation started the service; after its pause it starts the
    // supervisor from the installed folder, which starts the workers.
    ASSERT_TRUE(testutil::WaitUntil([] { return QueryService().state == SERVICE_RUNNING; }, 30000));
    const DWORD servicePid = QueryService().pid;
    ASSERT_TRUE(block.Attach(SharedMemoryNameOf(prgPath).c_str()));
    DWORD controller = 0;
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
            const auto found = ChildrenOf(servicePid, L"Tandrel.exe");
            controller = found.empty() ? 0 : found.front();
            return controller != 0;
        },
        90000))
        << "no supervisor started by the installed service";
    controllers.push_back(controller);
    EXPECT_TRUE(testutil::WaitUntil([&] { return ChildrenOf(controller, L"Korvex.exe").size() >= 2; }, 60000));
    int64_t relaySeen = 0;
    EXPECT_TRUE(testutil::WaitUntil(
        [&] {
            if (!block.Read() || block.Data().TextsValid != 1) return false;
            if (!relaySeen) relaySeen = block.Data().RelayStatus.LastTime;
            return relaySeen != 0 && block.Data().RelayStatus.LastTime > relaySeen;
        },
        60000))
        << "the workers do not fill the block";

    // The removal stops the service, which ends the supervisor and its workers.
    const std::wstring removeLog = work + L"\\remove.log";
    ASSERT_EQ(0u, Remove(CurrentPackage(), removeLog)) << testutil::ReadBytes(removeLog);
    ExpectRemoved(productDir);
    ASSERT_TRUE(block.Read());
    EXPECT_EQ(1, block.Data().ControllerEnded);
    EXPECT_TRUE(testutil::WaitUntil([&] { return ChildrenOf(controller, L"Korvex.exe").empty(); }, 40000));
    // What is not ours stays: the worker program, the working folder, its logs.
    EXPECT_TRUE(Exists(productDir + L"\\Korvex.exe"));
    WIN32_FIND_DATAW fd;
    fw::UniqueFind trace(::FindFirstFileW((ws + L"\\Tandrel_*.trace").c_str(), &fd));
    EXPECT_TRUE(trace.valid()) << "the supervisor's trace log is gone from the working folder";
}

TEST_F(Package, BadInputFailsTheInstallationWithTheMessageOfDashI) {
    const std::wstring file = work + L"\\afile";
    ASSERT_TRUE(::CloseHandle(
        ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)));
    // Brackets and braces reach the log as they are, not as installer references.
    const std::wstring badWs = ToUpper(file + L"\\[ProductName]{x}");
    const struct {
        const char* name;
        std::vector<std::pair<std::wstring, std::wstring>> properties;
        std::wstring message;
    } cases[] = {
        {"PRGPATH missing",
         {{L"WSPATH", work}},
         L"Error: Argument \"PRGPATH=...\" missing!\n\tKORVEX Replicator Service not installed."},
        {"WSPATH missing",
         {{L"PRGPATH", prgPath}},
         L"Error: Argument \"WSPATH=...\" missing!\n\tKORVEX Replicator Service not installed."},
        {"WSPATH that cannot be created",
         {{L"PRGPATH", prgPath}, {L"WSPATH", file + L"\\[ProductName]{x}"}},
         L"Error: Argument \"WSPATH=" + badWs + L"\" !\n\tCould not create Directory \"" + badWs +
             L"\".\n\tKORVEX Replicator Service not installed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring log = work + L"\\bad.log";
        EXPECT_EQ(kInstallFailure, Install(CurrentPackage(), log, c.properties));
        const std::string logBytes = testutil::ReadBytes(log);
        EXPECT_TRUE(Holds(logBytes, c.message)) << logBytes;
        EXPECT_TRUE(Holds(logBytes, kServiceName + L" failed to install. Error -1"));
        // Nothing stays of the failed installation.
        EXPECT_FALSE(ServiceInstalled());
        EXPECT_FALSE(KeyExists(kParamsKey));
        EXPECT_FALSE(ProductInstalled(TANDREL_PRODUCT_CODE));
        for (const wchar_t* program : kPrograms) EXPECT_FALSE(Exists(DefaultInstallDir() + L"\\" + program));
    }
}

// An installation over an installed service (an upgrade from the previous
// version, or a service installed by hand with "-i") replaces the programs,
// points the service at them and keeps what the service has stored; the
// service runs afterwards if it ran before. Properties given then replace
// their stored values, as "-i" takes the stored values as its starting point.
// (Under Wine the older package's removal deletes the service, so an upgrade
// goes through the put-back parameters, and only the entry made by hand
// keeps its entry: both ways are here.)
TEST_F(Package, OverAnInstalledServiceKeepsItsParametersAndState) {
    SupervisorEndedBefore();
    const std::wstring ws = work + L"\\ws";
    const struct {
        const char* name;
        bool byHand;  // else the package of the previous version
        bool runningBefore;
        std::vector<std::pair<std::wstring, std::wstring>> properties;
        std::wstring argumentAfter;
    } cases[] = {
        // (read back trimmed, as the service reads it, and so saved again)
        {"upgrade, running, nothing given", false, true, {}, L"\"-TraceRepl\""},
        {"upgrade, stopped, new extra arguments", false, false, {{L"ARGUMENTS", L"-TraceRepl=2"}},
         L"\"-TraceRepl=2\" "},
        {"service installed by hand, running", true, true, {}, L"\"-TraceRepl\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring log = work + L"\\upgrade.log";
        if (c.byHand) {
            ASSERT_EQ(0u, testutil::Run(L"\"" + testutil::ServiceProgram() + L"\" -i PRGPATH=" + prgPath + L" \"WSPATH=" +
                                            ws + L"\" -TraceRepl",
                                        L"", 60000));
            fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
            fw::UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName.c_str(), SERVICE_START));
            ASSERT_TRUE(service && ::StartServiceW(service.get(), 0, nullptr));
        } else {
            // The previous version, into the 32-bit program files folder.
            ASSERT_EQ(0u, Install(PreviousPackage(), log,
                                  {{L"PRGPATH", prgPath}, {L"WSPATH", ws}, {L"ARGUMENTS", L"-TraceRepl"}}))
                << testutil::ReadBytes(log);
            EXPECT_EQ(InstalledVersion(DefaultInstallDir() + L"\\Tandrelsvc.exe"), TANDREL_PREVIOUS_VERSION_TEXT);
            EXPECT_EQ(ReadString(kParamsKey, L"TandrelPath"), DefaultInstallDir());
        }
        ASSERT_TRUE(testutil::WaitUntil([] { return QueryService().state == SERVICE_RUNNING; }, 30000));
        if (!c.runningBefore) {
            fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
            fw::UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName.c_str(), SERVICE_STOP));
            SERVICE_STATUS status{};
            ASSERT_TRUE(service && ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
            ASSERT_TRUE(testutil::WaitUntil([] { return QueryService().state == SERVICE_STOPPED; }, 60000));
        }
        std::map<std::wstring, std::wstring> expected = StoredParameters();
        expected[L"ARGUMENT"] = c.argumentAfter;
        expected[L"TandrelPath"] = DefaultInstallDir();

        ASSERT_EQ(0u, Install(CurrentPackage(), log, c.properties)) << testutil::ReadBytes(log);
        EXPECT_TRUE(ProductInstalled(TANDREL_PRODUCT_CODE));
        EXPECT_FALSE(ProductInstalled(TANDREL_PREVIOUS_PRODUCT_CODE));
        for (const wchar_t* program : kPrograms)
            EXPECT_EQ(InstalledVersion(DefaultInstallDir() + L"\\" + program), TEXT(TANDREL_VERSION_TEXT))
                << Narrow(program);
        EXPECT_EQ(expected, StoredParameters());
        EXPECT_EQ(Entry().imagePath, L"\"" + DefaultInstallDir() + L"\\Tandrelsvc.exe\"");
        const DWORD expectedState = c.runningBefore ? SERVICE_RUNNING : SERVICE_STOPPED;
        EXPECT_TRUE(testutil::WaitUntil([&] { return QueryService().state == expectedState; }, 30000))
            << QueryService().state;

        // The older package does not go over the newer one. (Wine does not
        // log the launch condition's message; PackageTables checks it is there.)
        EXPECT_EQ(kInstallFailure, Install(PreviousPackage(), log, {}));
        EXPECT_TRUE(ProductInstalled(TANDREL_PRODUCT_CODE));
        EXPECT_FALSE(ProductInstalled(TANDREL_PREVIOUS_PRODUCT_CODE));

        ASSERT_EQ(0u, Remove(CurrentPackage(), log)) << testutil::ReadBytes(log);
        ExpectRemoved(DefaultInstallDir());
        EXPECT_TRUE(IsDirectory(ws));
    }
}

// What Wine's installer does not act on is still in the package for Windows:
// the hidden properties, the hidden action data, the upgrade's keeping of the
// service, the secure properties; and the package's version is the programs'.
TEST(PackageTables, CarryWhatWindowsActsOn) {
    UniqueMsiHandle database;
    ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
              ::MsiOpenDatabaseW(CurrentPackage().c_str(), MSIDBOPEN_READONLY, database.put()));
    const auto query = [&](const std::wstring& sql) {
        std::vector<std::wstring> rows;
        UniqueMsiHandle view;
        if (::MsiDatabaseOpenViewW(database.get(), sql.c_str(), view.put()) != ERROR_SUCCESS ||
            ::MsiViewExecute(view.get(), 0) != ERROR_SUCCESS)
            return rows;
        UniqueMsiHandle record;
        while (::MsiViewFetch(view.get(), record.put()) == ERROR_SUCCESS) {
            wchar_t text[1024];
            DWORD size = 1024;
            if (::MsiRecordGetStringW(record.get(), 1, text, &size) == ERROR_SUCCESS) rows.emplace_back(text, size);
        }
        return rows;
    };
    const auto property = [&](const wchar_t* name) {
        const auto rows = query(std::wstring(L"SELECT `Value` FROM `Property` WHERE `Property` = '") + name + L"'");
        return rows.empty() ? std::wstring(L"<missing>") : rows.front();
    };
    const auto actionType = [&](const wchar_t* action) {
        const auto rows = query(std::wstring(L"SELECT `Type` FROM `CustomAction` WHERE `Action` = '") + action + L"'");
        return rows.empty() ? -1 : std::stoi(rows.front());
    };

    std::wstring version = TEXT(TANDREL_VERSION_TEXT);
    version.resize(version.rfind(L'.'));  // the installer compares three fields
    EXPECT_EQ(property(L"ProductVersion"), version);
    EXPECT_EQ(property(L"ALLUSERS"), L"1");
    EXPECT_EQ(property(L"MsiHiddenProperties"), L"LOGON_PWD;TandrelInstallService");
    // Only the upgrade's detection results: no property that a user gives.
    EXPECT_EQ(property(L"SecureCustomProperties"), L"TANDREL_OLDER;TANDREL_NEWER");
    for (const std::wstring& fileVersion : query(L"SELECT `Version` FROM `File`"))
        EXPECT_EQ(fileVersion, TEXT(TANDREL_VERSION_TEXT));
    EXPECT_EQ(query(L"SELECT `File` FROM `File`").size(), std::size(kPrograms));

    // DLL, in the script, without impersonation; the one with the password's
    // data also hides it (0x2000).
    const int inScript = 0x400 | 0x800;
    EXPECT_EQ(actionType(L"TandrelInstallService"), 1 | inScript | 0x2000);
    EXPECT_EQ(actionType(L"TandrelStopService"), 1 | inScript);
    EXPECT_EQ(actionType(L"TandrelRemoveService"), 1 | inScript);
    EXPECT_EQ(actionType(L"TandrelPrepare"), 1);
    const auto condition =
        query(L"SELECT `Condition` FROM `InstallExecuteSequence` WHERE `Action` = 'TandrelRemoveService'");
    ASSERT_EQ(condition.size(), 1u);
    EXPECT_NE(condition.front().find(L"NOT UPGRADINGPRODUCTCODE"), std::wstring::npos);
    EXPECT_EQ(query(L"SELECT `Description` FROM `LaunchCondition` WHERE `Condition` = 'NOT TANDREL_NEWER'"),
              std::vector<std::wstring>{L"A newer version of Tandrel is installed already."});

    UniqueMsiHandle summary;
    ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), ::MsiGetSummaryInformationW(database.get(), nullptr, 0, summary.put()));
    UINT dataType = 0;
    INT number = 0;
    FILETIME time{};
    wchar_t platform[64];
    DWORD size = 64;
    ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS),
              ::MsiSummaryInfoGetPropertyW(summary.get(), PID_TEMPLATE, &dataType, &number, &time, platform, &size));
    EXPECT_EQ(std::wstring(platform, size), L"Intel;1033");  // a 32-bit package
}

}  // namespace
