// The worker simulator and the block tool as real processes: the test plays
// the supervisor's part in the block and starts Korvex.exe / blockctl.exe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "BlockRequests.h"
#include "ProcessUtil.h"
#include "ReplMemManager.h"
#include "SupervisorRequests.h"
#include "TextUtil.h"

namespace {

constexpr DWORD kGenerousMs = 20000;
constexpr DWORD kCrashCode = 0xC0000005;


// Every variable the simulator looks at; cleared before each test so that
// nothing from the outer environment leaks into a child.
const wchar_t* const kSimVariables[] = {
    L"KORVEX_SIM_RECORD",       L"KORVEX_SIM_RECORD_ENV",           L"KORVEX_SIM_LOCATIONS",
    L"KORVEX_SIM_CRASH",        L"KORVEX_SIM_EXIT_AFTER",           L"KORVEX_SIM_HANG",
    L"KORVEX_SIM_UPDATE_SECONDS", L"KORVEX_SIM_REPL_UPDATEFILEDATA", L"KORVEX_SIM_REPL_KeepLogFileDays",
    L"KORVEX_SIM_REPL_RESTART_REPLICATOR", L"KORVEX_SIM_TEXT_601",   L"KORVEX_SIM_TEXT_602",
};

std::vector<std::string> Lines(const std::string& bytes) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = bytes.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(bytes.substr(start, nl - start));
    return lines;
}

// A record line without its last field, the time; the time goes to timeMs.
std::string WithoutTime(const std::string& line, long long* timeMs = nullptr) {
    const size_t tab = line.rfind('\t');
    if (tab == std::string::npos) return line;
    if (timeMs) *timeMs = std::strtoll(line.c_str() + tab + 1, nullptr, 10);
    return line.substr(0, tab);
}

// Runs a console program with its output in a file; returns the exit code.
DWORD RunCaptured(const std::wstring& commandLine, const std::wstring& outFile, std::string& output) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    DWORD code = 0xFFFFFFFF;
    {
        fw::UniqueFile out(::CreateFileW(outFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out) return code;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = out.get();
        si.hStdError = out.get();
        si.hStdInput = nullptr;
        PROCESS_INFORMATION pi{};
        std::vector<wchar_t> cmd(commandLine.begin(), commandLine.end());
        cmd.push_back(L'\0');
        if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return code;
        fw::UniqueHandle thread(pi.hThread);
        fw::UniqueHandle process(pi.hProcess);
        if (::WaitForSingleObject(process.get(), kGenerousMs) == WAIT_OBJECT_0)
            ::GetExitCodeProcess(process.get(), &code);
        else
            ::TerminateProcess(process.get(), 1);
    }
    output = testutil::ReadBytes(outFile);
    return code;
}

// Plays the supervisor: owns a block with the start-up requests, a working
// folder, the environment handed to the children, and the children.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const wchar_t* name : kSimVariables) ::SetEnvironmentVariableW(name, nullptr);
        dir_ = testutil::MakeTempDir(L"sim");
        record_ = dir_ + L"\\record.txt";
        SetEnv(L"KORVEX_SIM_RECORD", record_.c_str());
    }

    void TearDown() override {
        for (auto& child : children_) {
            child->Kill();
            child->Wait(5000);
        }
        children_.clear();
        for (const wchar_t* name : kSimVariables) ::SetEnvironmentVariableW(name, nullptr);
        testutil::RemoveTree(dir_);
    }

    void SetEnv(const wchar_t* name, const wchar_t* value) { ::SetEnvironmentVariableW(name, value); }

    // A block as the supervisor leaves it after start-up; one per tag, so the
    // cases of a table do not share one.
    ReplMemManager& Supervise(const std::wstring& tag) {
        prgPath_ = L"c:\\simtest\\" + tag + std::to_wstring(::GetCurrentProcessId());
        block_ = std::make_unique<ReplMemManager>();
        EXPECT_TRUE(block_->Attach(SharedMemoryNameOf(prgPath_).c_str()));
        block_->SetPrgPath(ToUpper(prgPath_).c_str());
        for (int i = 0; i < 12; ++i) block_->SetText(i, fakes::kSupervisorRequests[i]);
        block_->Data().Initialized = 1;
        EXPECT_TRUE(block_->Write());
        return *block_;
    }

    std::wstring CommandLine(const std::wstring& modeArgs) const {
        return L"\"" + testutil::BinDir() + L"Korvex.exe\" " + modeArgs + L" prgpath=\"" + prgPath_ +
               L"\" -NoDialogRepl USERID=tester AUTOLOGIN=1";
    }

    // Starts a worker in a sub-folder of its own, as the launcher does.
    testutil::Child& StartWorker(const std::wstring& modeArgs, const std::wstring& subDir) {
        const std::wstring cwd = dir_ + L"\\" + subDir;
        ::CreateDirectoryW(cwd.c_str(), nullptr);
        children_.push_back(std::make_unique<testutil::Child>());
        DWORD error = 0;
        EXPECT_TRUE(testutil::Start(CommandLine(modeArgs), cwd, *children_.back(), &error)) << error;
        return *children_.back();
    }

    bool WaitAnswered() {
        return testutil::WaitUntil([&] { return block_->Read() && block_->Data().TextsValid != 0; }, kGenerousMs);
    }

    std::vector<std::string> RecordLines() const { return Lines(testutil::ReadBytes(record_)); }

    std::wstring dir_;
    std::wstring record_;
    std::wstring prgPath_;
    std::unique_ptr<ReplMemManager> block_;
    std::vector<std::unique_ptr<testutil::Child>> children_;
};

TEST_F(SimTest, RelayAnswersRequestsFillsStatusAndEndsOnQuit) {
    SetEnv(L"KORVEX_SIM_LOCATIONS", L"A1 B2  C3");
    SetEnv(L"KORVEX_SIM_REPL_UPDATEFILEDATA", L"22:00 02:00");
    SetEnv(L"KORVEX_SIM_REPL_KEEPLOGFILEDAYS", L"7");  // names match in any letter case
    SetEnv(L"KORVEX_SIM_TEXT_602", L"Ende");
    SetEnv(L"SIM_TEST_WORD", L"Gr\u00f6\u00dfe");
    SetEnv(L"KORVEX_SIM_RECORD_ENV", L"KORVEX_SIM_LOCATIONS, SIM_TEST_WORD,SIM_TEST_UNSET");
    ReplMemManager& block = Supervise(L"relay");
    // Slots above 11 are never requests, whatever they hold.
    block.SetText(12, L"#TxREPL601 Close");
    ASSERT_TRUE(block.WriteTexts());

    const int64_t before = std::time(nullptr);
    testutil::Child& relay = StartWorker(L"-repl=relay", L"relay");
    ASSERT_TRUE(WaitAnswered());
    ASSERT_TRUE(testutil::WaitUntil([&] { return block.Read() && block.Data().RelayStatus.LastTime != 0; }, kGenerousMs));

    const struct {
        int slot;
        const wchar_t* answer;
    } expected[] = {
        {0, L"Schlie\u00dfen"},  // our own display text
        {1, L"Ende"},            // overridden by the environment
        {3, L" Laufzeit (Start - Letzte): "},
        {7, L"Relay-Dateien"},
        {8, L"22:00 02:00"},
        {9, L"7"},
        {10, L"60"},  // not set: the default behind ":-"
        {11, L"A1 B2  C3"},
        {12, L"#TxREPL601 Close"},
    };
    for (const auto& e : expected) EXPECT_EQ(std::wstring(block.TextOf(e.slot)), e.answer) << "slot " << e.slot;

    const RelayStatusSection& status = block.Data().RelayStatus;
    EXPECT_GE(status.StartTime, before - 1);
    EXPECT_LE(status.StartTime, status.LastTime);
    EXPECT_LE(status.LastTime, std::time(nullptr) + 1);
    EXPECT_NE(std::wstring(status.Files).find(L"REL"), std::wstring::npos);
    EXPECT_EQ(block.Data().PushStatus.LastTime, 0);  // a relay worker leaves the push section alone

    // The relay start posts the locations request again: it is answered again.
    ASSERT_TRUE(block.Read());
    block.SetText(TextLocations, L"<<<<LOCATIONS>>>>");
    ASSERT_TRUE(block.WriteTexts());
    EXPECT_TRUE(testutil::WaitUntil(
        [&] { return block.Read() && std::wstring(block.TextLocations()) == L"A1 B2  C3"; }, kGenerousMs));

    ASSERT_TRUE(block.Read());
    ASSERT_TRUE(BlockRequests(block).RequestQuit());
    ASSERT_TRUE(relay.Wait(kGenerousMs));
    EXPECT_EQ(relay.ExitCode(), 0u);
    ASSERT_TRUE(block.Read());
    EXPECT_EQ(block.Data().StopRelay, 1);  // a quit is not a restart: the flag stays

    const std::vector<std::string> lines = RecordLines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string pid = std::to_string(relay.pid);
    long long startMs = 0, endMs = 0;
    EXPECT_EQ(WithoutTime(lines[0], &startMs),
              "start\t" + pid + "\trelay\t\t" + ToUtf8(dir_ + L"\\relay") + "\t" + ToUtf8(CommandLine(L"-repl=relay")) +
                  "\tKORVEX_SIM_LOCATIONS=A1 B2  C3\tSIM_TEST_WORD=Gr\xc3\xb6\xc3\x9f" "e\tSIM_TEST_UNSET");
    EXPECT_EQ(WithoutTime(lines[1], &endMs), "end\t" + pid + "\trelay\t\tstop");
    // Each line carries its time in milliseconds since 1970.
    EXPECT_GE(startMs, (before - 1) * 1000);
    EXPECT_LE(startMs, endMs);
    EXPECT_LE(endMs, (static_cast<long long>(std::time(nullptr)) + 1) * 1000);
}

TEST_F(SimTest, RestartEndsAllWorkersAndTheRelayClearsStopRelay) {
    ReplMemManager& block = Supervise(L"restart");
    testutil::Child& relay = StartWorker(L"-repl=relay", L"relay");
    testutil::Child& orig = StartWorker(L"-repl=orig", L"orig");
    testutil::Child& push = StartWorker(L"-repl=push PushStartLocation=A1", L"push_A1");
    ASSERT_TRUE(WaitAnswered());
    ASSERT_TRUE(testutil::WaitUntil([&] { return block.Read() && block.Data().PushStatus.LastTime != 0; }, kGenerousMs));

    ASSERT_TRUE(block.Read());
    ASSERT_TRUE(BlockRequests(block).RequestRestart());
    for (testutil::Child* child : {&orig, &push, &relay}) {
        ASSERT_TRUE(child->Wait(kGenerousMs));
        EXPECT_EQ(child->ExitCode(), 0u);
    }
    ASSERT_TRUE(block.Read());
    EXPECT_EQ(block.Data().StopRelay, 0);
    EXPECT_EQ(block.Data().StopPushOrig, 1);  // the controller clears it when it starts orig and push
    EXPECT_EQ(block.Data().QuitRequested, 0);

    // The orig and push workers had ended before the relay cleared the flag.
    const std::vector<std::string> lines = RecordLines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines.back().find("\trelay\t\tstop"), std::string::npos);
}

TEST_F(SimTest, CrashSelectorsPickTheirWorkers) {
    const struct {
        const wchar_t* selectors;
        const wchar_t* modeArgs;
        bool crashes;
    } cases[] = {
        {L"relay", L"-repl=relay", true},
        {L"orig,push:A1", L"-repl=push PushStartLocation=A1", true},
        {L"Update", L"-repl=update", true},
        {L"*", L"-repl=orig", true},
        {L"push:A1", L"-repl=push PushStartLocation=a1", false},  // IDs compare exactly
        {L"push:A1", L"-repl=orig", false},
        {L"relay update", L"-repl=push PushStartLocation=B2", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::wstring(c.selectors) + L" / " + c.modeArgs);
        SetEnv(L"KORVEX_SIM_CRASH", c.selectors);
        ReplMemManager& block = Supervise(L"crash" + std::to_wstring(++n) + L"_");
        testutil::Child& worker = StartWorker(c.modeArgs, L"w" + std::to_wstring(n));
        if (c.crashes) {
            ASSERT_TRUE(worker.Wait(kGenerousMs));
            EXPECT_EQ(worker.ExitCode(), kCrashCode);
        } else {
            // Running: it answers, and ends normally on its stop flag.
            ASSERT_TRUE(WaitAnswered());
            ASSERT_TRUE(block.Read());
            ASSERT_TRUE(BlockRequests(block).RequestQuit());
            ASSERT_TRUE(worker.Wait(kGenerousMs));
            EXPECT_EQ(worker.ExitCode(), 0u);
        }
    }
}

TEST_F(SimTest, TriggerFileCrashesARunningWorker) {
    Supervise(L"trigger");
    testutil::Child& relay = StartWorker(L"-repl=relay", L"relay");
    ASSERT_TRUE(WaitAnswered());
    const std::wstring trigger = dir_ + L"\\relay\\crash.now";
    {
        fw::UniqueFile f(::CreateFileW(trigger.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        ASSERT_TRUE(f.valid());
    }
    ASSERT_TRUE(relay.Wait(kGenerousMs));
    EXPECT_EQ(relay.ExitCode(), kCrashCode);
    EXPECT_EQ(::GetFileAttributesW(trigger.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(SimTest, UpdateAndExitAfterEndWithoutAStopFlag) {
    const struct {
        const wchar_t* variable;
        const wchar_t* value;
        const wchar_t* modeArgs;
        const char* endLine;
    } cases[] = {
        {L"KORVEX_SIM_UPDATE_SECONDS", L"1", L"-repl=update", "\tupdate\t\tdone"},
        {L"KORVEX_SIM_EXIT_AFTER", L"1 orig,push:A1", L"-repl=push PushStartLocation=A1", "\tpush\tA1\texit-after"},
        {L"KORVEX_SIM_EXIT_AFTER", L"1", L"-repl=relay", "\trelay\t\texit-after"},
        {L"KORVEX_SIM_EXIT_AFTER", L"1-2 push:B2", L"-repl=push PushStartLocation=B2", "\tpush\tB2\texit-after"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modeArgs);
        SetEnv(c.variable, c.value);
        Supervise(L"ends" + std::to_wstring(++n) + L"_");
        testutil::Child& worker = StartWorker(c.modeArgs, L"w" + std::to_wstring(n));
        ASSERT_TRUE(worker.Wait(kGenerousMs));
        EXPECT_EQ(worker.ExitCode(), 0u);
        const std::vector<std::string> lines = RecordLines();
        ASSERT_GE(lines.size(), 2u);
        long long startMs = 0, endMs = 0;
        WithoutTime(lines[lines.size() - 2], &startMs);
        EXPECT_EQ(WithoutTime(lines.back(), &endMs), "end\t" + std::to_string(worker.pid) + c.endLine);
        // Never before the shortest lifetime (1 s in every case).
        EXPECT_GE(endMs - startMs, 1000);
        SetEnv(c.variable, nullptr);
    }
}

TEST_F(SimTest, SettingsFileBesideTheWorkerFoldersReplacesTheEnvironment) {
    // Workers run in <working folder>\<kind>; the file lies in the working folder.
    {
        fw::UniqueFile f(::CreateFileW((dir_ + L"\\korvex-sim.env").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                                       nullptr));
        ASSERT_TRUE(f.valid());
        const std::string text = "# settings of this supervisor's workers\r\nKORVEX_SIM_LOCATIONS=F1 F2\r\n"
                                 "KORVEX_SIM_TEXT_601=Zu\r\n";
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    }
    SetEnv(L"KORVEX_SIM_LOCATIONS", L"E1");
    SetEnv(L"KORVEX_SIM_TEXT_602", L"Ende");  // not in the file: the environment's value stays
    ReplMemManager& block = Supervise(L"settings");
    testutil::Child& relay = StartWorker(L"-repl=relay", L"relay");
    ASSERT_TRUE(WaitAnswered());
    ASSERT_TRUE(testutil::WaitUntil([&] { return block.Read() && std::wstring(block.TextQuit()) == L"Ende"; },
                                    kGenerousMs));
    EXPECT_EQ(std::wstring(block.TextLocations()), L"F1 F2");
    EXPECT_EQ(std::wstring(block.TextClose()), L"Zu");
    ASSERT_TRUE(BlockRequests(block).RequestQuit());
    EXPECT_TRUE(relay.Wait(kGenerousMs));
}

TEST_F(SimTest, LockHoldTriggerHoldsTheLockWhileItsMarkerExists) {
    ReplMemManager& block = Supervise(L"hold");
    GlobalMemManager raw;
    ASSERT_TRUE(raw.OpenOrCreate(SharedMemoryNameOf(prgPath_).c_str(), kFullMapAccess, kReplMemSize, 1));
    auto* shared = static_cast<volatile ReplMemData*>(raw.MapView(0, kFullMapAccess));
    ASSERT_NE(shared, nullptr);
    testutil::Child& orig = StartWorker(L"-repl=orig", L"orig");
    ASSERT_TRUE(WaitAnswered());

    const std::wstring trigger = dir_ + L"\\orig\\hold-lock.now";
    const std::wstring marker = dir_ + L"\\orig\\lock.held";
    {
        fw::UniqueFile f(::CreateFileW(trigger.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        ASSERT_TRUE(f.valid());
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(f.get(), "6000", 4, &written, nullptr));
    }
    ASSERT_TRUE(testutil::WaitUntil([&] { return !testutil::ReadBytes(marker).empty(); }, kGenerousMs));
    // The marker names the holder, and the word is held while it exists.
    EXPECT_EQ(testutil::ReadBytes(marker), std::to_string(orig.pid));
    EXPECT_EQ(static_cast<LONG>(shared->LockWord), 1);
    EXPECT_EQ(::GetFileAttributesW(trigger.c_str()), INVALID_FILE_ATTRIBUTES);

    // Then it lets go and works on: a quit ends it.
    ASSERT_TRUE(testutil::WaitUntil([&] { return ::GetFileAttributesW(marker.c_str()) == INVALID_FILE_ATTRIBUTES; },
                                    kGenerousMs));
    ASSERT_TRUE(block.Read());
    ASSERT_TRUE(BlockRequests(block).RequestQuit());
    ASSERT_TRUE(orig.Wait(kGenerousMs));
    EXPECT_EQ(orig.ExitCode(), 0u);
}

TEST_F(SimTest, HangingWorkerIgnoresItsStopFlag) {
    SetEnv(L"KORVEX_SIM_HANG", L"orig");
    ReplMemManager& block = Supervise(L"hang");
    testutil::Child& relay = StartWorker(L"-repl=relay", L"relay");
    testutil::Child& orig = StartWorker(L"-repl=orig", L"orig");
    ASSERT_TRUE(WaitAnswered());
    ASSERT_TRUE(testutil::WaitUntil([&] { return block.Read() && block.Data().PushStatus.LastTime != 0; }, kGenerousMs));
    ASSERT_TRUE(block.Read());
    ASSERT_TRUE(BlockRequests(block).RequestQuit());
    ASSERT_TRUE(relay.Wait(kGenerousMs));
    // The relay saw the quit; the orig worker polls as often and still runs.
    EXPECT_FALSE(orig.Wait(1000));
}

TEST_F(SimTest, BlockctlShowsAndSetsRequests) {
    ReplMemManager& block = Supervise(L"ctl");
    block.SetText(TextClose, L"Schlie\u00dfen");
    block.SetText(TextUpdateFileData, L"22:00\t02:00");
    block.Data().TextsValid = 1;
    block.Data().RelayStatus.StartTime = 1700000000;
    CopyBounded(block.Data().RelayStatus.Files, kFilesUnits, L"one.xml\r\ntwo.xml");
    ASSERT_TRUE(block.Write());

    const std::wstring tool = L"\"" + testutil::BinDir() + L"blockctl.exe\" ";
    const std::wstring arg = L" \"" + prgPath_ + L"\"";
    const std::wstring out = dir_ + L"\\out.txt";
    std::string text;
    ASSERT_EQ(RunCaptured(tool + L"show" + arg, out, text), 0u);
    for (const std::string& expected :
         {std::string("StopRelay       : 0\n"), "PrgPath         : " + ToUtf8(ToUpper(prgPath_)) + "\n",
          std::string("TextsValid      : 1\n"), std::string("slot  0         : Schlie\xc3\x9f" "en\n"),
          std::string("slot  8         : 22:00\\x0902:00\n"), std::string("Relay StartTime : 1700000000 ("),
          std::string("\n    one.xml\n    two.xml\n")}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n--- output:\n" << text;
    }

    ASSERT_EQ(RunCaptured(tool + L"restart" + arg, out, text), 0u);
    ASSERT_TRUE(block.Read());
    EXPECT_EQ(block.Data().StopRelay, 1);
    EXPECT_EQ(block.Data().StopPushOrig, 1);
    EXPECT_EQ(block.Data().QuitRequested, 0);
    // Quit with a wait: the request is made, the supervisor has not ended.
    ASSERT_EQ(RunCaptured(tool + L"quit" + arg + L" 0", out, text), 1u);
    ASSERT_TRUE(block.Read());
    EXPECT_EQ(block.Data().QuitRequested, 1);

    EXPECT_EQ(RunCaptured(tool + L"wait-ended" + arg + L" 0", out, text), 1u);
    block.Data().ControllerEnded = 1;
    ASSERT_TRUE(block.Write());
    EXPECT_EQ(RunCaptured(tool + L"wait-ended" + arg + L" 10", out, text), 0u);
    EXPECT_EQ(RunCaptured(tool + L"quit" + arg + L" 10", out, text), 0u);
    EXPECT_EQ(RunCaptured(tool + L"wait-ended" + arg, out, text), 2u);  // no SECONDS
    EXPECT_EQ(RunCaptured(tool + L"quit" + arg + L" soon", out, text), 2u);
}

}  // namespace
