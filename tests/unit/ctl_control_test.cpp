// Tandrelctl's logic: its command line, which installation it works on, what
// status decides from a block and how it says so (text and JSON), the log
// command and the quit and restart requests. The block and the mutex are real
// kernel objects with names of this test process; the service, the clock and
// the sleeper are fakes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include <windows.h>
#include <sddl.h>
#include <psapi.h>

#include "Control.h"
#include "FakeClock.h"
#include "Files.h"
#include "Handles.h"
#include "JsonReader.h"
#include "ReplMemManager.h"
#include "TextUtil.h"
#include "ctl_fakes.h"

namespace {

using fakes::JsonReader;
using fakes::JsonValue;

// Lossy on purpose: anything outside printable ASCII becomes '?', so "ä" and a control character
// look alike. The tests use it for traces and failure messages; comparisons are made on the wide
// text itself.
std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
    return s;
}

// UTF-8 as the console writer makes it; refuses unpaired surrogates.
bool ToUtf8(const std::wstring& text, std::string& out) {
    // The empty text is handled apart, since WideCharToMultiByte returns 0 for a length of zero
    // and the check of n below would take that for a failure.
    out.clear();
    if (text.empty()) return true;
    // The first call only measures. WC_ERR_INVALID_CHARS makes it return 0 for a lone surrogate
    // instead of putting a replacement character in its place, which is how the refusal comes
    // about.
    const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    out.assign(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), &out[0], n,
                          nullptr, nullptr);
    return true;
}

// A scratch folder, stands in for WSPATH; removed with its files.
struct ScratchDir {
    // The counter is shared by all instances, so two folders with the same tag in one process
    // differ, and the process id keeps test processes that run at the same time apart.
    explicit ScratchDir(const wchar_t* tag) {
        static int counter = 0;
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        // GetTempPathW ends its result with a backslash, so the folder name follows without one.
        // The finished path has none at its end, and users of it add their own.
        path = std::wstring(temp) + L"tandrel_" + tag + L"_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
               std::to_wstring(++counter);
        ::CreateDirectoryW(path.c_str(), nullptr);
    }
    // Deletes the plain files directly in the folder. The entries "." and ".." are passed to
    // DeleteFileW too, which just fails for them. A test that made a subfolder here would leave
    // the whole folder behind.
    ~ScratchDir() {
        WIN32_FIND_DATAW fd;
        fw::UniqueFind find(::FindFirstFileW((path + L"\\*").c_str(), &fd));
        if (find) {
            do {
                ::DeleteFileW((path + L"\\" + fd.cFileName).c_str());
            } while (::FindNextFileW(find.get(), &fd));
        }
        // The search handle must be closed before the folder is removed, because an open search
        // keeps the directory in use. Waiting for the destructor of find would be too late.
        find.reset();
        ::RemoveDirectoryW(path.c_str());
    }
    // Writes bytes as a file of the folder; returns its full path.
    std::wstring Write(const wchar_t* name, const std::string& bytes) const {
        const std::wstring file = path + L"\\" + name;
        // Binary mode, so that the C runtime does not turn a 0x0A byte inside UTF-16 data into CR
        // LF.
        FILE* f = _wfopen(file.c_str(), L"wb");
        if (f) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        return file;
    }
    std::wstring path;
};

// The in-memory bytes of the text, two for each unit on Windows, without a terminator or a byte
// order mark. A test that wants a mark puts \xFEFF at the head of its text.
std::string Utf16Bytes(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// 2026-03-05 14:07:09 local (CET) in the fake clock.
const int64_t kNow = fakes::UtcSeconds(2026, 3, 5, 13, 7, 9);

// One product path with names of this test process, and what a supervisor
// for it would leave: its mutex and its block.
struct Installation {
    // Each instance gets a path of its own, and the mutex and block names derive from that path.
    // So the cases of one test, or two test processes side by side, do not meet each other's
    // kernel objects.
    Installation() {
        static int counter = 0;
        prgPath = L"C:\\TANDREL_CTL\\" + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
        mutexName = MutexNameOf(prgPath);
    }

    // Creates the mutex without owning it: a supervisor counts as running because the name exists,
    // not because somebody holds it. It lasts as long as this handle, so a test ends the
    // supervisor with mutex.reset(). An ASSERT here only leaves the helper, which is why callers
    // wrap these helpers in ASSERT_NO_FATAL_FAILURE.
    void Mutex(const std::wstring& prefix = L"") {
        mutex.reset(::CreateMutexW(nullptr, FALSE, (prefix + mutexName).c_str()));
        ASSERT_TRUE(mutex.valid());
    }
    // The prefix must be the one given to Mutex, as the command looks for a block under the name
    // of the mutex it found plus _SHAREDMEM.
    void Block(const std::wstring& prefix = L"") {
        ASSERT_TRUE(block.Attach((prefix + mutexName + L"_SHAREDMEM").c_str()));
    }
    // A running supervisor whose workers wrote their sections `age` seconds ago.
    void Supervisor(const std::wstring& prefix = L"", int64_t age = 3) {
        // The mutex and the block come first, then the fields are filled in through Data() and
        // Write puts them into the shared block. With the default age of 3 both sections read as
        // written at 14:07:06 on the fake clock.
        Mutex(prefix);
        Block(prefix);
        ReplMemData& d = block.Data();
        d.Initialized = 1;
        d.TextsValid = 1;
        block.SetPrgPath(ToUpper(prgPath).c_str());
        d.RelayStatus.StartTime = kNow - 3600;
        d.RelayStatus.LastTime = kNow - age;
        CopyBounded(d.RelayStatus.Files, kFilesUnits, L"REL1.xml\r\nREL2.xml");
        d.PushStatus.StartTime = kNow - 3600;
        d.PushStatus.LastTime = kNow - age;
        CopyBounded(d.PushStatus.Files, kFilesUnits, L"PSH1.xml");
        ASSERT_TRUE(block.Write());
    }
    // Reads before it edits, because Write puts back the whole data. Flags that the command has
    // set in the meantime survive this way: the quit test sets ControllerEnded from here and still
    // finds QuitRequested at 1 afterwards.
    void Change(const std::function<void(ReplMemData&)>& edit) {
        ASSERT_TRUE(block.Read());
        edit(block.Data());
        ASSERT_TRUE(block.Write());
    }

    std::wstring prgPath;
    std::wstring mutexName;
    // Holds the mutex name in existence. Resetting it while block stays attached gives the state
    // of a supervisor that has gone but whose block is still held by somebody.
    fw::UniqueHandle mutex;
    // The test's own attachment to the block, separate from the one the command makes. What the
    // command changed shows up in Data() only after another Read.
    ReplMemManager block;
};

// GoogleTest builds a new fixture for each test, so the fakes start fresh there, but they are
// shared by all cases of a loop inside one test. Tests go through Run, or build a ControlContext
// themselves when they need another sleeper.
class Control : public ::testing::Test {
protected:
    void SetUp() override { clock.Set(kNow); }

    // Clears the wide output and error text before each run, but nothing else. os.outUtf8,
    // os.probed and sleeper.sleeps go on growing over several runs, so a test that checks them has
    // to clear them itself or allow for what came before.
    int Run(std::vector<std::wstring> args) {
        os.out.clear();
        os.err.clear();
        ControlContext ctx{os, clock, sleeper};
        return RunControl(args, ctx);
    }

    // The output as parsed JSON.
    JsonValue ParsedOut() {
        // The strict conversion makes a lone surrogate anywhere in the output a failure of its
        // own. EXPECT is used because ASSERT works only in functions returning void; after a
        // failure the caller goes on with whatever v holds.
        std::string utf8;
        EXPECT_TRUE(ToUtf8(os.out, utf8)) << "unpaired surrogate in the output";
        JsonValue v;
        size_t at = 0;
        EXPECT_TRUE(JsonReader::Parse(utf8, v, &at)) << "not JSON at byte " << at << ": " << utf8;
        return v;
    }

    // The supervisor's record as it writes it, its heartbeat `beat` seconds
    // old on both clocks.
    SupervisorState Record(const Installation& inst, int64_t beat = 2, const std::wstring& prefix = L"") {
        // The block name has to include the prefix the supervisor was set up with. Status compares
        // it with the block it opened and reports a record with another name as that of another
        // supervisor.
        SupervisorState s;
        s.supervisor.pid = 4242;
        s.supervisor.block = prefix + inst.mutexName + L"_SHAREDMEM";
        s.supervisor.started = kNow - 7200;
        s.supervisor.heartbeat = kNow - beat;
        // The monotonic clock counts milliseconds, the wall clock seconds: a beat of 2 puts this
        // 2000 below the current tick. Tests move one of the two times alone to show which of them
        // is used.
        s.supervisor.heartbeatTick = clock.MonotonicMs() - static_cast<uint64_t>(beat) * 1000;
        s.supervisor.state = SupervisorRunState::Running;
        return s;
    }
    // A pid of 0 stands for a worker without a process. Its creation and start times are then 0 as
    // well and upFor has no effect.
    static WorkerRecord Worker(WorkerKind kind, const std::wstring& location, WorkerState state, DWORD pid,
                               int64_t upFor, int64_t starts) {
        WorkerRecord w;
        w.kind = kind;
        w.location = location;
        w.state = state;
        w.pid = pid;
        // Any nonzero value that differs between processes will do here: pid 100 gives 1100.
        w.created = pid ? 1000 + pid : 0;
        w.started = pid ? kNow - upFor : 0;
        w.starts = starts;
        return w;
    }
    // Adds a last exit to a copy and leaves the state alone, so it fits a worker that waits as
    // well as one that runs again. A worker up for 20 s whose last exit was 21 s ago was started
    // one second after it.
    static WorkerRecord Ended(WorkerRecord w, DWORD code, int64_t ago) {
        w.hasExit = true;
        w.exitCode = code;
        w.exitTime = kNow - ago;
        return w;
    }

    ctlfakes::FakeControlOs os;
    fakes::FakeClock clock;
    // Records the sleeps instead of waiting, so tests of lock retries and of the quit wait take no
    // real time and can count the steps.
    fakes::FakeSleeper sleeper;
};

// Where the test command collects metrics outputs for the format checker.
void KeepMetricsSample(const wchar_t* name, const std::string& text) {
    wchar_t dir[MAX_PATH];
    // Returns 0 when the variable is not set and the needed size when the buffer is too small.
    // Both mean that no sample is kept, so an ordinary test run writes nothing.
    const DWORD n = ::GetEnvironmentVariableW(L"TANDREL_METRICS_SAMPLES", dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    DWORD error = 0;
    EXPECT_TRUE(fw::WriteFileAtomically(std::wstring(dir) + L"\\" + name, text, error)) << "error " << error;
}

}  // namespace

// A refused command line must give all of this: exit code 3, the reason and a pointer to the help
// on the error output, and nothing on standard output, so that a script reading the latter does
// not take an error for a result.
TEST_F(Control, BadArgumentsAreRefusedWithTheirReason) {
    struct Case {
        std::vector<std::wstring> args;
        // Only a part of the error text, so a case can name just the piece that matters, such as
        // the quoted value.
        const wchar_t* message;
    };
    // Limits are tried just outside their range: 86401 for --wait, whose maximum is 86400, and 0
    // for the --lines of log, which status accepts. The last case has an escape character in an
    // argument: it must come back as the visible text \x1B, or the message itself would send a
    // control sequence to the console.
    const Case cases[] = {
        {{}, L"no command given"},
        {{L"stat"}, L"unknown command \"stat\""},
        {{L"status", L"PRGPATH=c:\\x", L"--bogus"}, L"unknown argument \"--bogus\""},
        {{L"status", L"c:\\x"}, L"unknown argument \"c:\\x\""},
        {{L"status", L"PRGPATH="}, L"PRGPATH= needs a value"},
        {{L"status", L"PRGPATH=  "}, L"PRGPATH= needs a value"},
        {{L"status", L"PRGPATH=c:\\a", L"prgpath=c:\\b"}, L"PRGPATH= is given twice"},
        {{L"status", L"--stale"}, L"--stale needs a number"},
        {{L"status", L"--stale", L"-1"}, L"--stale needs a whole number of seconds, not \"-1\""},
        {{L"status", L"--stale", L"10s"}, L"not \"10s\""},
        {{L"status", L"--stale", L"99999999999"}, L"not \"99999999999\""},
        {{L"status", L"--lines", L"x"}, L"--lines needs a whole number from 0 to 1000000"},
        {{L"status", L"--wait", L"5"}, L"status does not take --wait"},
        {{L"status", L"--errors"}, L"status does not take --errors"},
        {{L"quit", L"--json"}, L"quit does not take --json"},
        {{L"quit", L"WSPATH=c:\\w"}, L"quit does not take WSPATH="},
        {{L"quit", L"--wait"}, L"--wait needs a number"},
        {{L"quit", L"--wait", L"86401"}, L"from 0 to 86400"},
        {{L"quit", L"--wait", L"1", L"--wait", L"2"}, L"--wait is given twice"},
        {{L"restart", L"--wait", L"5"}, L"restart does not take --wait"},
        {{L"log", L"--lines", L"0"}, L"--lines needs a whole number from 1 to 1000000"},
        {{L"log", L"--stale", L"5"}, L"log does not take --stale"},
        {{L"status", L"bad\x1b[2Jtext"}, L"unknown argument \"bad\\x1B[2Jtext\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.message));
        EXPECT_EQ(Run(c.args), ExitUnknown);
        EXPECT_NE(os.err.find(c.message), std::wstring::npos) << Narrow(os.err);
        EXPECT_NE(os.err.find(L"Tandrelctl --help"), std::wstring::npos);
        EXPECT_EQ(os.out, L"");
    }
}

// Help is found wherever it stands and in any case: the last argument list has an unknown option
// before --HELP and still ends with exit code 0 and an empty error output.
TEST_F(Control, HelpWinsAndGoesToStandardOutput) {
    for (const std::vector<std::wstring>& args : std::vector<std::vector<std::wstring>>{
             {L"--help"}, {L"-h"}, {L"/?"}, {L"help"}, {L"status", L"--bogus", L"--HELP"}}) {
        EXPECT_EQ(Run(args), ExitOk);
        EXPECT_NE(os.out.find(L"Tandrelctl status  [PRGPATH=<path>]"), std::wstring::npos);
        EXPECT_EQ(os.err, L"");
    }
}

// Command, options and parameter names match in any case. Values keep their case but lose the
// blanks around them: "wspath= d:\w " gives d:\w.
TEST_F(Control, GoodArgumentsAreParsed) {
    ControlArgs a;
    std::wstring error;
    ASSERT_TRUE(ParseControlArgs({L"STATUS", L"prgpath=c:\\x", L"wspath= d:\\w ", L"--JSON", L"--stale", L"30",
                                  L"--lines", L"0"},
                                 a, error));
    EXPECT_EQ(a.command, ControlCommand::Status);
    EXPECT_EQ(a.prgPath, L"c:\\x");
    EXPECT_EQ(a.wsPath, L"d:\\w");
    EXPECT_TRUE(a.json);
    EXPECT_EQ(a.staleSeconds, 30);
    EXPECT_EQ(a.lines, 0);

    // The same ControlArgs is passed again on purpose. The 30 left in staleSeconds by the first
    // call must be back at its default, so the parser has to reset the whole structure rather than
    // only fill in what is given.
    ASSERT_TRUE(ParseControlArgs({L"quit", L"--wait", L"0"}, a, error));
    EXPECT_EQ(a.command, ControlCommand::Quit);
    EXPECT_EQ(a.waitSeconds, 0);
    EXPECT_EQ(a.staleSeconds, kDefaultStaleSeconds);

    ASSERT_TRUE(ParseControlArgs({L"log", L"--errors", L"--lines", L"7"}, a, error));
    EXPECT_TRUE(a.errors);
    EXPECT_EQ(a.lines, 7);
}

// The product path comes from the command line if given, else from the service, and is put in
// upper case; the folder keeps its spelling. The service's folder is taken over only if the
// resolved product path is the service's own, since otherwise the logs and the record of another
// installation would be read.
TEST_F(Control, InstallationFromTheCommandLineOrTheService) {
    struct Case {
        const wchar_t* what;
        const wchar_t* storedPrg;  // null: not stored
        const wchar_t* storedWs;
        const wchar_t* givenPrg;  // null: not given
        const wchar_t* givenWs;
        bool ok;
        const wchar_t* prg;
        const wchar_t* prgFrom;
        const wchar_t* ws;
        const wchar_t* wsFrom;
    };
    // In the second case c:/prg differs from the stored C:\PRG in case and slash, yet it counts as
    // the same path and so gets the service's folder. The result keeps the slash as given: C:/PRG.
    const Case cases[] = {
        {L"service only", L"C:\\PRG", L"D:\\WS", nullptr, nullptr, true, L"C:\\PRG", L"service", L"D:\\WS", L"service"},
        {L"the service's path, written otherwise", L"C:\\PRG", L"D:\\WS", L"c:/prg", nullptr, true, L"C:/PRG",
         L"command line", L"D:\\WS", L"service"},
        {L"another path: its folder is unknown", L"C:\\PRG", L"D:\\WS", L"c:\\other", nullptr, true, L"C:\\OTHER",
         L"command line", L"", L""},
        {L"another path with its folder", L"C:\\PRG", L"D:\\WS", L"c:\\other", L"e:\\w", true, L"C:\\OTHER",
         L"command line", L"e:\\w", L"command line"},
        {L"no service", nullptr, nullptr, L"c:\\x", nullptr, true, L"C:\\X", L"command line", L"", L""},
        {L"no service, nothing given", nullptr, nullptr, nullptr, nullptr, false, L"", L"", L"", L""},
        {L"a blank stored path counts as none", L"  ", L"D:\\WS", nullptr, nullptr, false, L"", L"", L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.what));
        // The fake outlives the loop round, so parameters stored by the previous case must go
        // before this one stores its own.
        os.parameters.clear();
        if (c.storedPrg) os.parameters[L"PRGPATH"] = c.storedPrg;
        if (c.storedWs) os.parameters[L"WSPATH"] = c.storedWs;
        ControlArgs args;
        if (c.givenPrg) args.prgPath = c.givenPrg;
        if (c.givenWs) args.wsPath = c.givenWs;
        ControlTarget t;
        std::wstring error;
        EXPECT_EQ(ResolveTarget(args, os, true, t, error), c.ok);
        if (!c.ok) {
            EXPECT_NE(error.find(L"no PRGPATH= given"), std::wstring::npos);
            // After a refusal the target has no agreed content, so its fields are not compared.
            continue;
        }
        EXPECT_EQ(t.prgPath, c.prg);
        EXPECT_EQ(t.prgPathFrom, c.prgFrom);
        EXPECT_EQ(t.wsPath, c.ws);
        EXPECT_EQ(t.wsPathFrom, c.wsFrom);
    }
    // Through the program: exit 3 and the reason.
    os.parameters.clear();
    EXPECT_EQ(Run({L"status"}), ExitUnknown);
    EXPECT_NE(os.err.find(L"has none stored"), std::wstring::npos) << Narrow(os.err);
}

// No folder is given or stored here, so no supervisor record is consulted and the verdict rests on
// the mutex and the block alone. A running supervisor without a record is therefore OK in this
// test, while StatusJudgesTheLoopAndEachWorkerFromTheRecord, which gives a folder, expects a
// warning when the record is absent.
TEST_F(Control, StatusDecidesTheExitCodeFromTheBlock) {
    struct Case {
        const char* what;
        // Sets up the case's Installation. An ASSERT in one of these lambdas ends only the lambda,
        // and the ASSERT_NO_FATAL_FAILURE around the call turns that into the end of the test.
        std::function<void(Installation&)> arrange;
        int code;
        std::vector<std::wstring> problems;  // in order, each a part of the text
    };
    // The number of problems must match exactly, so each case also shows what is not reported. The
    // threshold itself still passes: sections 600 s old are OK, and 601 s gives one warning for
    // each of the two sections.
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
             // A LastTime of 0 means that the section was not written yet. It must not be turned
             // into an age, which would be counted from 1970.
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
             // The mutex still exists here, so the set flag alone makes the result critical, and
             // the absence of a supervisor is not reported besides.
             i.Change([](ReplMemData& d) { d.ControllerEnded = 1; });
         },
         ExitCritical,
         {L"the controller has ended (ControllerEnded is set)"}},
        {"a quit one: ended and gone, its block still held",
         [](Installation& i) {
             i.Supervisor();
             // Three steps as a quit leaves them: the request, the ended flag, then the mutex
             // gone. The request is still set in the block but no longer listed as a problem,
             // since a supervisor that has gone is not ending any more.
             ASSERT_TRUE(i.block.RequestQuit());
             i.Change([](ReplMemData& d) { d.ControllerEnded = 1; });
             i.mutex.reset();
         },
         ExitCritical,
         {L"no supervisor runs", L"the controller has ended"}},
        {"the lock left held",
         [](Installation& i) {
             i.Supervisor();
             // The lock stays held through both status runs of the loop below and is given back at
             // the loop's end. Status needs the lock to read the block, so it has to give up and
             // say so.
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
    // Indexed by the exit code: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN. The table's order is thus
    // tied to the values of the Exit constants.
    const wchar_t* const names[] = {L"OK", L"WARNING", L"CRITICAL", L"UNKNOWN"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst;
        ASSERT_NO_FATAL_FAILURE(c.arrange(inst));

        EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"--json"}), c.code) << Narrow(os.out);
        const JsonValue v = ParsedOut();
        EXPECT_EQ(v[L"exitCode"].number, c.code);
        EXPECT_EQ(v[L"status"].text, names[c.code]);
        // ASSERT rather than EXPECT, because the loop below indexes the parsed items by the
        // expected count and would run past their end if there were fewer.
        ASSERT_EQ(v[L"problems"].items.size(), c.problems.size()) << Narrow(os.out);
        for (size_t k = 0; k < c.problems.size(); ++k)
            EXPECT_NE(v[L"problems"].items[k].text.find(c.problems[k]), std::wstring::npos)
                << Narrow(v[L"problems"].items[k].text);

        // The text form begins with the same verdict.
        EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath}), c.code);
        const std::wstring verdict = std::wstring(names[c.code]) + L": ";
        EXPECT_EQ(os.out.substr(0, verdict.size()), verdict) << Narrow(os.out);
        // Gives back the lock that one case leaves held, after both output forms have been
        // checked. Cases that attached no block have nothing to unlock.
        if (inst.block.IsAttached()) inst.block.Unlock();
    }
}

// The supervisor's objects as another account's default security leaves them
// to us: the block exists, but we may not open it for the lock.
TEST_F(Control, ABlockWeMayNotOpenIsUnknownNotCritical) {
    Installation inst;
    ASSERT_NO_FATAL_FAILURE(inst.Mutex());
    // The access list lets everyone have one right that is not enough to map the section, so even
    // this process, which creates it, is refused when it opens the name again.
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x00100000;;;WD)", SDDL_REVISION_1, &sd,
                                                                       nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    // The handle from the creation has its access whatever the descriptor says, and it keeps the
    // section alive while the command tries to open it. The descriptor is needed only for this
    // call and is freed right after it.
    fw::UniqueHandle denied(::CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, kReplMemSize,
                                                 (inst.mutexName + L"_SHAREDMEM").c_str()));
    ::LocalFree(sd);
    ASSERT_TRUE(denied.valid());

    // Being refused tells nothing about the supervisor's health, so the answer is 3 and not 2. The
    // mutex could be opened, so running is still true, and the denied block is the only problem
    // listed.
    EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"--json"}), ExitUnknown) << Narrow(os.out);
    const JsonValue v = ParsedOut();
    EXPECT_EQ(v[L"status"].text, L"UNKNOWN");
    EXPECT_TRUE(v[L"supervisor"][L"running"].boolean);
    EXPECT_EQ(v[L"block"][L"error"].number, ERROR_ACCESS_DENIED);
    ASSERT_EQ(v[L"problems"].items.size(), 1u);
    EXPECT_EQ(v[L"problems"].items[0].text, L"access to the block " + inst.mutexName + L"_SHAREDMEM denied (error 5)");

    // Both requests meet the same refusal, since they have to open the block before they can set a
    // flag. Their message also tells the operator which account to use.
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
        // OpenFileMappingW opens existing sections only, so a valid handle would mean that the
        // status run had left a block under this name.
        fw::UniqueHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()));
        EXPECT_FALSE(mapping.valid()) << Narrow(name);
    }
    // The global names are looked for first.
    ASSERT_GE(os.probed.size(), 2u);
    EXPECT_EQ(os.probed[0], kGlobalPrefix + inst.mutexName);
    EXPECT_EQ(os.probed[1], inst.mutexName);
}

TEST_F(Control, StatusTextShowsEverythingAnOperatorAsksFor) {
    Installation inst;
    ASSERT_NO_FATAL_FAILURE(inst.Supervisor(kGlobalPrefix));
    // A mutex that exists but that this account may not open still counts.
    os.mutexAnswers[kGlobalPrefix + inst.mutexName] = ERROR_ACCESS_DENIED;
    // The service belongs to another product path. The status is for the path on the command line,
    // and the service line must say whose service it is, hence the expected "(for PRGPATH
    // C:\OTHER)".
    os.parameters[L"PRGPATH"] = L"C:\\OTHER";
    os.serviceState = SERVICE_RUNNING;
    os.serviceError = ERROR_SUCCESS;

    const ScratchDir dir(L"ctlws");
    const std::wstring& ws = dir.path;
    std::wstring text = L"\xFEFF";
    for (int n = 1; n <= 7; ++n) text += L"line " + std::to_wstring(n) + L"\r\n";
    const std::wstring errLog = dir.Write(L"Tandrel_20260305.err", Utf16Bytes(text));
    // The record gets the global prefix too, so that its block name equals the one the command
    // attaches to.
    SupervisorState record = Record(inst, 2, kGlobalPrefix);
    record.supervisor.lockGiveUps = 4;
    record.supervisor.lockTakeovers = 1;
    // The times are chosen to show each form: 3723 s is 01:02:03, and 90061 s is one day, one
    // hour, one minute and one second, shown as 1d 01:01:01. The exit 90062 s ago falls on
    // 2026-03-04 13:06:07. The literal for the location is split after \x1b, or the digit 1 would
    // become part of the hex escape.
    record.workers = {Worker(WorkerKind::Relay, L"", WorkerState::Running, 100, 3723, 1),
                      Worker(WorkerKind::Orig, L"", WorkerState::Running, 104, 59, 2),
                      Ended(Worker(WorkerKind::Push, L"P\x1b" L"1", WorkerState::Running, 108, 90061, 3), 1, 90062),
                      Ended(Worker(WorkerKind::Update, L"", WorkerState::Waiting, 0, 0, 1), 0, 5000)};
    const std::wstring recordPath = dir.Write(L"Tandrel.state", SerializeState(record));
    EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + ws}), ExitOk);
    const std::wstring upper = ToUpper(inst.prgPath);
    const std::wstring g = std::wstring(kGlobalPrefix) + inst.mutexName;
    // The whole text is compared, so a change of wording, order or spacing shows up here. Each
    // column of the worker table is as wide as its widest cell: LOCATION sets its own width, while
    // 1d 01:01:01 widens UP FOR. Of the seven log lines the default shows the last five.
    const std::wstring expected =
        L"OK: the supervisor runs; relay status 3 s old, push status 3 s old\n"
        L"PRGPATH      : " + upper + L" (command line)\n"
        L"WSPATH       : " + ws + L" (command line)\n"
        L"Supervisor   : running (mutex " + g + L" exists, access denied)\n"
        L"Block        : " + g + L"_SHAREDMEM\n"
        L"Flags        : Initialized=1 ControllerEnded=0 QuitRequested=0 StopPushOrig=0 StopRelay=0 TextsValid=1\n"
        L"Block PRGPATH: " + upper + L"\n"
        L"Relay status : start 2026-03-05 13:07:09, last 2026-03-05 14:07:06 (3 s ago)\n"
        L"    REL1.xml\n"
        L"    REL2.xml\n"
        L"Push status  : start 2026-03-05 13:07:09, last 2026-03-05 14:07:06 (3 s ago)\n"
        L"    PSH1.xml\n"
        L"Workers      : " + recordPath + L": supervisor process 4242, running, heartbeat 2 s ago, lock give-ups 4, "
        L"taken over 1\n"
        L"    KIND   LOCATION STATE   PID UP FOR      STARTS LAST EXIT\n"
        L"    relay  -        running 100 01:02:03    1      -\n"
        L"    orig   -        running 104 00:00:59    2      -\n"
        L"    push   P\\x1B1   running 108 1d 01:01:01 3      code 1 at 2026-03-04 13:06:07\n"
        L"    update -        waiting -   -           1      code 0 at 2026-03-05 12:43:49\n"
        L"Service      : Velmora Orvanta Professional Replicator Service 2009: RUNNING (for PRGPATH C:\\OTHER)\n"
        L"Error log    : " + errLog + L": 7 lines, the last 5:\n"
        L"    line 3\n    line 4\n    line 5\n    line 6\n    line 7\n";
    EXPECT_EQ(os.out, expected) << Narrow(os.out);

    EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + ws, L"--json", L"--lines", L"2"}), ExitOk);
    const JsonValue v = ParsedOut();
    EXPECT_TRUE(v[L"supervisor"][L"running"].boolean);
    EXPECT_TRUE(v[L"supervisor"][L"global"].boolean);
    EXPECT_EQ(v[L"supervisor"][L"error"].number, ERROR_ACCESS_DENIED);
    EXPECT_EQ(v[L"block"][L"name"].text, g + L"_SHAREDMEM");
    EXPECT_EQ(v[L"block"][L"flags"][L"Initialized"].number, 1);
    EXPECT_EQ(v[L"relay"][L"ageSeconds"].number, 3);
    EXPECT_EQ(v[L"relay"][L"last"].text, L"2026-03-05 14:07:06");
    EXPECT_EQ(v[L"relay"][L"lastTime"].number, static_cast<double>(kNow - 3));
    EXPECT_EQ(v[L"relay"][L"files"].text, L"REL1.xml\r\nREL2.xml");
    EXPECT_EQ(v[L"service"][L"state"].text, L"RUNNING");
    EXPECT_EQ(v[L"errorLog"][L"lineCount"].number, 7);
    ASSERT_EQ(v[L"errorLog"][L"lastLines"].items.size(), 2u);
    EXPECT_EQ(v[L"errorLog"][L"lastLines"].items[1].text, L"line 7");
    EXPECT_EQ(v[L"record"][L"heartbeatAgeSeconds"].number, 2);
    EXPECT_EQ(v[L"record"][L"pid"].number, 4242);
    ASSERT_EQ(v[L"workers"].items.size(), 4u);
    const JsonValue& push = v[L"workers"].items[2];
    EXPECT_EQ(push[L"kind"].text, L"push");
    // JSON carries the escape character itself, whereas the text form above shows it as \x1B.
    EXPECT_EQ(push[L"location"].text, L"P\x1b" L"1");
    EXPECT_EQ(push[L"state"].text, L"running");
    EXPECT_EQ(push[L"pid"].number, 108);
    EXPECT_EQ(push[L"upSeconds"].number, 90061);
    EXPECT_EQ(push[L"starts"].number, 3);
    EXPECT_EQ(push[L"lastExitCode"].number, 1);
    EXPECT_EQ(push[L"lastExitTime"].number, static_cast<double>(kNow - 90062));
    const JsonValue& update = v[L"workers"].items[3];
    // Has makes sure the key is there with a null value, rather than left out. A worker without a
    // process keeps its keys, so readers of the JSON find the same fields for each worker.
    EXPECT_TRUE(update.Has(L"pid"));
    EXPECT_EQ(update[L"pid"].kind, JsonValue::Null) << Narrow(os.out);
    EXPECT_EQ(update[L"upSeconds"].kind, JsonValue::Null);
    // An exit code of 0 is a real value and must stay apart from null, which stands for having
    // none.
    EXPECT_EQ(update[L"lastExitCode"].number, 0);

    ::DeleteFileW(errLog.c_str());
    // A day without an error log is no problem: the verdict stays OK and the line only says so.
    EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + ws}), ExitOk);
    EXPECT_NE(os.out.find(L"Error log    : " + errLog + L": none today\n"), std::wstring::npos) << Narrow(os.out);
}

TEST_F(Control, JsonCarriesAnyTextOfTheBlockUnchanged) {
    // Every control character, quotes, backslashes, a pair outside the BMP,
    // and halves of pairs that cannot be UTF-8 at all.
    std::wstring hostile;
    // Starts at 1, because a zero unit would end the text when it is copied into the block through
    // c_str().
    for (wchar_t c = 1; c < 0x20; ++c) hostile += c;
    hostile += L"\"\\/ \u00e4\u20ac\U0001F600 \xD800x\xDC00 \x7F end\xDBFF";
    // JsonString alone is checked first. Its result must pass the strict UTF-8 conversion and
    // parse back to the same units, so a lone surrogate has to leave as an escape and not as a raw
    // character.
    for (const std::wstring& text : {hostile, std::wstring(L""), std::wstring(L"plain")}) {
        std::string utf8;
        ASSERT_TRUE(ToUtf8(JsonString(text), utf8));
        JsonValue v;
        ASSERT_TRUE(JsonReader::Parse(utf8, v)) << utf8;
        EXPECT_EQ(v.text, text);
    }

    Installation inst;
    ASSERT_NO_FATAL_FAILURE(inst.Supervisor());
    inst.Change([&](ReplMemData& d) {
        CopyBounded(d.RelayStatus.Files, kFilesUnits, hostile.c_str());
        // A text that fills its field to the last unit, without a terminator.
        for (int k = 0; k < kFilesUnits; ++k) d.PushStatus.Files[k] = L'p';
    });
    EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"--json"}), ExitOk);
    const JsonValue v = ParsedOut();
    EXPECT_EQ(v[L"relay"][L"files"].text, hostile);
    EXPECT_EQ(v[L"push"][L"files"].text, std::wstring(kFilesUnits - 1, L'p'));

    // The text form shows control characters as \xHH: none reaches the console.
    EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath}), ExitOk);
    // Only the line feed and the tab may remain of the control characters. The first two of the
    // text, 1 and 2, must appear as \x01\x02 at the start of an indented file line.
    for (wchar_t c : os.out) EXPECT_TRUE(c >= 0x20 || c == L'\n' || c == L'\t') << static_cast<int>(c);
    EXPECT_NE(os.out.find(L"    \\x01\\x02"), std::wstring::npos);
}

TEST_F(Control, LogPrintsTodaysFileAsText) {
    const ScratchDir dir(L"ctllog");
    const std::wstring& ws = dir.path;
    // A mark, CR LF and a bare LF, a line still being written, an odd byte.
    dir.Write(L"Tandrel_20260305.trace", Utf16Bytes(L"\xFEFFone\r\ntwo\nthree\r\n\r\nfour \u00e4") + "x");
    // The mark and the odd last byte are dropped, both kinds of line end come out as LF, and the
    // unfinished last line is printed with an end of its own.
    EXPECT_EQ(Run({L"log", L"WSPATH=" + ws}), ExitOk);
    EXPECT_EQ(os.out, L"one\ntwo\nthree\n\nfour \u00e4\n");
    // A backslash at the end of the folder must not matter. Empty lines count as lines: the file
    // has five, and its last two are the empty one and "four ä".
    EXPECT_EQ(Run({L"log", L"WSPATH=" + ws + L"\\", L"--lines", L"2"}), ExitOk);
    EXPECT_EQ(os.out, L"\nfour \u00e4\n");

    // A missing log gives a warning with the full path on the error output, and nothing on
    // standard output.
    EXPECT_EQ(Run({L"log", L"WSPATH=" + ws, L"--errors"}), ExitWarning);
    EXPECT_EQ(os.out, L"");
    EXPECT_NE(os.err.find(L"no error log for today: " + ws + L"\\Tandrel_20260305.err"), std::wstring::npos)
        << Narrow(os.err);

    // The service's folder serves its own product path only.
    os.parameters[L"PRGPATH"] = L"C:\\PRG";
    os.parameters[L"WSPATH"] = ws;
    EXPECT_EQ(Run({L"log"}), ExitOk);
    EXPECT_EQ(os.out.substr(0, 4), L"one\n");
    EXPECT_EQ(Run({L"log", L"PRGPATH=c:\\another"}), ExitUnknown);
    EXPECT_NE(os.err.find(L"give WSPATH=<folder>"), std::wstring::npos) << Narrow(os.err);
}

// A restart raises the two stop flags and a quit raises QuitRequested on top, so the supervisor
// tells them apart by that one flag. Without --wait a quit returns at once with exit code 0.
// ControllerEnded and Initialized must stay as they were.
TEST_F(Control, RestartAndQuitSetTheDialogsFlags) {
    struct Case {
        const wchar_t* command;
        int32_t quit, relay, pushOrig;
        const wchar_t* message;
    };
    const Case cases[] = {
        {L"restart", 0, 1, 1, L"Restart requested for PRGPATH "},
        {L"quit", 1, 1, 1, L"Quit requested for PRGPATH "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.command));
        Installation inst;
        ASSERT_NO_FATAL_FAILURE(inst.Supervisor());
        EXPECT_EQ(Run({c.command, L"PRGPATH=" + inst.prgPath}), ExitOk) << Narrow(os.err);
        // rfind with position 0 matches only at the start of the output, which makes this a test
        // for a prefix.
        EXPECT_EQ(os.out.rfind(c.message, 0), 0u) << Narrow(os.out);
        // The command wrote through its own attachment, so the data must be read again before its
        // flags can be seen here.
        ASSERT_TRUE(inst.block.Read());
        EXPECT_EQ(inst.block.Data().QuitRequested, c.quit);
        EXPECT_EQ(inst.block.Data().StopRelay, c.relay);
        EXPECT_EQ(inst.block.Data().StopPushOrig, c.pushOrig);
        EXPECT_EQ(inst.block.Data().ControllerEnded, 0);
        EXPECT_EQ(inst.block.Data().Initialized, 1);
    }
}

TEST_F(Control, RequestsNeedARunningSupervisorAndItsLock) {
    for (const wchar_t* command : {L"quit", L"restart"}) {
        SCOPED_TRACE(Narrow(command));
        {
            // The inner blocks end each Installation before the next begins, and its mutex and
            // block go with it.
            Installation none;
            EXPECT_EQ(Run({command, L"PRGPATH=" + none.prgPath}), ExitCritical);
            EXPECT_NE(os.err.find(L"no supervisor runs"), std::wstring::npos) << Narrow(os.err);
            fw::UniqueHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, (none.mutexName + L"_SHAREDMEM").c_str()));
            EXPECT_FALSE(mapping.valid()) << "a request must not create a block";
        }
        {
            Installation locked;
            ASSERT_NO_FATAL_FAILURE(locked.Supervisor());
            ASSERT_TRUE(locked.block.Lock());
            // The fixture's sleeper still holds the sleeps of the previous command, and the count
            // below is for this run only.
            sleeper.sleeps.clear();
            EXPECT_EQ(Run({command, L"PRGPATH=" + locked.prgPath}), ExitCritical);
            EXPECT_NE(os.err.find(L"was not obtained"), std::wstring::npos) << Narrow(os.err);
            // The command sleeps between two attempts and not after the last one, so there is one
            // sleep fewer than there are attempts.
            EXPECT_EQ(sleeper.sleeps.size(), static_cast<size_t>(ReplMemManager::kLockAttempts - 1));
            locked.block.Unlock();
            ASSERT_TRUE(locked.block.Read());
            EXPECT_EQ(locked.block.Data().StopRelay, 0) << "nothing set without the lock";
        }
    }
}

// The end of the supervisor is recognised by ControllerEnded, even if the mutex still exists. A
// mutex that goes without the flag is critical, because the supervisor did not end in the ordinary
// way. Time running out is only a warning, as the request stays set.
TEST_F(Control, QuitWaitsForTheEndOfTheSupervisor) {
    struct Case {
        const char* what;
        int waitSeconds;
        // Counted from 1: with 3, the change happens during the third sleep and the check after it
        // sees the end, so exactly three sleeps are recorded.
        int actAtSleep;  // 0: nobody acts
        bool setEnded;   // the supervisor sets ControllerEnded (else it only goes)
        bool release;    // its mutex goes
        int code;
        // The wait checks twice a second: 3 s without an end make 6 sleeps, and 0 s make none.
        size_t sleeps;
        const wchar_t* last;  // the last line of the output or error
    };
    const Case cases[] = {
        {"ends after a while", 10, 3, true, true, ExitOk, 3, L"The supervisor has ended (ControllerEnded is set).\n"},
        {"never ends", 3, 0, false, false, ExitWarning, 6,
         L"The supervisor has not ended within 3 s; it is still stopping its workers.\n"},
        {"no time to wait", 0, 0, false, false, ExitWarning, 0, L"The supervisor has not ended within 0 s"},
        {"goes without its flag", 10, 2, false, true, ExitCritical, 2,
         L"the supervisor has gone without setting ControllerEnded\n"},
        {"sets its flag and stays a moment", 10, 4, true, false, ExitOk, 4, L"The supervisor has ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst;
        ASSERT_NO_FATAL_FAILURE(inst.Supervisor());
        fakes::FakeSleeper waits;
        // Plays the supervisor from inside the command's own sleep, so the change comes at a fixed
        // point of the wait without a second thread or real time. It has to be a sleeper of its
        // own, as the action differs for each case.
        waits.onSleep = [&](size_t n) {
            if (static_cast<int>(n) != c.actAtSleep) return;
            if (c.setEnded) inst.Change([](ReplMemData& d) { d.ControllerEnded = 1; });
            if (c.release) inst.mutex.reset();
        };
        // Run is not used here because it would pass the fixture's sleeper, so its clearing of the
        // texts has to be done by hand.
        os.out.clear();
        os.err.clear();
        ControlContext ctx{os, clock, waits};
        EXPECT_EQ(RunControl({L"quit", L"PRGPATH=" + inst.prgPath, L"--wait", std::to_wstring(c.waitSeconds)}, ctx),
                  c.code)
            << Narrow(os.out + os.err);
        EXPECT_EQ(waits.sleeps.size(), c.sleeps);
        // The closing message goes to either stream depending on the result. Joining the two lets
        // the table do without naming the stream.
        const std::wstring all = os.out + os.err;
        EXPECT_NE(all.find(c.last), std::wstring::npos) << Narrow(all);
        ASSERT_TRUE(inst.block.Read());
        // The request must outlast the wait: even after the time has run out the supervisor still
        // finds it and goes on stopping.
        EXPECT_EQ(inst.block.Data().QuitRequested, 1);
    }
}

TEST_F(Control, StatusJudgesTheLoopAndEachWorkerFromTheRecord) {
    struct Case {
        const char* what;
        std::function<void(Installation&, SupervisorState&)> arrange;
        // 0 writes the whole record and 4 leaves off its last four bytes, as if the file had been
        // cut short. With -1 the file is not written at all and the read fails with error 2.
        int cut;  // bytes cut off the record's end; -1: no record
        int code;
        std::vector<std::wstring> problems;  // in order, each a part of the text
    };
    // Two workers that give no cause for complaint, so that a case which uses it is judged only by
    // what it changes afterwards.
    const auto running = [](SupervisorState& s) {
        s.workers = {Worker(WorkerKind::Relay, L"", WorkerState::Running, 100, 60, 1),
                     Worker(WorkerKind::Push, L"P1", WorkerState::Running, 104, 60, 1)};
    };
    // The smallest value is written as -big - 1 in the cases, since its magnitude does not fit
    // into the type.
    const int64_t big = INT64_MAX;
    const Case cases[] = {
        {"a heartbeat at the limit", [&](Installation&, SupervisorState& s) {
             running(s);
             s.supervisor.heartbeat = kNow - 60;
             // Record has already put the tick 2 s back, so 58000 ms more make it 60 s old, which
             // is still within the limit. The next case takes 59000 and reaches 61 s.
             s.supervisor.heartbeatTick -= 58000;
         }, 0, ExitOk, {}},
        {"a heartbeat one second over it", [&](Installation&, SupervisorState& s) {
             running(s);
             s.supervisor.heartbeatTick -= 59000;
         }, 0, ExitCritical, {L"the supervisor's loop has not turned for 61 s (more than 60 s): it is stuck"}},
        {"the wall clock set back an hour since the last pass", [&](Installation&, SupervisorState& s) {
             running(s);
             // The tick still says 2 s, so neither this nor the day's jump in the next case may
             // count. While a monotonic time is recorded, the wall clock has no say about a stuck
             // loop.
             s.supervisor.heartbeat = kNow + 3600;
         }, 0, ExitOk, {}},
        {"the wall clock set forward a day", [&](Installation&, SupervisorState& s) {
             running(s);
             s.supervisor.heartbeat = kNow - 86400;
         }, 0, ExitOk, {}},
        {"a record without the monotonic time, old", [&](Installation&, SupervisorState& s) {
             running(s);
             // A tick of 0 means that none was recorded. Only then is the wall clock's heartbeat
             // used, here 61 s old and so one over the limit.
             s.supervisor.heartbeatTick = 0;
             s.supervisor.heartbeat = kNow - 61;
         }, 0, ExitCritical, {L"has not turned for 61 s"}},
        {"a worker in its crash-loop delay", [&](Installation&, SupervisorState& s) {
             running(s);
             WorkerRecord w = Ended(Worker(WorkerKind::Push, L"P2", WorkerState::Delayed, 0, 0, 5), 3, 10);
             // The start is 50 s ahead, so the worker is still held back. The message gives the
             // starts and the last exit code because these tell the operator how badly it fails.
             w.notBefore = kNow + 50;
             s.workers.push_back(w);
         }, 0, ExitWarning, {L"push worker of location P2 waits for its crash-loop delay (5 starts, last exit code 3)"}},
        {"a worker terminated and not yet ended", [&](Installation&, SupervisorState& s) {
             running(s);
             s.workers[0].state = WorkerState::Ending;
         }, 0, ExitWarning, {L"relay (process 100) was terminated and has not ended yet"}},
        {"a restart, no worker for longer than the stale limit", [&](Installation& i, SupervisorState& s) {
             ASSERT_TRUE(i.block.RequestRestart());
             // Neither relay nor push runs; they ended 700 s and 601 s ago, and the later end
             // counts, hence 601. The update worker ended only 5 s ago but does not reset this
             // time, as the expected message shows.
             s.workers = {Ended(Worker(WorkerKind::Relay, L"", WorkerState::Waiting, 0, 0, 1), 0, 700),
                          Ended(Worker(WorkerKind::Push, L"P1", WorkerState::Stopped, 0, 0, 1), 0, 601),
                          Ended(Worker(WorkerKind::Update, L"", WorkerState::Waiting, 0, 0, 1), 0, 5)};
         }, 0, ExitCritical, {L"a restart is under way and no worker has run for 601 s (more than 600 s)",
                           L"a restart was requested"}},
        {"a restart, the last worker ended at the limit", [&](Installation& i, SupervisorState& s) {
             ASSERT_TRUE(i.block.RequestRestart());
             // 600 s is exactly the stale limit and does not yet exceed it, so only the warning
             // about the restart itself remains.
             s.workers = {Ended(Worker(WorkerKind::Relay, L"", WorkerState::Waiting, 0, 0, 1), 0, 600)};
         }, 0, ExitWarning, {L"a restart was requested"}},
        {"a restart while a worker runs", [&](Installation& i, SupervisorState& s) {
             ASSERT_TRUE(i.block.RequestRestart());
             s.supervisor.started = kNow - 5000;
             // A worker that still runs keeps the restart from counting as hung, although it and
             // the supervisor have been up far longer than the stale limit.
             s.workers = {Worker(WorkerKind::Orig, L"", WorkerState::Running, 100, 4000, 1)};
         }, 0, ExitWarning, {L"a restart was requested"}},
        {"no record", [&](Installation&, SupervisorState&) {}, -1, ExitWarning,
         {L"Tandrel.state cannot be read (error 2)"}},
        {"a record cut short", [&](Installation&, SupervisorState&) {}, 4, ExitWarning, {L"Tandrel.state cannot be read (not a whole record)"}},
        {"another supervisor's record", [&](Installation&, SupervisorState& s) {
             s.supervisor.block = L"OTHER_SHAREDMEM";
         }, 0, ExitWarning, {L"is of another supervisor (block OTHER_SHAREDMEM)"}},
        {"status sections written in the future", [&](Installation& i, SupervisorState& s) {
             running(s);
             // A time ahead of the clock is reported in words and not as a negative age.
             i.Change([](ReplMemData& d) { d.RelayStatus.LastTime = d.PushStatus.LastTime = kNow + 30; });
         }, 0, ExitWarning, {L"relay status last written 30 s in the future", L"push status last written 30 s in the future"}},
        {"times at the ends of their range", [&](Installation& i, SupervisorState& s) {
             running(s);
             // The smallest and largest values reach each subtraction that status makes. The relay
             // age would exceed the type and is expected as its maximum, 9223372036854775807. The
             // tick is 0 so that the extreme heartbeat is really used; lying in the future, it
             // does not count as stuck.
             s.workers[0].started = -big - 1;
             s.workers[1] = Ended(s.workers[1], 1, -big);
             s.supervisor.heartbeatTick = 0;
             s.supervisor.heartbeat = big;
             i.Change([&](ReplMemData& d) {
                 d.RelayStatus.LastTime = -big - 1;
                 d.PushStatus.LastTime = big;
             });
         }, 0, ExitWarning, {L"relay status last written 9223372036854775807 s ago",
                          L"s in the future"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst;
        ASSERT_NO_FATAL_FAILURE(inst.Supervisor());
        // A new folder for each case, so the one without a record cannot find the file of the case
        // before.
        const ScratchDir dir(L"ctlrec");
        // Built before arrange runs, so that a case can spoil single fields of an otherwise
        // healthy record.
        SupervisorState record = Record(inst);
        ASSERT_NO_FATAL_FAILURE(c.arrange(inst, record));
        const std::string text = SerializeState(record);
        if (c.cut >= 0) dir.Write(L"Tandrel.state", text.substr(0, text.size() - static_cast<size_t>(c.cut)));

        EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + dir.path, L"--json"}), c.code)
            << Narrow(os.out);
        const JsonValue v = ParsedOut();
        ASSERT_EQ(v[L"problems"].items.size(), c.problems.size()) << Narrow(os.out);
        for (size_t k = 0; k < c.problems.size(); ++k)
            EXPECT_NE(v[L"problems"].items[k].text.find(c.problems[k]), std::wstring::npos)
                << Narrow(v[L"problems"].items[k].text);
        // Every form of the output is whole, whatever the times held.
        EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + dir.path}), c.code);
        EXPECT_NE(os.out.find(L"Error log    :"), std::wstring::npos) << Narrow(os.out);
        // Metrics succeeds whatever the verdict is, because a collector needs the text most when
        // something is wrong. The verdict travels inside as tandrel_status_code and must equal the
        // exit code of status.
        EXPECT_EQ(Run({L"metrics", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + dir.path}), ExitOk);
        EXPECT_NE(os.outUtf8.find("tandrel_status_code " + std::to_string(c.code) + "\n"), std::string::npos)
            << os.outUtf8;
        // Run does not clear this text. Left in place, the status code line of an earlier case
        // could satisfy the search of a later one.
        os.outUtf8.clear();
    }
}

// The difference saturates at plus or minus INT64_MAX instead of wrapping: 0 minus the smallest
// value would be one more than fits and gives the largest. The lower bound is -INT64_MAX and not
// the smallest value, so the result can be negated without overflow.
TEST(ControlTime, AgesNeverOverflow) {
    const int64_t big = INT64_MAX;
    const struct {
        int64_t now, then, age;
    } cases[] = {
        {100, 40, 60}, {40, 100, -60}, {0, -big - 1, big}, {-big - 1, 0, -big}, {big, -big - 1, big},
        {-big - 1, big, -big}, {big, big, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(AgeSeconds(c.now, c.then), c.age) << c.now << " - " << c.then;
}

// ReadLogLines reads the whole file and serves as the measure: ReadLastLogLines must return
// exactly the end of that list for each count, whatever the line ends and whether or not the file
// begins with a mark.
TEST(ControlLog, TheLastLinesAreTheWholeFilesLastLines) {
    // Lines of many lengths, so that line ends fall on and around the edges of
    // the blocks the file is read in.
    std::wstring body;
    // Since 37 and 101 have no common factor, the lengths run through every value from 0 to 100
    // before they repeat: 0, 37, 74, 10 and so on. That makes roughly 400 KB in all, with empty
    // lines among them.
    for (int n = 0; n < 4000; ++n) body += std::wstring(static_cast<size_t>((n * 37) % 101), L'a' + n % 26) + L"\r\n";
    const struct {
        const char* what;
        std::wstring text;
    } files[] = {
        {"a mark, CR LF ends", L"\xFEFF" + body},
        {"no mark, a last line still being written", body + L"half"},
        {"LF ends and empty lines", L"\xFEFFone\n\n\ntwo\n"},
        {"one line without an end", L"only"},
        {"only the mark", L"\xFEFF"},
        {"empty", L""},
    };
    const ScratchDir dir(L"ctltail");
    for (const auto& f : files) {
        SCOPED_TRACE(f.what);
        const std::wstring path = dir.Write(L"log.trace", Utf16Bytes(f.text));
        std::vector<std::wstring> all;
        DWORD error = 0;
        ASSERT_TRUE(ReadLogLines(path, all, error));
        // Counts from a single line to more than the file holds. For an empty list the size minus
        // one would wrap round to a huge number, so it is replaced by 0.
        for (size_t count : {size_t{1}, size_t{2}, size_t{3}, all.size() > 0 ? all.size() - 1 : 0, all.size(),
                             all.size() + 5}) {
            std::vector<std::wstring> last;
            // A value that none of the files yields, so a call that leaves the count untouched is
            // noticed.
            size_t lineCount = 12345;
            ASSERT_TRUE(ReadLastLogLines(path, count, last, error, &lineCount));
            EXPECT_EQ(lineCount, all.size());
            // Where the expected tail begins: 10 lines and a count of 3 start at index 7. A count
            // larger than the file starts at 0.
            const size_t first = all.size() > count ? all.size() - count : 0;
            EXPECT_EQ(last, std::vector<std::wstring>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end()))
                << "count " << count;
        }
    }
    std::vector<std::wstring> none;
    DWORD error = 0;
    EXPECT_FALSE(ReadLastLogLines(dir.path + L"\\absent.trace", 5, none, error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A log of 3 GiB (sparse: its blocks cost nothing) whose last lines are
// asked for: read whole, it would not even fit into a 32-bit process.
TEST_F(Control, LogLinesOfAHugeFileCostOnlyTheirOwnMemory) {
    const ScratchDir dir(L"ctlhuge");
    const std::wstring path = dir.path + L"\\Tandrel_20260305.trace";
    {
        // Opened without sharing, so the surrounding block must close the file before the command
        // can read it.
        fw::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(file.valid());
        DWORD written = 0;
        // The literal is split because the f of "first" is a hex digit and would be read as part
        // of the escape.
        const std::string head = Utf16Bytes(L"\xFEFF" L"first\r\n");
        ASSERT_TRUE(::WriteFile(file.get(), head.data(), static_cast<DWORD>(head.size()), &written, nullptr));
        LARGE_INTEGER at{};
        // 3 GiB is 3221225472 bytes, beyond the range of a signed 32-bit offset. Being even, it
        // keeps the tail on a unit boundary after the gap, which reads as zero bytes.
        at.QuadPart = 3LL << 30;
        ASSERT_TRUE(::SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN));
        // Begins with a line end to close the enormous line that the gap forms, so the two lines
        // asked for are short ones.
        const std::string tail = Utf16Bytes(L"\r\nnext to last\r\nlast\r\n");
        ASSERT_TRUE(::WriteFile(file.get(), tail.data(), static_cast<DWORD>(tail.size()), &written, nullptr));
    }
    // The peak is a high-water mark of the process and does not fall again. Taken before and
    // after, the difference shows how far the run pushed it, even if the memory has been freed by
    // then.
    PROCESS_MEMORY_COUNTERS before{};
    ASSERT_TRUE(::GetProcessMemoryInfo(::GetCurrentProcess(), &before, sizeof before));
    EXPECT_EQ(Run({L"log", L"WSPATH=" + dir.path, L"--lines", L"2"}), ExitOk) << Narrow(os.err);
    EXPECT_EQ(os.out, L"next to last\nlast\n");
    PROCESS_MEMORY_COUNTERS after{};
    ASSERT_TRUE(::GetProcessMemoryInfo(::GetCurrentProcess(), &after, sizeof after));
    // 64 MiB of room covers buffers and noise but is a small fraction of what reading the whole
    // file would take.
    EXPECT_LT(after.PeakWorkingSetSize, before.PeakWorkingSetSize + (64u << 20))
        << "peak working set grew from " << before.PeakWorkingSetSize << " to " << after.PeakWorkingSetSize;
}

TEST_F(Control, MetricsNameEveryWorkerWithValidLabelsAndGoToAFileWhole) {
    Installation inst;
    ASSERT_NO_FATAL_FAILURE(inst.Supervisor());
    os.serviceState = SERVICE_RUNNING;
    os.serviceError = ERROR_SUCCESS;
    const ScratchDir dir(L"ctlmetrics");
    SupervisorState record = Record(inst);
    record.supervisor.lockGiveUps = 7;
    // Location IDs with everything a label value must escape or must not
    // carry raw.
    const std::wstring hostile = L"q\"b\\s\nn\x01\x7f \u00c4\U0001F600\xD800";
    // The exit code is above 2147483647, so it comes out right only if it is printed as unsigned.
    // The worker is delayed, which makes the status code in the metrics 1.
    WorkerRecord delayed = Ended(Worker(WorkerKind::Push, hostile, WorkerState::Delayed, 0, 0, 6), 3221225477u, 4);
    delayed.notBefore = kNow + 56;
    record.workers = {Worker(WorkerKind::Relay, L"", WorkerState::Running, 100, 3600, 1),
                      Ended(Worker(WorkerKind::Push, L"P1", WorkerState::Running, 104, 20, 2), 250, 21), delayed};
    // Index 1 is the push worker P1, the only one for which an overdue termination is expected
    // below.
    record.workers[1].overdue = 1;
    dir.Write(L"Tandrel.state", SerializeState(record));

    EXPECT_EQ(Run({L"metrics", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + dir.path}), ExitOk) << Narrow(os.err);
    const std::string text = os.outUtf8;
    // The quote, the backslash and the line feed get the escapes of the metrics format. Other
    // control characters are first written as visible text such as \x01, and the backslash of that
    // text is then doubled like any other. The lone surrogate has no UTF-8 form and becomes the
    // replacement character EF BF BD.
    const std::string h = "kind=\"push\",location=\"q\\\"b\\\\s\\nn\\\\x01\\\\x7F \xC3\x84\xF0\x9F\x98\x80\xEF\xBF\xBD\"";
    // Each expected piece ends with its line feed, so a value must match in full: a 1 does not
    // pass for 10. A state is given as one sample for each possible state, with 1 for the current
    // one and 0 for the others.
    for (const std::string& line : {
             std::string("tandrel_status_code 1\n"),
             std::string("tandrel_supervisor_running 1\n"),
             std::string("tandrel_supervisor_heartbeat_age_seconds 2\n"),
             std::string("tandrel_supervisor_state{state=\"running\"} 1\n"),
             std::string("tandrel_supervisor_state{state=\"restarting\"} 0\n"),
             std::string("# TYPE tandrel_lock_give_ups_total counter\ntandrel_lock_give_ups_total 7\n"),
             std::string("tandrel_service_running 1\n"),
             std::string("tandrel_status_last_write_time_seconds{section=\"relay\"} ") + std::to_string(kNow - 3) + "\n",
             std::string("tandrel_worker_up{kind=\"relay\",location=\"\"} 1\n"),
             std::string("tandrel_worker_up{kind=\"push\",location=\"P1\"} 1\n"),
             "tandrel_worker_up{" + h + "} 0\n",
             "tandrel_worker_state{" + h + ",state=\"delayed\"} 1\n",
             "tandrel_worker_state{" + h + ",state=\"running\"} 0\n",
             "tandrel_worker_starts_total{" + h + "} 6\n",
             "tandrel_worker_last_exit_code{" + h + "} 3221225477\n",
             std::string("tandrel_worker_last_exit_code{kind=\"push\",location=\"P1\"} 250\n"),
             std::string("tandrel_worker_overdue_terminations_total{kind=\"push\",location=\"P1\"} 1\n"),
             std::string("tandrel_worker_start_time_seconds{kind=\"relay\",location=\"\"} ") +
                 std::to_string(kNow - 3600) + "\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    // Every family once, HELP and TYPE before its samples; counters so named.
    std::map<std::string, std::string> types;
    // The name from the latest HELP line. The TYPE line and all samples up to the next HELP must
    // belong to it, which checks the grouping without a full parser.
    std::string family;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# HELP ", 0) == 0) {
            family = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_EQ(types.count(family), 0u) << family << " twice";
        } else if (line.rfind("# TYPE ", 0) == 0) {
            const std::string name = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_EQ(name, family);
            types[name] = line.substr(line.rfind(' ') + 1);
            // Works in both directions: a counter must end in _total, and nothing else may.
            EXPECT_EQ(types[name] == "counter", name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0)
                << name;
        } else {
            // Compares the beginning only, since a sample goes on with its labels or its value.
            EXPECT_EQ(line.compare(0, family.size(), family), 0) << line;
            EXPECT_TRUE(types.count(family)) << line;
        }
    }
    // The format ends its lines with LF alone; a CR here would point to text mode output.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    KeepMetricsSample(L"ctl_unit_workers.prom", text);

    // --textfile: the same text, moved into place whole; nothing else left.
    const ScratchDir out(L"ctlprom");
    EXPECT_EQ(Run({L"metrics", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + dir.path, L"--textfile", out.path}), ExitOk)
        << Narrow(os.err);
    EXPECT_EQ(os.outUtf8, text);  // nothing on standard output the second time but the first run's text
    FILE* f = _wfopen((out.path + L"\\tandrel.prom").c_str(), L"rb");
    ASSERT_NE(f, nullptr);
    std::string written;
    char buf[4096];
    // Reads in blocks until fread returns 0, in binary mode, so the comparison covers the exact
    // bytes of the file.
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) written.append(buf, n);
    fclose(f);
    EXPECT_EQ(written, text);
    WIN32_FIND_DATAW fd;
    fw::UniqueFind find(::FindFirstFileW((out.path + L"\\*").c_str(), &fd));
    int files = 0;
    if (find) {
        do {
            // The listing includes "." and "..", which are directories. What remains must be the
            // finished file alone, so any temporary file used while writing has gone.
            if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++files;
        } while (::FindNextFileW(find.get(), &fd));
    }
    EXPECT_EQ(files, 1);

    // A folder that does not exist is not created. The command fails with the system's
    // path-not-found error and names the file it could not write.
    EXPECT_EQ(Run({L"metrics", L"PRGPATH=" + inst.prgPath, L"--textfile", out.path + L"\\absent\\deeper"}),
              ExitCritical);
    EXPECT_NE(os.err.find(L"cannot write " + out.path + L"\\absent\\deeper\\tandrel.prom (error 3)"),
              std::wstring::npos)
        << Narrow(os.err);

    // Nothing runs: the families that say so, and nothing invalid.
    os.outUtf8.clear();
    Installation none;
    EXPECT_EQ(Run({L"metrics", L"PRGPATH=" + none.prgPath}), ExitOk);
    EXPECT_NE(os.outUtf8.find("tandrel_supervisor_running 0\n"), std::string::npos) << os.outUtf8;
    EXPECT_NE(os.outUtf8.find("tandrel_status_code 2\n"), std::string::npos) << os.outUtf8;
    // Without a supervisor the worker families are left out altogether instead of being given as
    // 0, while the running flag and the status code are still there to raise an alarm on.
    EXPECT_EQ(os.outUtf8.find("tandrel_worker_"), std::string::npos) << os.outUtf8;
    KeepMetricsSample(L"ctl_unit_nothing_runs.prom", os.outUtf8);
}
