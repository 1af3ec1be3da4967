// The dialog instance looks for its supervisor under the "Global\" names
// first (one that the service runs in its own session) and falls back to the
// plain names; the supervisor keeps the plain names, and is refused where
// one runs under the "Global\" name. Real mutexes and blocks
// with names of this test process; the dialog itself is left out.
#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include "FakeClock.h"
#include "FakeControllerOs.h"
#include "Handles.h"
#include "LogCapture.h"
#include "TandrelApp.h"

namespace {

class DialoglessApp : public CTandrelApp {
public:
    using CTandrelApp::CTandrelApp;
    INT_PTR RunDialog() override {
        ++dialogs;
        dialogBlock = ReplMem().IsAttached() ? ReplMem().Name() : L"";
        return 1;
    }
    int dialogs = 0;
    std::wstring dialogBlock;  // the block the dialog was given
};

}  // namespace

TEST(ControllerGlobalNames, DialogTakesTheGlobalNamesWhereTheSupervisorIsFound) {
    struct Case {
        const char* what;
        bool globalHeld;
        bool plainHeld;
        bool noDialog;
        int dialogs;
        bool globalNames;
        bool supervisor;
    };
    const Case cases[] = {
        {"a supervisor of the service's session", true, false, false, 1, true, false},
        {"a supervisor of our own session", false, true, false, 1, false, false},
        {"both: the global one wins", true, true, false, 1, true, false},
        {"none", false, false, false, 0, false, false},
        {"a supervisor start keeps the plain names", false, false, true, 0, false, true},
        // One in another session would run a second set of workers beside it.
        {"a supervisor start beside the service's supervisor is refused", true, false, true, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fakes::LogCapture logs(L"globalnames");
        static int counter = 0;
        const std::wstring tag = std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
        const std::wstring plain = L"C//TANDREL_GN/" + tag;
        const std::wstring global = L"Global\\" + plain;
        fw::UniqueHandle globalMutex, plainMutex;
        ReplMemManager globalBlock, plainBlock;
        if (c.globalHeld) {
            globalMutex.reset(::CreateMutexW(nullptr, FALSE, global.c_str()));
            ASSERT_TRUE(globalBlock.Attach((global + L"_SHAREDMEM").c_str()));
        }
        if (c.plainHeld) {
            plainMutex.reset(::CreateMutexW(nullptr, FALSE, plain.c_str()));
            ASSERT_TRUE(plainBlock.Attach((plain + L"_SHAREDMEM").c_str()));
        }

        fakes::FakeClock clock;
        fakes::FakeSleeper sleeper(&clock);
        fakes::FakeControllerOs os;
        DialoglessApp app(clock, sleeper, os);
        app.SetArgumentText(L"prgpath=c:\\tandrel_gn\\" + tag + L" -TraceRepl" + (c.noDialog ? L" -NoDialogRepl" : L""));
        app.InitInstance();

        const std::wstring expected = c.globalNames ? global : plain;
        EXPECT_EQ(app.Names().mutexName, expected);
        EXPECT_EQ(app.Names().sharedMemoryName, expected + L"_SHAREDMEM");
        EXPECT_EQ(app.dialogs, c.dialogs);
        if (c.dialogs) {
            EXPECT_EQ(app.dialogBlock, expected + L"_SHAREDMEM");
        }
        const std::wstring line = L"Supervisor found in the global namespace: SharedMemoryName=" + global + L"_SHAREDMEM";
        const std::wstring trace = logs.TakeTrace();
        EXPECT_EQ(trace.find(line) != std::wstring::npos, c.globalNames);
        EXPECT_EQ(app.IsSupervisor(), c.supervisor);
    }
}
