// The real launcher starts the worker simulator: what each worker received
// (command line, current directory, environment) is read back from the
// simulator's start record, and the workers end through the block's stop
// flags.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BlockRequests.h"
#include "Handles.h"
#include "ProcessUtil.h"
#include "TandrelApp.h"
#include "TextUtil.h"

namespace {

// The controller without its start-up: Main only hands over the argument text.
class LauncherApp : public CTandrelApp {
public:
    // Returning FALSE here leaves the start-up out, so the test itself configures the launcher,
    // attaches the block and fills the worker table.
    BOOL InitInstance() override { return FALSE; }
};

// Empty fields are kept: "a\t\tb" split at the tab gives "a", "" and "b", so a blank location does
// not shift the fields after it. Empty text gives one empty part, which is why ReadRecord may look
// at f[0] without a size check.
std::vector<std::wstring> Split(const std::wstring& text, wchar_t separator) {
    std::vector<std::wstring> parts;
    size_t from = 0;
    for (size_t at = text.find(separator); at != std::wstring::npos; at = text.find(separator, from)) {
        parts.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    parts.push_back(text.substr(from));
    return parts;
}

// One start line of the simulator's record.
struct StartRecord {
    std::wstring pid, mode, location, cwd, commandLine;
    std::vector<std::wstring> env;
};

// The two halves are joined by process id: a StartRecord's pid is the key into endReasons.
struct Record {
    std::vector<StartRecord> starts;
    std::map<std::wstring, std::wstring> endReasons;  // pid -> reason
};

Record ReadRecord(const std::wstring& path) {
    Record record;
    for (const std::wstring& line : Split(FromUtf8(testutil::ReadBytes(path)), L'\n')) {
        const std::vector<std::wstring> f = Split(line, L'\t');
        // The last field of every line is its time.
        if (f[0] == L"start" && f.size() >= 7) {
            StartRecord s{f[1], f[2], f[3], f[4], f[5], {}};
            s.env.assign(f.begin() + 6, f.end() - 1);
            record.starts.push_back(s);
        } else if (f[0] == L"end" && f.size() >= 6) {
            record.endReasons[f[1]] = f[4];
        }
    }
    return record;
}

// An empty location is compared like any other value, so it matches workers recorded without one,
// not workers of every location. The pointer refers into the record passed in, which has to
// outlive it.
const StartRecord* Find(const Record& record, const std::wstring& mode, const std::wstring& location = L"") {
    for (const StartRecord& s : record.starts)
        if (s.mode == mode && s.location == location) return &s;
    return nullptr;
}

// Ends whatever the test left running (after a failed assertion) and closes
// the handles the table and the update's record hold.
class WorkerReaper {
public:
    // The update's record is held by reference because the reaper is built before that worker is
    // launched; the destructor then sees the handle filled in later, or null if the test stopped
    // earlier.
    WorkerReaper(CTandrelApp& app, const PROCESS_INFORMATION& update) : app_(app), update_(update) {}
    ~WorkerReaper() {
        // The quit request goes out before the first wait, so all workers can wind down at the
        // same time. Each then gets up to 20 s before it is terminated.
        BlockRequests(app_.ReplMem()).RequestQuit();
        std::vector<HANDLE> handles{update_.hProcess};
        for (int i = 0; i < app_.Table().Count(); ++i) handles.push_back(app_.Table().Entry(i).process.hProcess);
        for (HANDLE h : handles) {
            fw::UniqueHandle owner(h);
            if (owner && ::WaitForSingleObject(h, 20000) != WAIT_OBJECT_0) ::TerminateProcess(h, 1);
        }
    }
    WorkerReaper(const WorkerReaper&) = delete;
    WorkerReaper& operator=(const WorkerReaper&) = delete;

private:
    CTandrelApp& app_;
    const PROCESS_INFORMATION& update_;
};

// Restoring the directory matters for the clean-up too: Windows does not remove a directory that
// is a process's current one.
class ScopedCurrentDirectory {
public:
    explicit ScopedCurrentDirectory(const std::wstring& dir) {
        wchar_t previous[MAX_PATH];
        ::GetCurrentDirectoryW(MAX_PATH, previous);
        previous_ = previous;
        ::SetCurrentDirectoryW(dir.c_str());
    }
    ~ScopedCurrentDirectory() { ::SetCurrentDirectoryW(previous_.c_str()); }
    ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
    ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

private:
    std::wstring previous_;
};

// The destructor removes the variable and does not bring back an earlier value. The name is kept
// as a pointer, so it must outlive the object, as the string literals used here do.
class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
        ::SetEnvironmentVariableW(name, value.c_str());
    }
    ~ScopedEnv() { ::SetEnvironmentVariableW(name_, nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const wchar_t* name_;
};

}  // namespace

TEST(LauncherWithSimulator, WorkersGetTheirCommandLineDirectoryAndEnvironment) {
    const std::wstring pid = std::to_wstring(::GetCurrentProcessId());
    const std::wstring dir = testutil::MakeTempDir(L"launcher");
    const std::wstring record = dir + L"\\record.txt";
    const std::wstring mark = L"Gr\u00fc\u00dfe " + pid;  // non-ASCII and a blank
    ScopedEnv recordEnv(L"KORVEX_SIM_RECORD", record);
    ScopedEnv recordNames(L"KORVEX_SIM_RECORD_ENV", L"TANDREL_LAUNCHER_MARK");
    ScopedEnv markEnv(L"TANDREL_LAUNCHER_MARK", mark);
    ScopedEnv locations(L"KORVEX_SIM_LOCATIONS", L"A1 LOCATION_ABCDEF");
    ScopedEnv updateSeconds(L"KORVEX_SIM_UPDATE_SECONDS", L"1");

    const std::wstring prgPath = L"C:\\TANDREL_LAUNCHER_PTEST_" + pid;
    // The quotes and the double blank are deliberate test data: the expected command lines below
    // contain this text unchanged.
    const std::wstring args = L"prgpath=\"" + prgPath + L"\" -TraceRepl=1  -NoDialogRepl";
    {
        ScopedCurrentDirectory inDir(dir);  // the controller's logs go there too
        LauncherApp app;
        PROCESS_INFORMATION update{};
        // Declared after app and update, so it is destroyed before them, while the block and the
        // table it uses still exist.
        WorkerReaper reaper(app, update);
        app.Main(nullptr, args.c_str());
        app.Log().SetTraceLevel(1);
        app.Launcher().Configure(testutil::BinDir() + L"Korvex.exe", args, dir + L"\\work");
        ::CreateDirectoryW(app.Launcher().WorkDir().c_str(), nullptr);
        ASSERT_TRUE(app.ReplMem().Attach(SharedMemoryNameOf(prgPath).c_str()));

        // Relay and orig first; the relay start asks for the locations list,
        // which the simulator answers from its environment.
        app.Table().InitLocationObjects();
        app.Table().StartPendingWorkers();
        ASSERT_FALSE(app.Table().Entry(0).notRunning);
        ASSERT_FALSE(app.Table().Entry(1).notRunning);
        ASSERT_TRUE(testutil::WaitUntil(
            [&] {
                // Each poll has to refresh the local copy of the block first. The list counts as
                // answered once the texts are valid and the slot no longer begins with the
                // request's first ten characters.
                app.ReplMem().Read();
                return app.ReplMem().TextsValid() != 0 &&
                       std::wcsncmp(app.ReplMem().TextOf(TextLocations), L"<<<<LOCATI", 10) != 0;
            },
            30000));
        app.Table().LoadLocations(app.ReplMem().TextOf(TextLocations));
        // Relay and orig plus one push worker for each of the two locations, A1 and
        // LOCATION_ABCDEF.
        ASSERT_EQ(app.Table().Count(), 4);
        app.Table().StartPendingWorkers();
        // The update worker is no table entry, so it is launched directly and its process handle
        // is kept in update.
        ASSERT_TRUE(app.Launcher().LaunchWorker(L"-repl=update", L"update", update));
        EXPECT_EQ(update.hThread, nullptr);
        for (int i = 0; i < app.Table().Count(); ++i) ASSERT_FALSE(app.Table().Entry(i).notRunning) << i;

        // Launching returns before a worker has written its line, hence the polling: four table
        // workers and the update make five starts.
        ASSERT_TRUE(testutil::WaitUntil([&] { return ReadRecord(record).starts.size() >= 5; }, 30000));
        const Record seen = ReadRecord(record);

        wchar_t user[260];
        DWORD userLength = 260;
        // The token carries its own trailing blank, so that without a user name a single blank
        // still separates the arguments from AUTOLOGIN=1.
        const std::wstring userToken =
            ::GetUserNameW(user, &userLength) && user[0] ? std::wstring(L"USERID=") + user + L" " : L"";
        struct Expected {
            const wchar_t* mode;
            const wchar_t* location;
            const wchar_t* modeArgs;
            const wchar_t* subDir;
        };
        const Expected expected[] = {
            {L"relay", L"", L"-repl=relay", L"relay"},
            {L"orig", L"", L"-repl=orig", L"orig"},
            {L"push", L"A1", L"-repl=push PushStartLocation=A1", L"push_A1"},
            {L"push", L"LOCATION_ABCDEF", L"-repl=push PushStartLocation=LOCATION_ABCDEF", L"push_LOCATION_ABCDEF"},
            {L"update", L"", L"-repl=update", L"update"},
        };
        for (const Expected& e : expected) {
            SCOPED_TRACE(testing::PrintToString(std::wstring(e.modeArgs)));
            const StartRecord* s = Find(seen, e.mode, e.location);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->commandLine,
                      L"\"" + app.Launcher().WorkerPath() + L"\" " + e.modeArgs + L" " + args + L" " + userToken + L"AUTOLOGIN=1");
            EXPECT_EQ(s->cwd, app.Launcher().WorkDir() + L"\\" + e.subDir);
            // Fatal on a mismatch, because the next line reads env[0].
            ASSERT_EQ(s->env.size(), 1u);
            EXPECT_EQ(s->env[0], L"TANDREL_LAUNCHER_MARK=" + mark);
        }

        // The update worker ends by itself; the others on their stop flags.
        EXPECT_EQ(::WaitForSingleObject(update.hProcess, 30000), WAIT_OBJECT_0);
        // Requested after the wait for the update worker, whose end reason can then be "done"
        // rather than "stop".
        ASSERT_TRUE(BlockRequests(app.ReplMem()).RequestQuit());
        for (int i = 0; i < app.Table().Count(); ++i)
            EXPECT_EQ(::WaitForSingleObject(app.Table().Entry(i).process.hProcess, 30000), WAIT_OBJECT_0) << i;

        // Read again once the processes have been waited for, since the earlier copy was taken
        // while workers were still running and may lack their end lines.
        const Record ended = ReadRecord(record);
        for (const StartRecord& s : ended.starts) {
            const auto reason = ended.endReasons.find(s.pid);
            ASSERT_NE(reason, ended.endReasons.end()) << testing::PrintToString(s.mode);
            EXPECT_EQ(reason->second, s.mode == L"update" ? L"done" : L"stop");
        }
    }
    // Placed after the inner block, when the reaper has dealt with the workers and the current
    // directory has moved out of dir.
    testutil::RemoveTree(dir);
}
