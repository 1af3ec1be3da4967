// Tandrelctl status's verdict from the block: the exit code and its reasons
// as the program shows them for a real block and mutex in every state a
// supervisor leaves them, and what status never does to them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <windows.h>
#include <sddl.h>

#include "Control.h"
#include "ReplMemManager.h"

#include "ctl_test_support.h"

using namespace ctltest;

TEST_F(Control, StatusDecidesTheExitCodeFromTheBlock) {
    struct Case {
        const char* what;
        std::function<void(Installation&)> arrange;
        int code;
        std::vector<std::wstring> problems;  // in order, each a part of the text
    };
    const Case cases[] = {
        {"nothing runs", [](Installation&) {}, ExitCritical, {L"no supervisor runs for PRGPATH C:\\TANDREL_CTL\\"}},
        {"a running supervisor", [](Installation& i) { i.Supervisor(); }, ExitOk, {}},
        {"sections exactly at the threshold", [](Installation& i) { i.Supervisor(L"", 600); }, ExitOk, {}},
        {"sections one second older",
         [](Installation& i) { i.Supervisor(L"", 601); },
         ExitWarning,
         {L"relay status last written 601 s ago (more than 600 s)",
          L"push status last written 601 s ago (more than 600 s)"}},
        {"push never written",
         [](Installation& i) {
             i.Supervisor();
             i.Change([](ReplMemData& d) { d.PushStatus.LastTime = 0; });
         },
         ExitWarning,
         {L"no push status written yet"}},
        {"a restart under way",
         [](Installation& i) {
             i.Supervisor();
             ASSERT_TRUE(i.block.RequestRestart());
         },
         ExitWarning,
         {L"a restart was requested, the workers are being restarted"}},
        {"a quit under way",
         [](Installation& i) {
             i.Supervisor();
             ASSERT_TRUE(i.block.RequestQuit());
         },
         ExitWarning,
         {L"a quit was requested, the supervisor is ending"}},
        {"an uninitialised block",
         [](Installation& i) {
             i.Supervisor();
             i.Change([](ReplMemData& d) { d.Initialized = 0; });
         },
         ExitWarning,
         {L"the block has not been initialised by a supervisor"}},
        {"the controller ended, its process not yet gone",
         [](Installation& i) {
             i.Supervisor();
             i.Change([](ReplMemData& d) { d.ControllerEnded = 1; });
         },
         ExitCritical,
         {L"the controller has ended (ControllerEnded is set)"}},
        {"a quit one: ended and gone, its block still held",
         [](Installation& i) {
             i.Supervisor();
             ASSERT_TRUE(i.block.RequestQuit());
             i.Change([](ReplMemData& d) { d.ControllerEnded = 1; });
             i.mutex.reset();
         },
         ExitCritical,
         {L"no supervisor runs", L"the controller has ended"}},
        {"the lock left held",
         [](Installation& i) {
             i.Supervisor();
             ASSERT_TRUE(i.block.Lock());
         },
         ExitCritical,
         {L"the block's lock was not obtained"}},
        {"a mutex without its block", [](Installation& i) { i.Mutex(); }, ExitCritical,
         {L"_SHAREDMEM cannot be opened (error 2)"}},
        {"a supervisor under the global names", [](Installation& i) { i.Supervisor(kGlobalPrefix); }, ExitOk, {}},
        {"a stale supervisor under the global names",
         [](Installation& i) { i.Supervisor(kGlobalPrefix, 5000); },
         ExitWarning,
         {L"relay status last written 5000 s ago", L"push status last written 5000 s ago"}},
    };
    const wchar_t* const names[] = {L"OK", L"WARNING", L"CRITICAL", L"UNKNOWN"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst;
        ASSERT_NO_FATAL_FAILURE(c.arrange(inst));

        EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"--json"}), c.code) << Narrow(os.out);
        const JsonValue v = ParsedOut();
        EXPECT_EQ(v[L"exitCode"].number, c.code);
        EXPECT_EQ(v[L"status"].text, names[c.code]);
        ASSERT_EQ(v[L"problems"].items.size(), c.problems.size()) << Narrow(os.out);
        for (size_t k = 0; k < c.problems.size(); ++k)
            EXPECT_NE(v[L"problems"].items[k].text.find(c.problems[k]), std::wstring::npos)
                << Narrow(v[L"problems"].items[k].text);

        // The text form begins with the same verdict.
        EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath}), c.code);
        const std::wstring verdict = std::wstring(names[c.code]) + L": ";
        EXPECT_EQ(os.out.substr(0, verdict.size()), verdict) << Narrow(os.out);
        if (inst.block.IsAttached()) inst.block.Unlock();
    }
}

// The supervisor's objects as another account's default security leaves them
// to us: the block exists, but we may not open it for the lock.
TEST_F(Control, ABlockWeMayNotOpenIsUnknownNotCritical) {
    Installation inst;
    ASSERT_NO_FATAL_FAILURE(inst.Mutex());
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x00100000;;;WD)", SDDL_REVISION_1, &sd,
                                                                       nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    fw::UniqueHandle denied(::CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, kReplMemSize,
                                                 (inst.mutexName + L"_SHAREDMEM").c_str()));
    ::LocalFree(sd);
    ASSERT_TRUE(denied.valid());

    EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"--json"}), ExitUnknown) << Narrow(os.out);
    const JsonValue v = ParsedOut();
    EXPECT_EQ(v[L"status"].text, L"UNKNOWN");
    EXPECT_TRUE(v[L"supervisor"][L"running"].boolean);
    EXPECT_EQ(v[L"block"][L"error"].number, ERROR_ACCESS_DENIED);
    ASSERT_EQ(v[L"problems"].items.size(), 1u);
    EXPECT_EQ(v[L"problems"].items[0].text, L"access to the block " + inst.mutexName + L"_SHAREDMEM denied (error 5)");

    for (const wchar_t* command : {L"quit", L"restart"}) {
        EXPECT_EQ(Run({command, L"PRGPATH=" + inst.prgPath}), ExitUnknown);
        EXPECT_NE(os.err.find(L"denied (error 5); run as an administrator or as the service's account"),
                  std::wstring::npos)
            << Narrow(os.err);
    }
}

TEST_F(Control, StatusNeverCreatesABlock) {
    Installation inst;
    EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath}), ExitCritical);
    for (const std::wstring& name : {kGlobalPrefix + inst.mutexName + L"_SHAREDMEM", inst.mutexName + L"_SHAREDMEM"}) {
        fw::UniqueHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()));
        EXPECT_FALSE(mapping.valid()) << Narrow(name);
    }
    // The global names are looked for first.
    ASSERT_GE(os.probed.size(), 2u);
    EXPECT_EQ(os.probed[0], kGlobalPrefix + inst.mutexName);
    EXPECT_EQ(os.probed[1], inst.mutexName);
}
