// Start-up of the controller: the command line, the derived names, the role
// decision and the supervisor's first write of the block. The operating
// system's directories come from a fake; the mutex and the block are real
// kernel objects with names of this test process, so the decision sees what
// a second process would see.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include <windows.h>

#include "Application.h"
#include "BlockRequests.h"
#include "FakeClock.h"
#include "FakeControllerOs.h"
#include "LogCapture.h"
#include "SupervisorRequests.h"
#include "SupervisorState.h"
#include "TandrelApp.h"
#include "TextUtil.h"

namespace {

using fakes::FileExists;
using fakes::ReadUtf16;

const wchar_t kTraceFile[] = L"Tandrel_20260305.trace";
const wchar_t kErrFile[] = L"Tandrel_20260305.err";
const wchar_t kStamp[] = L"Thu Mar 05 14:07:09 2026";

// The dialog itself belongs to the dialog's own tests; here it only records
// that the dialog branch ran over an attached block.
class TestApp : public CTandrelApp {
public:
    TestApp(IClock& clock, ISleeper& sleeper, IControllerOs& os) : CTandrelApp(clock, sleeper, os) {}
    INT_PTR RunDialog() override {
        ++dialogCalls;
        attachedAtDialog = ReplMem().IsAttached();
        mutexHeldAtDialog = Mutex().IsValid();
        return dialogResult;
    }
    int dialogCalls = 0;
    bool attachedAtDialog = false;
    bool mutexHeldAtDialog = false;
    INT_PTR dialogResult = 255;
};

// A running worker of a predecessor's record, named by the process's identity.
WorkerRecord RecordedWorker(WorkerKind kind, const fakes::FakeProcess& process) {
    WorkerRecord w;
    w.kind = kind;
    w.location = kind == WorkerKind::Push ? L"A1" : L"";
    w.state = WorkerState::Running;
    w.pid = process.pid;
    w.created = process.created;
    return w;
}

// A predecessor's record naming running workers of the given kinds (new
// processes of sys).
SupervisorState RecordOfRunning(fakes::FakeControllerOs& sys, const std::wstring& prg,
                                std::initializer_list<WorkerKind> kinds) {
    SupervisorState record;
    record.supervisor.block = SharedMemoryNameOf(prg);
    for (WorkerKind kind : kinds) {
        const size_t n = sys.AddForeignProcess(L"Korvex.exe");
        record.workers.push_back(RecordedWorker(kind, sys.processes[n]));
    }
    return record;
}

// The predecessor quit and left workers of these kinds running: its quit in
// the block, its record of them in the working folder.
void PredecessorQuitLeaving(ReplMemManager& keeper, fakes::FakeControllerOs& sys, const std::wstring& prg,
                            std::initializer_list<WorkerKind> kinds) {
    keeper.Data().Initialized = 1;
    keeper.Data().ControllerEnded = 1;
    keeper.Data().QuitRequested = 1;
    EXPECT_TRUE(keeper.Write());
    sys.wholeFiles[L"C:\\WORK\\Tandrel.state"] = SerializeState(RecordOfRunning(sys, prg, kinds));
}

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t previous[MAX_PATH];
        ::GetCurrentDirectoryW(MAX_PATH, previous);
        previous_ = previous;
        NewDirectory();
        clock.SetLocal(2026, 3, 5, 14, 7, 9);
    }
    void TearDown() override {
        ::SetCurrentDirectoryW(previous_.c_str());
        for (const std::wstring& dir : dirs_) {
            WIN32_FIND_DATAW fd;
            HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &fd);
            if (find != INVALID_HANDLE_VALUE) {
                do {
                    ::DeleteFileW((dir + L"\\" + fd.cFileName).c_str());
                } while (::FindNextFileW(find, &fd));
                ::FindClose(find);
            }
            ::RemoveDirectoryW(dir.c_str());
        }
    }
    // A fresh, empty current directory for the logs of the next case.
    void NewDirectory() {
        wchar_t base[MAX_PATH];
        ::GetTempPathW(MAX_PATH, base);
        static int counter = 0;
        const std::wstring dir = std::wstring(base) + L"tandrel_startup_" + std::to_wstring(::GetCurrentProcessId()) +
                                 L"_" + std::to_wstring(++counter);
        ASSERT_TRUE(::CreateDirectoryW(dir.c_str(), nullptr));
        ASSERT_TRUE(::SetCurrentDirectoryW(dir.c_str()));
        dirs_.push_back(dir);
    }
    // A predecessor's record for prg naming a relay and an orig worker that
    // run (processes of sys).
    static SupervisorState RecordOfRunningWorkers(fakes::FakeControllerOs& sys, const std::wstring& prg) {
        return RecordOfRunning(sys, prg, {WorkerKind::Relay, WorkerKind::Orig});
    }
    // A PRGPATH of this process, so parallel runs do not meet.
    static std::wstring PrgPath(const wchar_t* tag) {
        return std::wstring(L"c:\\tandrel_ut\\") + std::to_wstring(::GetCurrentProcessId()) + L"\\" + tag;
    }

    fakes::FakeClock clock;
    fakes::FakeSleeper sleeper{&clock};
    fakes::FakeControllerOs os;

private:
    std::wstring previous_;
    std::vector<std::wstring> dirs_;
};

TEST_F(StartupTest, TokenTable) {
    struct Case {
        const wchar_t* args;
        bool ok;
        const wchar_t* prgPath;
        int traceLevel;
        bool noDialog;
    };
    const Case cases[] = {
        {L"prgpath=c:\\data", true, L"C:\\DATA", 0, false},
        {L"PRGPATH=c:\\data", true, L"C:\\DATA", 0, false},
        {L"PrgPath=C:\\Data", true, L"C:\\DATA", 0, false},
        {L"prgpath=\"c:\\data\"", true, L"C:\\DATA", 0, false},
        {L"prgpath='c:\\data'", true, L"C:\\DATA", 0, false},
        {L"\"prgpath=c:\\data\"", true, L"C:\\DATA", 0, false},
        {L"\"prgpath= c:\\data\"", true, L"C:\\DATA", 0, false},
        {L"prgpath=\"c:\\my data\" -NoDialogRepl", true, L"C:\\MY DATA", 0, true},
        {L"  prgpath=c:\\one\t prgpath=c:\\two  ", true, L"C:\\TWO", 0, false},
        {L"prgpath=c:\\data prgpath=", false, L"", 0, false},
        {L"prgpath=\"\"", false, L"", 0, false},
        {L"xprgpath=c:\\data", false, L"", 0, false},
        {L"", false, L"", 0, false},
        {L" \t ", false, L"", 0, false},
        {L"-NoDialogRepl -TraceRepl", false, L"", 1, true},
        {L"prgpath=c:\\data -TraceRepl", true, L"C:\\DATA", 1, false},
        {L"prgpath=c:\\data -tracerepl", true, L"C:\\DATA", 1, false},
        {L"prgpath=c:\\data -TraceRepl=3", true, L"C:\\DATA", 3, false},
        {L"prgpath=c:\\data -TraceRepl=x", true, L"C:\\DATA", 0, false},
        {L"prgpath=c:\\data -TraceRepl=", true, L"C:\\DATA", 0, false},
        {L"prgpath=c:\\data -TraceReplay", true, L"C:\\DATA", 1, false},
        {L"prgpath=c:\\data \"-TraceRepl =2\"", true, L"C:\\DATA", 2, false},
        {L"prgpath=c:\\data -TraceRepl=3 -TraceRepl", true, L"C:\\DATA", 1, false},
        {L"prgpath=c:\\data -TraceRepl=99999999999", true, L"C:\\DATA", INT32_MAX, false},
        {L"prgpath=c:\\data -nodialogrepl", true, L"C:\\DATA", 0, true},
        {L"prgpath=c:\\data -NODIALOGREPL", true, L"C:\\DATA", 0, true},
        {L"prgpath=c:\\data -NoDialogReplX", true, L"C:\\DATA", 0, false},
        {L"prgpath=c:\\data NoDialogRepl", true, L"C:\\DATA", 0, false},
        {L"prgpath=c:\\data -repl=relay USERID=x (a b) \"c d\"", true, L"C:\\DATA", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "args: " << std::string(c.args, c.args + wcslen(c.args)));
        NewDirectory();
        CTandrelApp app(clock, sleeper, os);
        app.SetArgumentText(c.args);
        EXPECT_EQ(app.ParseArgs(), c.ok);
        EXPECT_EQ(app.Names().prgPath, c.prgPath);
        EXPECT_EQ(app.Log().TraceLevel(), c.traceLevel);
        EXPECT_EQ(app.Names().noDialog, c.noDialog);
        // The text handed to the workers stays as it came.
        EXPECT_EQ(app.ArgumentText(), c.args);
    }
}

TEST_F(StartupTest, DerivedNamesAndTheirTraceLines) {
    struct Case {
        const wchar_t* args;
        const wchar_t* prgPath;
        const wchar_t* mutexName;
        const wchar_t* sharedMemoryName;
    };
    const Case cases[] = {
        {L"prgpath=c:\\data -TraceRepl", L"C:\\DATA", L"C//DATA", L"C//DATA_SHAREDMEM"},
        {L"-TraceRepl PRGPATH=\"C:\\Data\"", L"C:\\DATA", L"C//DATA", L"C//DATA_SHAREDMEM"},
        {L"prgpath=c:\\data\\prg -TraceRepl", L"C:\\DATA\\PRG", L"C//DATA/PRG", L"C//DATA/PRG_SHAREDMEM"},
        // Only the separators matter: "/" and ":" at the same place collide.
        {L"prgpath=c:/data/prg -TraceRepl", L"C:/DATA/PRG", L"C//DATA/PRG", L"C//DATA/PRG_SHAREDMEM"},
        {L"prgpath=Global\\x -TraceRepl", L"GLOBAL\\X", L"GLOBAL/X", L"GLOBAL/X_SHAREDMEM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "args: " << std::string(c.args, c.args + wcslen(c.args)));
        NewDirectory();
        CTandrelApp app(clock, sleeper, os);
        app.SetArgumentText(c.args);
        ASSERT_TRUE(app.ParseArgs());
        EXPECT_EQ(app.Names().prgPath, c.prgPath);
        EXPECT_EQ(app.Names().mutexName, c.mutexName);
        EXPECT_EQ(app.Names().sharedMemoryName, c.sharedMemoryName);
        const std::wstring head = std::wstring(kStamp) + L"  : ";
        EXPECT_EQ(ReadUtf16(kTraceFile), L"\xFEFF" + head + L"PRGPATH         =" + c.prgPath + L"\r\n" + head +
                                             L"MutexName       =" + c.mutexName + L"\r\n" + head +
                                             L"SharedMemoryName=" + c.sharedMemoryName + L"\r\n");
        EXPECT_FALSE(FileExists(kErrFile));
    }
}

TEST_F(StartupTest, MissingPrgPathIsFatal) {
    // In both files with -TraceRepl, in the error file alone without it, and
    // even when -NoDialogRepl asks for the supervisor.
    {
        CTandrelApp app(clock, sleeper, os);
        app.SetArgumentText(L"-TraceRepl -NoDialogRepl");
        EXPECT_FALSE(app.ParseArgs());
        EXPECT_EQ(ReadUtf16(kTraceFile), L"\xFEFF" + std::wstring(kStamp) + L"  : PRGPATH is empty!\r\n");
        EXPECT_EQ(ReadUtf16(kErrFile), L"\xFEFF" + std::wstring(kStamp) + L" :D(Fatal  )PRGPATH is empty!\r\n");
    }
    NewDirectory();
    {
        CTandrelApp app(clock, sleeper, os);
        app.SetArgumentText(L"-NoDialogRepl");
        EXPECT_FALSE(app.InitInstance());
        EXPECT_FALSE(FileExists(kTraceFile));
        EXPECT_EQ(ReadUtf16(kErrFile), L"\xFEFF" + std::wstring(kStamp) + L" :D(Fatal  )PRGPATH is empty!\r\n");
        EXPECT_FALSE(app.Mutex().IsValid());
    }
}

TEST_F(StartupTest, WorkingDirectoryAndWorkerPath) {
    {
        os.cwd = L"C:\\WS";
        os.modulePath = L"C:\\PRG\\BIN\\Tandrel.exe";
        CTandrelApp app(clock, sleeper, os);
        app.SetArgumentText(L"prgpath=c:\\data");
        ASSERT_TRUE(app.ParseArgs());
        EXPECT_EQ(app.Names().workDir, L"C:\\WS");
        EXPECT_EQ(app.Names().workerPath, L"C:\\PRG\\BIN\\Korvex.exe");
        EXPECT_EQ(os.directories, std::vector<std::wstring>{L"C:\\WS"});
    }
    {
        // No current directory: the program's parent directory gets "work".
        fakes::FakeControllerOs noCwd;
        noCwd.hasCwd = false;
        noCwd.modulePath = L"C:\\PRG\\bin\\Tandrel.exe";
        CTandrelApp app(clock, sleeper, noCwd);
        app.SetArgumentText(L"prgpath=c:\\data");
        ASSERT_TRUE(app.ParseArgs());
        EXPECT_EQ(app.Names().workDir, L"C:\\PRG\\work");
        EXPECT_EQ(app.Names().workerPath, L"C:\\PRG\\bin\\Korvex.exe");
        EXPECT_EQ(noCwd.directories, std::vector<std::wstring>{L"C:\\PRG\\work"});
    }
}

TEST_F(StartupTest, UnusableOwnPathEndsSilently) {
    for (const wchar_t* modulePath : {L"", L" \t", L"Tandrel.exe"}) {
        SCOPED_TRACE(testing::Message() << std::string(modulePath, modulePath + wcslen(modulePath)));
        fakes::FakeControllerOs badOs;
        badOs.modulePath = modulePath;
        CTandrelApp app(clock, sleeper, badOs);
        app.SetArgumentText(L"prgpath=c:\\data -TraceRepl -NoDialogRepl");
        EXPECT_FALSE(app.InitInstance());
        EXPECT_TRUE(badOs.directories.empty());
        EXPECT_FALSE(FileExists(kTraceFile));
        EXPECT_FALSE(FileExists(kErrFile));
        EXPECT_FALSE(app.Mutex().IsValid());
    }
}

TEST_F(StartupTest, PrgPathTrailingBackslashesAreDroppedForEveryParty) {
    // A quoted value ending in a backslash ends in \" on a command line, which
    // a standard parser reads as a quote of the text: the workers would get
    // the rest of the line as PRGPATH. The value loses its trailing
    // backslashes (a drive root keeps its own), and the workers are given it
    // that way, so they derive the same names.
    struct Case {
        const wchar_t* args;
        const wchar_t* prgPath;
        const wchar_t* mutexName;
        const wchar_t* workerArguments;
    };
    const Case cases[] = {
        {L"PRGPATH=\"c:\\data\\\" -NoDialogRepl", L"C:\\DATA", L"C//DATA", L"PRGPATH=\"c:\\data\" -NoDialogRepl"},
        {L"-TraceRepl prgpath=c:\\data\\\\ -x", L"C:\\DATA", L"C//DATA", L"-TraceRepl PRGPATH=\"c:\\data\" -x"},
        {L"\"PRGPATH=D:\\My Data\\\" -NoDialogRepl", L"D:\\MY DATA", L"D//MY DATA",
         L"PRGPATH=\"D:\\My Data\" -NoDialogRepl"},
        {L"PRGPATH=\"C:\\\" -NoDialogRepl", L"C:\\", L"C//", L"PRGPATH=C:\\ -NoDialogRepl"},
        // Nothing to clean up: the text reaches the workers as it came.
        {L"PRGPATH=C:\\ -NoDialogRepl", L"C:\\", L"C//", L"PRGPATH=C:\\ -NoDialogRepl"},
        {L"prgpath=\"c:\\data\"  -a   -NoDialogRepl", L"C:\\DATA", L"C//DATA", L"prgpath=\"c:\\data\"  -a   -NoDialogRepl"},
        // The last PRGPATH token counts, and is the one rewritten.
        {L"prgpath=x prgpath=c:\\y\\ -z", L"C:\\Y", L"C//Y", L"prgpath=x PRGPATH=\"c:\\y\" -z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.args)));
        CTandrelApp app(clock, sleeper, os);
        app.SetArgumentText(c.args);
        ASSERT_TRUE(app.ParseArgs());
        EXPECT_EQ(app.Names().prgPath, c.prgPath);
        EXPECT_EQ(app.Names().mutexName, c.mutexName);
        EXPECT_EQ(app.Names().workerArguments, c.workerArguments);
    }
}

TEST_F(StartupTest, ParsingStartsFromAQuietNonSupervisor) {
    CTandrelApp app(clock, sleeper, os);
    app.Log().SetTraceLevel(7);
    app.SetSupervisor(true);
    app.SetArgumentText(L"prgpath=c:\\data");
    ASSERT_TRUE(app.ParseArgs());
    EXPECT_EQ(app.Log().TraceLevel(), 0);
    EXPECT_FALSE(app.IsSupervisor());
    EXPECT_FALSE(FileExists(kTraceFile));
}

// The record a supervisor leaves in the block: PrgPath, the requests of
// slots 0 to 11, Initialized, and zeros everywhere else.
ReplMemData ExpectedBlock(const std::wstring& prgPath) {
    ReplMemData d;
    std::memset(&d, 0, sizeof d);
    d.Initialized = 1;
    std::wmemcpy(d.PrgPath, prgPath.c_str(), prgPath.size());
    for (int i = 0; i < 12; ++i) std::wmemcpy(d.Texts[i], fakes::kSupervisorRequests[i], wcslen(fakes::kSupervisorRequests[i]));
    return d;
}

// Fills the block with a pattern an earlier run might have left.
void FillWithGarbage(ReplMemManager& block) {
    std::memset(&block.Data(), 0xAB, sizeof(ReplMemData));
    ASSERT_TRUE(block.Write());
}

// The block's bytes as they are in shared memory (a manager's Read would
// terminate the texts of its copy).
std::string RawBlock(const std::wstring& name) {
    fw::UniqueHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()));
    if (!mapping) return std::string();
    fw::UniqueMapView view(::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, sizeof(ReplMemData)));
    if (!view) return std::string();
    return std::string(static_cast<const char*>(view.get()), sizeof(ReplMemData));
}

// What the garbage looks like after a Write: everything but the free lock word.
std::string GarbageBlock() {
    std::string bytes(sizeof(ReplMemData), static_cast<char>(0xAB));
    std::memset(&bytes[0], 0, sizeof(LONG));
    return bytes;
}

TEST_F(StartupTest, RoleDecision) {
    const wchar_t kNotRunning[] = L"Tandrel called without Arg. -NoDialogRepl and Tandrel.exe is not running.";
    const wchar_t kAlreadyRunning[] = L"Tandrel called with Arg. -NoDialogRepl and Tandrel.exe is allready running.";
    struct Case {
        const wchar_t* tag;
        bool mutexHeld;  // another instance holds the single-instance mutex
        bool globalHeld;  // one in another session: under the "Global\" name only
        bool noDialog;
        BOOL result;
        bool supervisor;
        int dialogCalls;
        int exitCode;
        const wchar_t* traceAfterMutex;  // the trace line after the mutex step, or none
        const wchar_t* warning;          // the error file's only line, or none
        std::vector<unsigned long> sleeps;
    };
    const Case cases[] = {
        {L"SUP", false, false, true, TRUE, true, 0, 0, L"S: CreateMutex created new mutex", nullptr, {}},
        {L"NOTRUN", false, false, false, FALSE, false, 0, 0, nullptr, kNotRunning, {}},
        {L"TWICE", true, false, true, FALSE, false, 0, 0, nullptr, kAlreadyRunning, {15000}},
        {L"GLOBAL", false, true, true, FALSE, false, 0, 0, nullptr, kAlreadyRunning, {15000}},
        {L"DLG", true, false, false, FALSE, false, 1, 255, L"D: CreateMutex opened existing mutex", nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.tag, c.tag + wcslen(c.tag)));
        NewDirectory();
        clock.SetLocal(2026, 3, 5, 14, 7, 9);
        const std::wstring prg = PrgPath(c.tag);
        const std::wstring upper = ToUpper(prg);
        // What the other instance would hold; named independently of the
        // code under test.
        const std::wstring mutexName = L"C//TANDREL_UT/" + std::to_wstring(::GetCurrentProcessId()) + L"/" + c.tag;
        fw::UniqueHandle other;
        if (c.mutexHeld) other.reset(::CreateMutexW(nullptr, FALSE, mutexName.c_str()));
        fw::UniqueHandle otherSession;
        if (c.globalHeld) otherSession.reset(::CreateMutexW(nullptr, FALSE, (L"Global\\" + mutexName).c_str()));
        ReplMemManager observer;
        ASSERT_TRUE(observer.Attach((mutexName + L"_SHAREDMEM").c_str()));
        FillWithGarbage(observer);

        fakes::FakeSleeper ownSleeper(&clock);
        TestApp app(clock, ownSleeper, os);
        // A refused start waits without the name: onlookers must not take it
        // for a running supervisor.
        std::vector<bool> heldWhileWaiting;
        ownSleeper.onSleep = [&](size_t) { heldWhileWaiting.push_back(app.Mutex().IsValid()); };
        app.SetArgumentText(L"PrgPath=" + prg + L" -TraceRepl" + (c.noDialog ? L" -NoDialogRepl" : L""));
        const int64_t before = clock.Now();
        EXPECT_EQ(app.InitInstance(), c.result);
        EXPECT_EQ(app.IsSupervisor(), c.supervisor);
        EXPECT_EQ(app.dialogCalls, c.dialogCalls);
        EXPECT_EQ(app.attachedAtDialog, c.dialogCalls > 0);
        EXPECT_EQ(app.ExitCode(), c.exitCode);
        EXPECT_EQ(ownSleeper.sleeps, c.sleeps);
        // Only the supervisor keeps the name: the dialog instance lets go of
        // it before its window opens, a refused start before its wait.
        EXPECT_EQ(app.Mutex().IsValid(), c.supervisor);
        EXPECT_EQ(app.Mutex().WasHeld(), !c.globalHeld) << "one found under Global\\ is not even created";
        EXPECT_FALSE(app.mutexHeldAtDialog);
        EXPECT_EQ(heldWhileWaiting, std::vector<bool>(c.sleeps.size(), false));
        {
            fw::UniqueHandle probe(::OpenMutexW(SYNCHRONIZE, FALSE, mutexName.c_str()));
            EXPECT_EQ(probe.valid(), c.supervisor || c.mutexHeld);
        }

        std::wstring trace = ReadUtf16(kTraceFile);
        const std::wstring banner = std::wstring(kStamp) +
                                    L"  : Tandrel ProductVersion 5.5.0.0 FileVersion 5.5.0.3  (12.10.2004) "
                                    L"---------------------\r\n";
        EXPECT_NE(trace.find(L"SharedMemoryName=" + mutexName + L"_SHAREDMEM\r\n" + banner), std::wstring::npos)
            << "banner after the names";
        const size_t afterBanner = trace.find(banner) + banner.size();
        std::wstring rest = afterBanner <= trace.size() ? trace.substr(afterBanner) : L"";
        if (c.globalHeld) {
            EXPECT_EQ(rest, std::wstring(kStamp) + L"  : Supervisor found in the global namespace: MutexName=Global\\" +
                                mutexName + L"\r\n");
        } else if (c.traceAfterMutex) {
            const std::wstring line = std::wstring(kStamp) + L" " + c.traceAfterMutex + L"\r\n";
            EXPECT_EQ(rest.substr(0, line.size()), line);
        } else {
            EXPECT_EQ(rest, L"");
        }
        if (c.warning) {
            EXPECT_EQ(ReadUtf16(kErrFile), L"\xFEFF" + std::wstring(kStamp) + L" :D(Warning)" + c.warning + L"\r\n");
        } else {
            EXPECT_FALSE(FileExists(kErrFile));
        }

        const std::string raw = RawBlock(mutexName + L"_SHAREDMEM");
        ASSERT_EQ(raw.size(), sizeof(ReplMemData));
        if (c.supervisor) {
            const ReplMemData expected = ExpectedBlock(upper);
            EXPECT_EQ(std::memcmp(raw.data(), &expected, sizeof expected), 0);
            EXPECT_EQ(app.Recorder().StartTime(), before);
            EXPECT_EQ(rest, std::wstring(kStamp) + L" S: CreateMutex created new mutex\r\n" + kStamp +
                                L" S: Global memory initialized\r\n");
        } else {
            EXPECT_TRUE(raw == GarbageBlock()) << "only the supervisor writes the block";
            EXPECT_EQ(app.Recorder().StartTime(), 0);
        }
    }
}

TEST_F(StartupTest, SupervisorEndsThePredecessorsRecordedWorkersBeforeWritingTheBlock) {
    enum Record { NoRecord, Alive, Ended, IdsReused, OtherBlock };
    struct Case {
        const wchar_t* tag;
        Record record;
        int controllerEnded;   // what the predecessor left in the block
        int endAfterSleeps;    // its workers end after this many of our pauses; -1 never
        bool terminateEndsThem;
        size_t sleeps500;      // pauses while waiting with the flags set
        size_t terminations;
        const wchar_t* errLine;  // a line the error file holds, or none (no file)
    };
    const Case cases[] = {
        {L"NONE", NoRecord, 0, -1, true, 0, 0, nullptr},
        {L"ENDED", Ended, 0, -1, true, 0, 0, nullptr},
        {L"REUSED", IdsReused, 0, -1, true, 0, 0, nullptr},
        {L"OTHER", OtherBlock, 0, -1, true, 0, 0, nullptr},
        {L"IN_TIME", Alive, 0, 6, true, 6, 0, L"3 workers of the previous Tandrel still run: Relay (process "},
        // A quit ends a supervisor at the first worker end; the others run on.
        {L"AFTER_QUIT", Alive, 1, 4, true, 4, 0, L"workers of the previous Tandrel still run"},
        {L"NEVER", Alive, 0, -1, true, 240, 3,
         L"Worker A1 (process 102) of the previous Tandrel did not end within 120 s of its stop request; it was "
         L"terminated."},
        {L"WONT_DIE", Alive, 0, -1, false, 240, 3,
         L"Worker Orig (process 101) has not ended; no worker of its kind is started until it has."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.tag, c.tag + wcslen(c.tag)));
        NewDirectory();
        const std::wstring prg = PrgPath(c.tag);
        ReplMemManager predecessor;
        ASSERT_TRUE(predecessor.Attach(SharedMemoryNameOf(prg).c_str()));
        predecessor.Data().Initialized = 1;
        predecessor.Data().ControllerEnded = c.controllerEnded;
        predecessor.Data().QuitRequested = c.controllerEnded;
        ASSERT_TRUE(predecessor.Write());

        // The predecessor's workers, and its record of them.
        fakes::FakeControllerOs sys;
        sys.terminateLeavesAlive = !c.terminateEndsThem;
        SupervisorState record;
        record.supervisor.block = c.record == OtherBlock ? L"C//ELSEWHERE_SHAREDMEM" : SharedMemoryNameOf(prg);
        const WorkerKind kinds[] = {WorkerKind::Relay, WorkerKind::Orig, WorkerKind::Push};
        for (WorkerKind kind : kinds) {
            const size_t n = sys.AddForeignProcess(L"Korvex.exe");
            if (c.record == Ended) sys.EndProcess(n);
            WorkerRecord w;
            w.kind = kind;
            w.location = kind == WorkerKind::Push ? L"A1" : L"";
            w.state = WorkerState::Running;
            w.pid = sys.processes[n].pid;
            w.created = sys.processes[n].created + (c.record == IdsReused ? 1 : 0);
            record.workers.push_back(w);
        }
        if (c.record != NoRecord) sys.wholeFiles[L"C:\\WORK\\Tandrel.state"] = SerializeState(record);

        fakes::FakeSleeper ownSleeper(&clock);
        std::vector<bool> flagsSeen;
        int pauses = 0;
        ownSleeper.onSleep = [&](size_t) {
            if (ownSleeper.sleeps.back() != 500) return;
            ReplMemData seen{};
            if (predecessor.Read()) seen = predecessor.Data();
            flagsSeen.push_back(seen.StopRelay && seen.StopPushOrig && seen.Initialized);
            if (++pauses == c.endAfterSleeps)
                for (size_t n = 0; n < 3; ++n) sys.EndProcess(n);
        };
        TestApp app(clock, ownSleeper, sys);
        app.SetArgumentText(L"prgpath=" + prg + L" -NoDialogRepl -TraceRepl");
        ASSERT_TRUE(app.InitInstance());

        EXPECT_EQ(static_cast<size_t>(std::count(ownSleeper.sleeps.begin(), ownSleeper.sleeps.end(), 500ul)),
                  c.sleeps500);
        for (bool flags : flagsSeen) EXPECT_TRUE(flags) << "both stop flags stay set while waiting";
        EXPECT_EQ(sys.terminations.size(), c.terminations);
        for (const auto& t : sys.terminations) EXPECT_EQ(t.second, 250u);
        EXPECT_EQ(app.Table().EndingCount(), c.terminateEndsThem ? 0u : 3u);
        // Another installation's processes, and ids given to other processes,
        // are never touched.
        if (c.record == IdsReused || c.record == OtherBlock) {
            for (const auto& proc : sys.processes) EXPECT_TRUE(proc.alive);
        }
        const std::wstring errors = ReadUtf16(kErrFile);
        if (c.errLine)
            EXPECT_NE(errors.find(c.errLine), std::wstring::npos) << std::string(errors.begin(), errors.end());
        else
            EXPECT_FALSE(FileExists(kErrFile)) << std::string(errors.begin(), errors.end());
        // Then the block is written whole, flags cleared, as always; a quit
        // the predecessor left is not taken for one of this supervisor.
        ASSERT_TRUE(predecessor.Read());
        EXPECT_EQ(predecessor.Data().Initialized, 1);
        EXPECT_EQ(predecessor.Data().ControllerEnded, 0);
        EXPECT_EQ(predecessor.Data().QuitRequested, 0);
        EXPECT_EQ(predecessor.Data().StopRelay, 0);
        EXPECT_EQ(predecessor.Data().StopPushOrig, 0);
        EXPECT_EQ(std::wstring(predecessor.Data().Texts[TextLocations]), L"<<<<LOCATIONS>>>>");
        // And the new supervisor's record replaces the old one.
        SupervisorState now;
        ASSERT_TRUE(ParseState(sys.wholeFiles[L"C:\\WORK\\Tandrel.state"], now));
        EXPECT_EQ(now.supervisor.block, SharedMemoryNameOf(prg));
    }
}

// A record whose supervisor still runs is no predecessor's: a supervisor of
// another session shares the working folder (its mutex is not seen here), or
// one is just ending. Its workers are left alone and no second set starts;
// one that ends within the wait is a predecessor after all.
TEST_F(StartupTest, ARecordWhoseSupervisorStillRunsIsNoPredecessors) {
    enum Writer { Runs, EndsInTheWait, Ended };
    struct Case {
        const wchar_t* tag;
        Writer writer;
        BOOL result;
        size_t terminations;
    };
    const Case cases[] = {
        {L"LIVE_SUP", Runs, FALSE, 0},
        {L"ENDING_SUP", EndsInTheWait, TRUE, 2},
        {L"ENDED_SUP", Ended, TRUE, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.tag, c.tag + wcslen(c.tag)));
        NewDirectory();
        const std::wstring prg = PrgPath(c.tag);
        ReplMemManager other;
        ASSERT_TRUE(other.Attach(SharedMemoryNameOf(prg).c_str()));
        other.Data().Initialized = 1;
        other.SetText(TextLocations, L"theirs");
        ASSERT_TRUE(other.Write());

        fakes::FakeControllerOs sys;
        const size_t writer = sys.AddForeignProcess(L"Tandrel.exe -NoDialogRepl");
        if (c.writer == Ended) sys.EndProcess(writer);
        if (c.writer == EndsInTheWait) sys.scriptedWaits.push_back(WAIT_OBJECT_0);
        SupervisorState record = RecordOfRunningWorkers(sys, prg);
        record.supervisor.pid = sys.processes[writer].pid;
        record.supervisor.created = sys.processes[writer].created;
        const std::string recorded = SerializeState(record);
        sys.wholeFiles[L"C:\\WORK\\Tandrel.state"] = recorded;

        fakes::FakeSleeper ownSleeper(&clock);
        TestApp app(clock, ownSleeper, sys);
        app.SetArgumentText(L"prgpath=" + prg + L" -NoDialogRepl -TraceRepl");
        EXPECT_EQ(app.InitInstance(), c.result);
        EXPECT_EQ(sys.terminations.size(), c.terminations);
        // The first wait of the start is the one for the record's writer.
        const bool waitedForWriter =
            !sys.waitTimeouts.empty() && sys.waitTimeouts.front() == PredecessorHandover::kSupervisorEndWaitMs;
        EXPECT_EQ(waitedForWriter, c.writer != Ended);
        const std::wstring errors = ReadUtf16(kErrFile);
        const std::wstring refusal = L"The Tandrel (process " + std::to_wstring(sys.processes[writer].pid) +
                                     L") that wrote C:\\WORK\\Tandrel.state still runs";
        EXPECT_EQ(errors.find(refusal) != std::wstring::npos, c.writer == Runs)
            << std::string(errors.begin(), errors.end());
        if (c.writer != Runs) continue;
        // Nothing of the other supervisor's is touched: its workers, its
        // block, its record; and this one lets go of its mutex.
        for (const auto& proc : sys.processes) EXPECT_TRUE(proc.alive);
        EXPECT_EQ(ownSleeper.sleeps, std::vector<unsigned long>{15000});
        EXPECT_FALSE(app.Mutex().IsValid());
        EXPECT_FALSE(app.Mutex().HoldsGlobal());
        ASSERT_TRUE(other.Read());
        EXPECT_EQ(std::wstring(other.Data().Texts[TextLocations]), L"theirs");
        EXPECT_EQ(sys.wholeFiles[L"C:\\WORK\\Tandrel.state"], recorded);
    }
}

// A record in the working folder steers the successor only when an
// administrator or the supervisor's own account wrote it, and then only for
// processes of this installation's worker program: a forged record that
// names any other process leaves it alone, and the set starts at once.
TEST_F(StartupTest, ARecordIsActedOnOnlyWhenTrustedAndOnlyForThisInstallationsWorkerProgram) {
    struct Case {
        const wchar_t* tag;
        const wchar_t* owner;  // the record file's owner; null: the supervisor's account
        const wchar_t* image;  // the recorded process's program
        WorkerKind kind;
        bool actedOn;
        const wchar_t* errLine;
    };
    const wchar_t* const worker = L"C:\\PRG\\BIN\\Korvex.exe";
    const Case cases[] = {
        {L"OWN", nullptr, worker, WorkerKind::Orig, true, L"did not end within 120 s"},
        {L"SYSTEM", L"S-1-5-18", worker, WorkerKind::Orig, true, L"did not end within 120 s"},
        {L"ADMINS", L"S-1-5-32-544", worker, WorkerKind::Orig, true, L"did not end within 120 s"},
        {L"CASE", nullptr, L"c:\\prg\\bin\\KORVEX.EXE", WorkerKind::Orig, true, L"did not end within 120 s"},
        {L"USER", L"S-1-5-21-9-9-9-1005", worker, WorkerKind::Orig, false,
         L"Tandrel.state is owned by S-1-5-21-9-9-9-1005, not by SYSTEM, the Administrators or the account this "
         L"Tandrel runs as (S-1-5-21-1-2-3-1001): it is not acted on."},
        {L"NO_OWNER", L"", worker, WorkerKind::Orig, false, L"is owned by an owner that cannot be read, not by SYSTEM"},
        {L"STAND_IN", nullptr, L"C:\\windows\\system32\\notepad.exe", WorkerKind::Orig, false,
         L"(C:\\windows\\system32\\notepad.exe), which is not this installation's worker program "
         L"C:\\PRG\\BIN\\Korvex.exe: it is left alone."},
        {L"ELSEWHERE", nullptr, L"C:\\OTHER\\BIN\\Korvex.exe", WorkerKind::Push, false,
         L"(C:\\OTHER\\BIN\\Korvex.exe), which is not this installation's worker program"},
        {L"UPDATE_STAND_IN", nullptr, L"C:\\windows\\system32\\notepad.exe", WorkerKind::Update, false,
         L"which is not this installation's worker program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.tag, c.tag + wcslen(c.tag)));
        NewDirectory();
        const std::wstring prg = PrgPath(c.tag);
        fakes::FakeControllerOs sys;
        sys.terminateLeavesAlive = true;
        const size_t n = sys.AddForeignProcess(L"stand-in", 0, c.image);
        SupervisorState record;
        record.supervisor.block = SharedMemoryNameOf(prg);
        record.workers.push_back(RecordedWorker(c.kind, sys.processes[n]));
        const std::wstring path = L"C:\\WORK\\Tandrel.state";
        sys.wholeFiles[path] = SerializeState(record);
        if (c.owner) sys.fileOwners[path] = c.owner;

        fakes::FakeSleeper ownSleeper(&clock);
        TestApp app(clock, ownSleeper, sys);
        app.SetArgumentText(L"prgpath=" + prg + L" -NoDialogRepl");
        ASSERT_TRUE(app.InitInstance());

        const size_t pauses = static_cast<size_t>(std::count(ownSleeper.sleeps.begin(), ownSleeper.sleeps.end(), 500ul));
        if (c.kind == WorkerKind::Update) {
            EXPECT_EQ(app.Scheduler().UpdateProcess(), nullptr) << "adopted";
        } else {
            EXPECT_EQ(pauses, c.actedOn ? 240u : 0u) << "waited for";
            EXPECT_EQ(sys.terminations.size(), c.actedOn ? 1u : 0u);
        }
        // Nothing of a record that is not acted on stays open.
        if (!c.actedOn) {
            EXPECT_TRUE(sys.open.empty());
        }
        EXPECT_TRUE(sys.processes[n].alive);
        const std::wstring errors = ReadUtf16(kErrFile);
        EXPECT_NE(errors.find(c.errLine), std::wstring::npos) << std::string(errors.begin(), errors.end());
        if (!c.actedOn) {
            EXPECT_EQ(errors.find(L"still run"), std::wstring::npos);
        }
    }
}

// A supervisor killed between creating a worker and recording it leaves a
// suspended process that no record names. Its successor ends every
// suspended process of this installation's worker program whose creator has
// ended; a running one, another program's, and one whose creator still runs
// (a supervisor beside it, about to resume it) are left alone.
TEST_F(StartupTest, WorkersLeftSuspendedByAnEndedSupervisorAreEnded) {
    struct Proc {
        const wchar_t* tag;
        const wchar_t* image;
        bool suspended;
        int parent;  // 0: an ended creator; 1: a creator that runs; 2: its creator's id now names a younger process
        bool recorded;
        bool ended;
    };
    const wchar_t* const worker = L"C:\\PRG\\BIN\\Korvex.exe";
    const Proc procs[] = {
        {L"orphan", worker, true, 0, false, true},
        {L"recorded orphan", worker, true, 0, true, true},
        {L"creator id reused", worker, true, 2, false, true},
        {L"creator runs", worker, true, 1, false, false},
        {L"runs", worker, false, 0, false, false},
        {L"another program", L"C:\\OTHER\\Korvex.exe", true, 0, false, false},
    };
    const std::wstring prg = PrgPath(L"ORPHANS");
    fakes::FakeControllerOs sys;
    SupervisorState record;
    record.supervisor.block = SharedMemoryNameOf(prg);
    std::vector<size_t> index;
    for (const Proc& p : procs) {
        const size_t n = sys.AddForeignProcess(p.tag, 0, p.image);
        index.push_back(n);
        sys.processes[n].suspended = p.suspended;
        const DWORD creator = 9000 + static_cast<DWORD>(n);
        sys.processes[n].parent = creator;
        if (p.parent == 1) sys.otherProcesses[creator] = true;
        if (p.parent == 2) {
            const size_t younger = sys.AddForeignProcess(L"younger", sys.processes[n].created + 1, L"C:\\X\\y.exe");
            sys.processes[n].parent = sys.processes[younger].pid;
        }
        if (p.recorded) record.workers.push_back(RecordedWorker(WorkerKind::Orig, sys.processes[n]));
    }
    sys.wholeFiles[L"C:\\WORK\\Tandrel.state"] = SerializeState(record);
    fakes::FakeSleeper ownSleeper(&clock);
    TestApp app(clock, ownSleeper, sys);
    app.SetArgumentText(L"prgpath=" + prg + L" -NoDialogRepl");
    ASSERT_TRUE(app.InitInstance());

    const std::wstring errors = ReadUtf16(kErrFile);
    for (size_t i = 0; i < sizeof procs / sizeof procs[0]; ++i) {
        const fakes::FakeProcess& p = sys.processes[index[i]];
        SCOPED_TRACE(testing::Message() << std::string(procs[i].tag, procs[i].tag + wcslen(procs[i].tag)));
        EXPECT_EQ(!p.alive, procs[i].ended);
        if (procs[i].ended) {
            EXPECT_EQ(p.exitCode, kTerminatedExitCode);
        }
        EXPECT_EQ(errors.find(L"Worker process " + std::to_wstring(p.pid) + L" was left suspended by an ended Tandrel (process " +
                              std::to_wstring(p.parent) + L") before it ran: it was ended.") != std::wstring::npos,
                  procs[i].ended)
            << std::string(errors.begin(), errors.end());
    }
    // The recorded one was never waited for: it cannot look at its flags.
    EXPECT_EQ(std::count(ownSleeper.sleeps.begin(), ownSleeper.sleeps.end(), 500ul), 0);
    EXPECT_TRUE(app.Table().NothingEnding());
    EXPECT_TRUE(sys.open.empty());
}

// The service is stopped while the new supervisor waits for its
// predecessor's workers: the quit the keeper posts is kept when the block is
// written whole, and the supervisor ends without starting a worker.
TEST_F(StartupTest, AQuitThatComesWhileThePredecessorsWorkersAreAwaitedIsKept) {
    const std::wstring prg = PrgPath(L"QUIT_WAIT");
    ReplMemManager keeper;
    ASSERT_TRUE(keeper.Attach(SharedMemoryNameOf(prg).c_str()));
    fakes::FakeControllerOs sys;
    PredecessorQuitLeaving(keeper, sys, prg, {WorkerKind::Relay, WorkerKind::Orig});

    fakes::FakeSleeper ownSleeper(&clock);
    int pauses = 0;
    ownSleeper.onSleep = [&](size_t) {
        if (ownSleeper.sleeps.back() == 500 && ++pauses == 3) BlockRequests(keeper).RequestQuit();  // the service stops
    };
    TestApp app(clock, ownSleeper, sys);
    app.SetArgumentText(L"prgpath=" + prg + L" -NoDialogRepl");
    ASSERT_TRUE(app.InitInstance());
    EXPECT_EQ(pauses, 3) << "the wait did not end on the quit, or the old quit was taken for a new one";
    EXPECT_TRUE(sys.terminations.empty());
    ASSERT_TRUE(keeper.Read());
    EXPECT_EQ(keeper.Data().Initialized, 1);
    EXPECT_EQ(keeper.Data().StopRelay, 1);
    EXPECT_EQ(keeper.Data().StopPushOrig, 1);
    // Without the quit the loop below would run on for good.
    ASSERT_EQ(keeper.Data().QuitRequested, 1) << "the quit was wiped by the write of the block";
    EXPECT_NE(ReadUtf16(kErrFile).find(L"A quit request arrived while Tandrel was starting: it ends without starting "
                                       L"workers."),
              std::wstring::npos);

    EXPECT_EQ(app.Run(), 0);
    EXPECT_EQ(sys.processes.size(), 2u) << "a worker was started";
    ASSERT_TRUE(keeper.Read());
    EXPECT_EQ(keeper.Data().ControllerEnded, 1);
}

// The predecessor's quit stands, and a slow worker of it holds the word when
// the new supervisor starts, so the clear gives up. Once the word is free
// that quit is still the predecessor's: it ends neither the wait for the old
// worker nor the new supervisor, which starts its own workers.
TEST_F(StartupTest, AStaleQuitBehindAHeldWordIsNotTakenForANewOne) {
    const std::wstring prg = PrgPath(L"STALE_HELD");
    ReplMemManager keeper, slowWorker;
    ASSERT_TRUE(keeper.Attach(SharedMemoryNameOf(prg).c_str()));
    ASSERT_TRUE(slowWorker.Attach(SharedMemoryNameOf(prg).c_str()));
    fakes::FakeControllerOs sys;
    PredecessorQuitLeaving(keeper, sys, prg, {WorkerKind::Orig});
    ASSERT_TRUE(slowWorker.Lock());  // noting nothing, as the worker program

    fakes::FakeSleeper ownSleeper(&clock);
    int pauses = 0;
    ownSleeper.onSleep = [&](size_t) {
        if (ownSleeper.sleeps.back() != 500) return;
        ++pauses;
        if (pauses == 3) slowWorker.Unlock();
        if (pauses == 6) sys.EndProcess(0);  // the old worker looked at its flags at last
    };
    TestApp app(clock, ownSleeper, sys);
    app.SetArgumentText(L"prgpath=" + prg + L" -NoDialogRepl");
    ASSERT_TRUE(app.InitInstance());
    EXPECT_EQ(pauses, 6) << "the wait for the old worker ended on the old quit";
    ASSERT_TRUE(app.BlockInitialized());
    ASSERT_TRUE(keeper.Read());
    EXPECT_EQ(keeper.Data().QuitRequested, 0) << "the old quit was carried into the new block";
    EXPECT_EQ(keeper.Data().StopRelay, 0);
    EXPECT_EQ(ReadUtf16(kErrFile).find(L"A quit request arrived while Tandrel was starting"), std::wstring::npos);

    // The loop starts a set; a quit for this supervisor then ends it.
    ownSleeper.onSleep = [&](size_t) {
        if (ownSleeper.sleeps.back() != 5000) return;
        BlockRequests(keeper).RequestQuit();
        for (size_t n = 0; n < sys.processes.size(); ++n) sys.EndProcess(n);
    };
    EXPECT_EQ(app.Run(), 0);
    EXPECT_GT(sys.processes.size(), 2u) << "no worker was started";
}

TEST_F(StartupTest, APredecessorsRunningUpdateIsTakenOverAndItsFrameStaysDone) {
    const std::wstring prg = PrgPath(L"UPDATE");
    fakes::FakeControllerOs sys;
    const size_t update = sys.AddForeignProcess(L"Korvex.exe -repl=update");
    SupervisorState record;
    record.supervisor.block = SharedMemoryNameOf(prg);
    record.supervisor.nextUpdate = clock.Now() + 3600;  // its frame ends in an hour
    WorkerRecord w;
    w.kind = WorkerKind::Update;
    w.state = WorkerState::Running;
    w.pid = sys.processes[update].pid;
    w.created = sys.processes[update].created;
    record.workers.push_back(w);
    sys.wholeFiles[L"C:\\WORK\\Tandrel.state"] = SerializeState(record);

    fakes::FakeSleeper ownSleeper(&clock);
    TestApp app(clock, ownSleeper, sys);
    app.SetArgumentText(L"prgpath=" + prg + L" -NoDialogRepl");
    ASSERT_TRUE(app.InitInstance());
    // Not waited for (it ignores stop flags), not terminated: it is this
    // supervisor's update now, so no second one starts beside it.
    EXPECT_TRUE(ownSleeper.sleeps.empty());
    EXPECT_TRUE(sys.terminations.empty());
    ASSERT_NE(app.Scheduler().UpdateProcess(), nullptr);
    EXPECT_EQ(sys.ProcessOf(app.Scheduler().UpdateProcess()), &sys.processes[update]);
    EXPECT_EQ(app.Scheduler().NextStart(), clock.Now() + 3600);
    EXPECT_NE(ReadUtf16(kErrFile).find(L"The update worker of the previous Tandrel (process " +
                                       std::to_wstring(w.pid) + L") still runs: it is taken over."),
              std::wstring::npos);
    SupervisorState now;
    ASSERT_TRUE(ParseState(sys.wholeFiles[L"C:\\WORK\\Tandrel.state"], now));
    ASSERT_EQ(now.workers.size(), 1u);
    EXPECT_EQ(now.workers[0].pid, w.pid);
    EXPECT_EQ(now.workers[0].created, w.created);
}

TEST_F(StartupTest, ALockWordLeftByAnEndedPartyIsTakenOverAndTheBlockWritten) {
    struct Case {
        const wchar_t* tag;
        DWORD noted;         // the holder's note; 0: none (a worker program)
        bool holderRuns;
        bool written;
        const wchar_t* errLine;
    };
    const Case cases[] = {
        // A party of this system that ended inside its locked section.
        {L"ENDED_PARTY", 4242, false, true, L"its holder, process 4242 of this system, has ended; the lock was taken over."},
        // No note and no worker of this installation runs: nobody alive can hold it.
        {L"NO_NOTE", 0, false, true, L"no worker and no party of this system that could hold it runs any more"},
        // A party of this system that still runs keeps it.
        {L"LIVE_PARTY", 4242, true, false, L"by process 4242 (Tandrelctl.exe) of this system, which still runs; it is left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.tag, c.tag + wcslen(c.tag)));
        NewDirectory();
        const std::wstring prg = PrgPath(c.tag);
        ReplMemManager other;
        ASSERT_TRUE(other.Attach(SharedMemoryNameOf(prg).c_str()));
        if (c.noted) other.NoteHolderIdentity(c.noted);
        ASSERT_TRUE(other.Lock());
        fakes::FakeControllerOs sys;
        if (c.noted) sys.otherProcesses[c.noted] = c.holderRuns;
        fakes::FakeSleeper ownSleeper(&clock);
        TestApp app(clock, ownSleeper, sys);
        app.SetArgumentText(L"prgpath=" + prg + L" -NoDialogRepl");
        ASSERT_TRUE(app.InitInstance());

        // One lock wait of 101 sleeps decides; a live holder's word costs
        // the write its own wait too (it is tried again in the loop).
        EXPECT_EQ(ownSleeper.sleeps.size(), c.written ? 101u : 202u);
        EXPECT_EQ(app.BlockInitialized(), c.written);
        if (c.written) {
            EXPECT_EQ(other.NotedHolder(), 0u) << "taken over, written and freed";
            ASSERT_TRUE(other.Read());
            EXPECT_EQ(other.Data().Initialized, 1);
            EXPECT_EQ(std::wstring(other.Data().Texts[TextClose]), L"#TxREPL601 Close");
        } else {
            EXPECT_TRUE(other.WordHeld());
            EXPECT_EQ(other.NotedHolder(), c.noted) << "a live holder keeps its word";
            other.Unlock();
        }
        const std::wstring errors = ReadUtf16(kErrFile);
        EXPECT_NE(errors.find(c.errLine), std::wstring::npos) << std::string(errors.begin(), errors.end());
    }
}

TEST_F(StartupTest, SupervisorCutsALongPrgPath) {
    std::wstring prg = PrgPath(L"LONG\\");
    prg.append(300 - prg.size(), L'x');
    TestApp app(clock, sleeper, os);
    app.SetArgumentText(L"prgpath=" + prg + L" -NoDialogRepl");
    ASSERT_TRUE(app.InitInstance());
    ReplMemManager observer;
    ASSERT_TRUE(observer.Attach(app.Names().sharedMemoryName.c_str()));
    ASSERT_TRUE(observer.Read());
    EXPECT_EQ(std::wstring(observer.Data().PrgPath), ToUpper(prg).substr(0, 259));
    EXPECT_EQ(observer.Data().Initialized, 1);
}

TEST_F(StartupTest, FailedMutexCreationEndsTheStart) {
    // An object of another kind under the mutex's name makes the creation
    // fail; the error code is reported, the block is left alone.
    const std::wstring prg = PrgPath(L"CLASH");
    const std::wstring mutexName = L"C//TANDREL_UT/" + std::to_wstring(::GetCurrentProcessId()) + L"/CLASH";
    fw::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, mutexName.c_str()));
    ASSERT_TRUE(event.valid());
    TestApp app(clock, sleeper, os);
    app.SetArgumentText(L"prgpath=" + prg + L" -NoDialogRepl");
    EXPECT_FALSE(app.InitInstance());
    EXPECT_FALSE(app.Mutex().IsValid());
    EXPECT_EQ(app.Mutex().LastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(app.ReplMem().IsAttached());
    EXPECT_EQ(ReadUtf16(kErrFile), L"\xFEFF" + std::wstring(kStamp) + L" :D(Error  )CreateMutex error: 6\r\n");
}

// The application layer: InitInstance decides whether Run follows.
class ScriptedApp : public fw::Application {
public:
    BOOL InitInstance() override {
        seenArguments = ArgumentText();
        if (exitCodeInInit) SetExitCode(exitCodeInInit);
        return initResult;
    }
    int Run() override {
        ++runs;
        return 7;
    }
    BOOL initResult = TRUE;
    int exitCodeInInit = 0;
    int runs = 0;
    std::wstring seenArguments;
};

TEST(ApplicationLayer, InitInstanceDecidesWhetherRunFollows) {
    {
        ScriptedApp app;
        EXPECT_EQ(app.Main(nullptr, L"prgpath=x -NoDialogRepl"), 7);
        EXPECT_EQ(app.runs, 1);
        EXPECT_EQ(app.seenArguments, L"prgpath=x -NoDialogRepl");
    }
    {
        ScriptedApp app;
        app.initResult = FALSE;
        EXPECT_EQ(app.Main(nullptr, nullptr), 0);
        EXPECT_EQ(app.runs, 0);
        EXPECT_EQ(app.seenArguments, L"");
    }
    {
        ScriptedApp app;
        app.initResult = FALSE;
        app.exitCodeInInit = 255;
        EXPECT_EQ(app.Main(nullptr, L""), 255);
        EXPECT_EQ(app.runs, 0);
    }
}

TEST(ApplicationLayer, ArgumentsOfACommandLine) {
    struct Case {
        const wchar_t* commandLine;
        const wchar_t* arguments;
    };
    const Case cases[] = {
        {L"\"C:\\Program Files\\Tandrel.exe\" prgpath=\"c:\\a b\" -NoDialogRepl",
         L"prgpath=\"c:\\a b\" -NoDialogRepl"},
        {L"Tandrel.exe \t -TraceRepl", L"-TraceRepl"},
        {L"Tandrel.exe", L""},
        {L"\"C:\\x\\Tandrel.exe\"", L""},
        {L"\"unclosed quote", L""},
        {L"", L""},
    };
    for (const Case& c : cases) EXPECT_EQ(fw::Application::ArgumentsOf(c.commandLine), c.arguments);
    EXPECT_EQ(fw::Application::ArgumentsOf(nullptr), L"");
}

}  // namespace
