// Tandrelsvc.exe under the service control manager of the Wine prefix:
// the command line, the stored parameters and a start and stop. Every test
// removes the service (and its keys) before and after, also when it fails:
// an auto-start service left behind starts again with every Wine session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Handles.h"
#include "ProcessUtil.h"
#include "ReplMemManager.h"
#include "ServiceTestUtil.h"
#include "TextUtil.h"

namespace {

using testutil::kParamsKey;
using testutil::kServiceKey;
using testutil::kServiceName;
using testutil::kSourceKey;
using testutil::AllValuesOf;
using testutil::ReadString;
using testutil::ReadValue;
using testutil::RemoveServiceAndKeys;
using testutil::ServiceInstalled;
using testutil::ServiceProgram;

// Console text as the program's C library writes it: ANSI, "\n" as CR LF.
std::string Console(const std::wstring& text) {
    std::string s;
    for (wchar_t c : text) {
        if (c == L'\n') s += '\r';
        s += static_cast<char>(c);
    }
    return s;
}

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Runs Tandrelsvc.exe with args, its standard output and error captured.
testutil::Captured RunProgram(const std::wstring& args, DWORD timeoutMs = 60000) {
    return testutil::RunCaptured(L"\"" + ServiceProgram() + L"\"" + (args.empty() ? L"" : L" " + args), L"", timeoutMs);
}

DWORD ServiceState(DWORD* exitCode = nullptr) {
    const testutil::ServiceInfo info = testutil::QueryService();
    if (exitCode) *exitCode = info.exitCode;
    return info.state;
}

bool Control(DWORD code, DWORD* stateAfter = nullptr) {
    fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    fw::UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName.c_str(), SERVICE_ALL_ACCESS));
    SERVICE_STATUS status{};
    const bool ok = service && ::ControlService(service.get(), code, &status);
    if (stateAfter) *stateAfter = status.dwCurrentState;
    return ok;
}

class ServiceScm : public ::testing::Test {
protected:
    void SetUp() override {
        RemoveServiceAndKeys();
        ASSERT_FALSE(ServiceInstalled());
        work = testutil::MakeTempDir(L"svcscm");
        prgPath = L"C:\\SVCPTEST" + std::to_wstring(::GetCurrentProcessId());
    }
    void TearDown() override {
        RemoveServiceAndKeys();
        EXPECT_FALSE(ServiceInstalled());
        testutil::RemoveTree(work);
    }
    // A directory argument without its trailing separator.
    static std::wstring Dir(const std::wstring& d) { return d.back() == L'\\' ? d.substr(0, d.size() - 1) : d; }

    std::wstring work;
    std::wstring prgPath;
};

TEST_F(ServiceScm, InstallDescribeReinstallAndRemove) {
    testutil::Captured r = RunProgram(L"-v");
    EXPECT_EQ(0u, r.code);
    EXPECT_EQ(Console(kServiceName + L" Version 5.50\nThe service is not installed\n"), r.out);

    r = RunProgram(L"-u");
    EXPECT_EQ(0u, r.code);
    EXPECT_EQ(Console(kServiceName + L" is not installed\n"), r.out);

    const std::wstring ws = work + L"\\ws\\sub";  // two missing levels
    const std::wstring bin = Dir(testutil::BinDir());
    r = RunProgram(L"-I prgpath=" + prgPath + L" \"WSPATH=" + ws + L"\" \"" + bin + L"\" -TraceRepl");
    ASSERT_EQ(0u, r.code) << r.out << r.err;
    EXPECT_EQ(Console(kServiceName + L" installed with params \"prgpath=" + prgPath + L"\" \"WSPATH=" + ws + L"\" \"" + bin +
                      L"\" \"-TraceRepl\" \n"),
              r.out);
    EXPECT_EQ("", r.err);
    const DWORD attributes = ::GetFileAttributesW(ws.c_str());
    EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));

    // The four parameters, REG_SZ with their terminators.
    EXPECT_EQ(ToUpper(prgPath), ReadString(kParamsKey, L"PRGPATH"));
    EXPECT_EQ(ToUpper(ws), ReadString(kParamsKey, L"WSPATH"));
    EXPECT_EQ(L"\"-TraceRepl\" ", ReadString(kParamsKey, L"ARGUMENT"));
    EXPECT_EQ(bin, ReadString(kParamsKey, L"TandrelPath"));

    // The service entry and the event source.
    {
        std::vector<BYTE> buffer;
        const QUERY_SERVICE_CONFIGW* config = testutil::QueryServiceConfiguration(buffer);
        ASSERT_NE(config, nullptr);
        EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), config->dwServiceType);
        EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), config->dwStartType);
        EXPECT_EQ(static_cast<DWORD>(SERVICE_ERROR_NORMAL), config->dwErrorControl);
        EXPECT_EQ(L"\"" + ServiceProgram() + L"\"", std::wstring(config->lpBinaryPathName));
        EXPECT_EQ(kServiceName, std::wstring(config->lpDisplayName));
    }
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_TRUE(ReadValue(kSourceKey, L"EventMessageFile", type, data));
    EXPECT_EQ(static_cast<DWORD>(REG_EXPAND_SZ), type);
    EXPECT_EQ(ServiceProgram(), std::wstring(reinterpret_cast<const wchar_t*>(data.data())));
    ASSERT_TRUE(ReadValue(kSourceKey, L"TypesSupported", type, data));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    EXPECT_EQ(7u, *reinterpret_cast<const DWORD*>(data.data()));

    // Tandrelctl status on it: Wine 8 takes the restart on failure but does
    // not answer the question (ERROR_INVALID_LEVEL), which is unknown, not
    // missing; the new working folder is no ordinary user's.
    {
        const testutil::Captured s =
            testutil::RunCaptured(L"\"" + testutil::BinDir() + L"Tandrelctl.exe\" status --json", L"", 60000);
        EXPECT_NE(s.out.find("\"restartOnFailure\":\"unknown\""), std::string::npos) << s.out;
        EXPECT_EQ(s.out.find("not restarted after a failure"), std::string::npos) << s.out;
        EXPECT_NE(s.out.find("\"wsPathWritableByUsers\":false"), std::string::npos) << s.out;
    }

    r = RunProgram(L"-v");
    EXPECT_EQ(Console(kServiceName + L" Version 5.50\nThe service is currently installed\n"), r.out);

    // A second installation changes nothing.
    r = RunProgram(L"-i PRGPATH=C:\\OTHER WSPATH=" + work);
    EXPECT_EQ(0u, r.code);
    EXPECT_EQ(Console(kServiceName + L" is already installed\n"), r.out);
    EXPECT_EQ(ToUpper(prgPath), ReadString(kParamsKey, L"PRGPATH"));
    EXPECT_EQ(ToUpper(ws), ReadString(kParamsKey, L"WSPATH"));

    r = RunProgram(L"-U");
    EXPECT_EQ(0u, r.code);
    EXPECT_EQ(Console(kServiceName + L" removed. (You must delete the file (" + ServiceProgram() + L") yourself.)\n"), r.out);
    EXPECT_FALSE(ServiceInstalled());
    EXPECT_EQ(Console(kServiceName + L" Version 5.50\nThe service is not installed\n"), RunProgram(L"-v").out);

    r = RunProgram(L"/v");
    EXPECT_EQ(0xFFFFFFFFu, r.code);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("Unknown option \"/v\"")) << r.err;
}

TEST_F(ServiceScm, MissingPrgPathFailsWithTheMessage) {
    const testutil::Captured r = RunProgram(L"-i WSPATH=" + work + L" PRGPATH=");
    EXPECT_EQ(0xFFFFFFFFu, r.code);
    EXPECT_EQ("Error: Argument \"PRGPATH=...\" missing!\r\n\tKORVEX Replicator Service not installed.\r\n", r.err);
    EXPECT_EQ(Console(kServiceName + L" failed to install. Error -1\n"), r.out);
    EXPECT_FALSE(ServiceInstalled());
    EXPECT_EQ(L"<missing>", ReadString(kParamsKey, L"WSPATH"));
}

TEST_F(ServiceScm, AccountGoesToTheManagerAndThePasswordNowhereElse) {
    const std::wstring secret = L"Zq9xSecretPw";
    const testutil::Captured r = RunProgram(L"-i PRGPATH=" + prgPath + L" WSPATH=" + work + L" LOGON_USER=svcacct Logon_Pwd=" +
                                  secret + L" -x");
    ASSERT_EQ(0u, r.code) << r.out << r.err;
    EXPECT_EQ(Console(kServiceName + L" installed with params \"PRGPATH=" + prgPath + L"\" \"WSPATH=" + work +
                      L"\" \"LOGON_USER=svcacct\" \"-x\" \n"),
              r.out);
    EXPECT_EQ(std::string::npos, (r.out + r.err).find(Narrow(secret)));

    std::vector<BYTE> buffer;
    const QUERY_SERVICE_CONFIGW* config = testutil::QueryServiceConfiguration(buffer);
    ASSERT_NE(config, nullptr);
    EXPECT_NE(std::wstring::npos, std::wstring(config->lpServiceStartName).find(L"svcacct"));

    const std::wstring params = AllValuesOf(kParamsKey);
    EXPECT_NE(std::wstring::npos, params.find(L"\"-x\" "));  // the key was read
    EXPECT_EQ(std::wstring::npos, params.find(secret));
    EXPECT_EQ(std::wstring::npos, params.find(L"svcacct"));
    EXPECT_EQ(std::wstring::npos, AllValuesOf(kSourceKey).find(secret));
}

TEST_F(ServiceScm, StartReachesRunningAndStopAsksTheControllerToQuit) {
    const std::wstring noController = testutil::MakeTempDir(L"svcnoctl");
    testutil::Captured r = RunProgram(L"-i PRGPATH=" + prgPath + L" WSPATH=" + work + L" \"" + noController + L"\"");
    ASSERT_EQ(0u, r.code) << r.out << r.err;

    // The block of a controller that has ended: the stop needs no 20 polls.
    ReplMemManager block;
    ASSERT_TRUE(block.Attach(SharedMemoryNameOf(prgPath).c_str()));
    block.Data().ControllerEnded = 1;
    ASSERT_TRUE(block.Write());

    {
        fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        fw::UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName.c_str(), SERVICE_START));
        ASSERT_TRUE(service.valid());
        ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << ::GetLastError();
    }
    ASSERT_TRUE(testutil::WaitUntil([] { return ServiceState() == SERVICE_RUNNING; }, 30000)) << ServiceState();

    // A user code and an interrogation are answered; the service runs on.
    DWORD state = 0;
    EXPECT_TRUE(Control(200, &state));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), state);
    EXPECT_TRUE(Control(SERVICE_CONTROL_INTERROGATE, &state));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), state);

    EXPECT_TRUE(Control(SERVICE_CONTROL_STOP, &state));
    ASSERT_TRUE(testutil::WaitUntil([] { return ServiceState() == SERVICE_STOPPED; }, 60000)) << ServiceState();
    ASSERT_TRUE(block.Read());
    EXPECT_EQ(1, block.Data().QuitRequested);
    EXPECT_EQ(1, block.Data().StopRelay);
    EXPECT_EQ(1, block.Data().StopPushOrig);
    testutil::RemoveTree(noController);
}

TEST_F(ServiceScm, StartWithoutParametersKeyStops) {
    testutil::Captured r = RunProgram(L"-i PRGPATH=" + prgPath + L" WSPATH=" + work);
    ASSERT_EQ(0u, r.code) << r.out << r.err;
    ASSERT_EQ(ERROR_SUCCESS, ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParamsKey.c_str()));
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kParamsKey.c_str());
    {
        fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        fw::UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName.c_str(), SERVICE_START));
        ASSERT_TRUE(service.valid());
        ::StartServiceW(service.get(), 0, nullptr);
    }
    DWORD exitCode = 0;
    ASSERT_TRUE(testutil::WaitUntil([&] { return ServiceState(&exitCode) == SERVICE_STOPPED; }, 30000));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), exitCode);
}

// Outside the manager the dispatcher call fails (after about 10 s here).
TEST(ServiceProgram, WithoutArgumentsOutsideTheManagerEndsQuietly) {
    const testutil::Captured r = RunProgram(L"", 120000);
    EXPECT_EQ(0u, r.code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
}

}  // namespace
