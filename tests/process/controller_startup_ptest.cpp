// The real Tandrel.exe at start-up: which role it takes, what it leaves in the
// block and in its log files. Each test uses
// PRGPATH values of its own (with this process's id) and a temporary current
// directory, where the controller writes its logs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "BlockRequests.h"
#include "FolderSecurity.h"
#include "Handles.h"
#include "ProcessUtil.h"
#include "ReplMemManager.h"
#include "SupervisorRequests.h"
#include "acl_view.h"

namespace {

const DWORD kStartLimitMs = 30000;

std::wstring Pid() { return std::to_wstring(::GetCurrentProcessId()); }

std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
    return s;
}

std::wstring TandrelExe() { return testutil::BinDir() + L"Tandrel.exe"; }

std::wstring CommandLine(const std::wstring& exe, const std::wstring& args) { return L"\"" + exe + L"\" " + args; }

// The one log file of a kind in dir (its name carries the date), as text
// decoded from UTF-16LE; the raw bytes are checked for the mark and CR LF.
struct LogFile {
    std::wstring name;
    std::string bytes;
    std::wstring text;  // without the byte-order mark
};

LogFile ReadLog(const std::wstring& dir, const wchar_t* extension) {
    LogFile log;
    WIN32_FIND_DATAW fd;
    fw::UniqueFind find(::FindFirstFileW((dir + L"\\Tandrel_*." + extension).c_str(), &fd));
    if (!find) return log;
    log.name = fd.cFileName;
    log.bytes = testutil::ReadBytes(dir + L"\\" + log.name);
    for (size_t i = 0; i + 1 < log.bytes.size(); i += 2)
        log.text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(log.bytes[i]) |
                                                (static_cast<unsigned char>(log.bytes[i + 1]) << 8)));
    if (!log.text.empty() && log.text[0] == 0xFEFF) log.text.erase(0, 1);
    return log;
}

// Checks the shape every log file has: "Tandrel_YYYYMMDD.<ext>", one mark at
// the start, an even byte count, every line ended by CR LF.
void ExpectWellFormed(const LogFile& log, const wchar_t* extension) {
    SCOPED_TRACE(Narrow(log.name));
    const std::wstring ext = std::wstring(L".") + extension;
    ASSERT_EQ(log.name.size(), 16 + ext.size());
    EXPECT_EQ(log.name.substr(0, 8), L"Tandrel_");
    for (size_t i = 8; i < 16; ++i) EXPECT_TRUE(iswdigit(log.name[i]));
    EXPECT_EQ(log.name.substr(16), ext);
    ASSERT_GE(log.bytes.size(), 2u);
    EXPECT_EQ(log.bytes.substr(0, 2), std::string("\xFF\xFE"));
    EXPECT_EQ(log.bytes.size() % 2, 0u);
    EXPECT_EQ(log.text.find(L'\xFEFF'), std::wstring::npos) << "one mark only";
    ASSERT_GE(log.text.size(), 2u);
    EXPECT_EQ(log.text.substr(log.text.size() - 2), L"\r\n");
    for (size_t p = log.text.find(L'\n'); p != std::wstring::npos; p = log.text.find(L'\n', p + 1))
        EXPECT_EQ(log.text[p - 1], L'\r');
}

// The lines of a log without their 24-character timestamps and the blank
// after it; what remains is marker, severity and message.
std::vector<std::wstring> Lines(const LogFile& log) {
    std::vector<std::wstring> lines;
    size_t start = 0;
    for (size_t end; (end = log.text.find(L"\r\n", start)) != std::wstring::npos; start = end + 2) {
        const std::wstring line = log.text.substr(start, end - start);
        lines.push_back(line.size() > 25 ? line.substr(25) : line);
    }
    return lines;
}

bool Contains(const std::vector<std::wstring>& lines, const std::wstring& line) {
    for (const auto& l : lines)
        if (l == line) return true;
    return false;
}

// The block's bytes as they are in shared memory.
std::string RawBlock(const std::wstring& name) {
    fw::UniqueHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()));
    if (!mapping) return std::string();
    fw::UniqueMapView view(::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, sizeof(ReplMemData)));
    if (!view) return std::string();
    return std::string(static_cast<const char*>(view.get()), sizeof(ReplMemData));
}

// Leaves a pattern in the block that an earlier run might have left.
void FillWithGarbage(ReplMemManager& block) {
    std::memset(&block.Data(), 0xAB, sizeof(ReplMemData));
    ASSERT_TRUE(block.Write());
}

std::string GarbageBlock() {
    std::string bytes(sizeof(ReplMemData), static_cast<char>(0xAB));
    std::memset(&bytes[0], 0, sizeof(LONG));  // the lock word, freed after the write
    return bytes;
}

struct WindowSearch {
    DWORD pid;
    int found;
};

BOOL CALLBACK CountWindowOf(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<WindowSearch*>(param);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    if (owner == search->pid && ::IsWindowVisible(window)) ++search->found;
    return TRUE;
}

// Visible top-level windows of a process.
int WindowsOf(DWORD pid) {
    WindowSearch search{pid, 0};
    ::EnumWindows(CountWindowOf, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

class ControllerStartup : public ::testing::Test {
protected:
    void TearDown() override {
        for (const auto& dir : dirs_) testutil::RemoveTree(dir);
    }
    std::wstring TempDir(const wchar_t* tag) {
        dirs_.push_back(testutil::MakeTempDir(tag));
        return dirs_.back();
    }

private:
    std::vector<std::wstring> dirs_;
};

TEST_F(ControllerStartup, SupervisorWritesTheBlockWhole) {
    // A copy of the program with no worker beside it: whatever its loop
    // tries, no worker answers the requests while the test looks.
    const std::wstring prgDir = TempDir(L"prg");
    const std::wstring cwd = TempDir(L"sup");
    const std::wstring exe = prgDir + L"\\Tandrel.exe";
    ASSERT_TRUE(::CopyFileW(TandrelExe().c_str(), exe.c_str(), FALSE));

    const std::wstring prg = L"C:\\Tandrel_PT\\" + Pid() + L"\\Sup";
    const std::wstring blockName = L"C//TANDREL_PT/" + Pid() + L"/SUP_SHAREDMEM";
    // Holding the block keeps it readable even after the supervisor ended.
    ReplMemManager observer;
    ASSERT_TRUE(observer.Attach(blockName.c_str()));
    FillWithGarbage(observer);

    testutil::Child supervisor;
    ASSERT_TRUE(testutil::Start(CommandLine(exe, L"PRGPATH=\"" + prg + L"\" -TraceRepl -NoDialogRepl"), cwd,
                                supervisor));
    const bool initialised =
        testutil::WaitUntil([&] { return observer.Read() && observer.Data().Initialized == 1; }, kStartLimitMs);

    const ReplMemData seen = observer.Data();
    if (!supervisor.Wait(0)) {
        BlockRequests(observer).RequestQuit();
        if (!supervisor.Wait(60000)) supervisor.Kill();
    }
    ASSERT_TRUE(initialised);

    // Everything zero except Initialized, PrgPath and the requests of slots 0-11.
    ReplMemData expected;
    std::memset(&expected, 0, sizeof expected);
    expected.Initialized = 1;
    const std::wstring upper = L"C:\\TANDREL_PT\\" + Pid() + L"\\SUP";
    std::wmemcpy(expected.PrgPath, upper.c_str(), upper.size());
    for (int i = 0; i < 12; ++i) std::wmemcpy(expected.Texts[i], fakes::kSupervisorRequests[i], wcslen(fakes::kSupervisorRequests[i]));
    EXPECT_EQ(std::memcmp(&seen, &expected, sizeof expected), 0);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Narrow(seen.Texts[i]), Narrow(expected.Texts[i])) << "slot " << i;
    EXPECT_EQ(Narrow(seen.PrgPath), Narrow(upper));

    const LogFile trace = ReadLog(cwd, L"trace");
    ExpectWellFormed(trace, L"trace");
    const std::vector<std::wstring> lines = Lines(trace);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], L" : PRGPATH         =" + upper);
    EXPECT_EQ(lines[1], L" : MutexName       =C//TANDREL_PT/" + Pid() + L"/SUP");
    EXPECT_EQ(lines[2], L" : SharedMemoryName=" + blockName);
    EXPECT_EQ(lines[3], L" : Tandrel ProductVersion 5.5.0.0 FileVersion 5.5.0.3  (12.10.2004) ---------------------");
    EXPECT_EQ(lines[4], L"S: CreateMutex created new mutex");
    EXPECT_EQ(lines[5], L"S: Global memory initialized");
}

// The names and the security of a running supervisor's objects, read from
// another process: its mutex also under "Global\" (where a supervisor of
// another session sees it), each name and the block with SYSTEM,
// Administrators and its account only (Wine keeps an object's DACL as
// written). Its working folder here is open to ordinary users: each start
// says so once in the error log.
TEST_F(ControllerStartup, SupervisorsObjectsArePrivateItsMutexAlsoGlobalAndAnOpenFolderIsReported) {
    const std::wstring prgDir = TempDir(L"prgsec");
    const std::wstring cwd = TempDir(L"opensup");
    const std::wstring exe = prgDir + L"\\Tandrel.exe";
    ASSERT_TRUE(::CopyFileW(TandrelExe().c_str(), exe.c_str(), FALSE));
    {
        PSECURITY_DESCRIPTOR open = nullptr;
        ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                                           &open, nullptr));
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        ::GetSecurityDescriptorDacl(open, &present, &dacl, &defaulted);
        const DWORD set = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(cwd.c_str()), SE_FILE_OBJECT,
                                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
        ::LocalFree(open);
        ASSERT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS));
    }
    const std::wstring prg = L"C:\\Tandrel_PT\\" + Pid() + L"\\Sec";
    const std::wstring name = L"C//TANDREL_PT/" + Pid() + L"/SEC";
    const std::wstring global = L"Global\\" + name;
    std::vector<BYTE> own;
    DWORD error = 0;
    ASSERT_TRUE(ProcessAccountSid(own, error)) << error;
    const std::vector<std::wstring> sids{L"S-1-5-18", L"S-1-5-32-544", aclview::SidText(own.data())};
    const auto expectPrivate = [&](HANDLE object, DWORD rights) {
        bool isProtected = false;
        std::vector<aclview::Entry> entries;
        ASSERT_TRUE(aclview::ReadObject(object, isProtected, entries)) << "an explicit DACL, not none";
        EXPECT_TRUE(isProtected);
        ASSERT_EQ(entries.size(), sids.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].sid, sids[i]);
            EXPECT_EQ(entries[i].type, ACCESS_ALLOWED_ACE_TYPE);
            EXPECT_EQ(entries[i].mask, rights);
        }
    };
    const std::wstring openLine = L":S(Warning)Ordinary users (Users, Authenticated Users, Everyone or INTERACTIVE) can "
                                  L"write the working folder " + cwd;
    const auto openLines = [&] {
        size_t n = 0;
        for (const std::wstring& line : Lines(ReadLog(cwd, L"err")))
            if (line.compare(0, openLine.size(), openLine) == 0) ++n;
        return n;
    };

    for (size_t start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        testutil::Child supervisor;
        ASSERT_TRUE(testutil::Start(CommandLine(exe, L"PRGPATH=\"" + prg + L"\" -NoDialogRepl"), cwd, supervisor));
        ReplMemManager block;
        ASSERT_TRUE(testutil::WaitUntil(
            [&] {
                return block.AttachExisting((name + L"_SHAREDMEM").c_str()) && block.Read() &&
                       block.Data().Initialized;
            },
            kStartLimitMs));
        {
            fw::UniqueHandle globalMutex(::OpenMutexW(READ_CONTROL, FALSE, global.c_str()));
            EXPECT_TRUE(globalMutex.valid()) << "the supervisor's mutex under the Global name";
            if (globalMutex) expectPrivate(globalMutex.get(), MUTEX_ALL_ACCESS);
            fw::UniqueHandle mutex(::OpenMutexW(READ_CONTROL, FALSE, name.c_str()));
            ASSERT_TRUE(mutex.valid());
            expectPrivate(mutex.get(), MUTEX_ALL_ACCESS);
            fw::UniqueHandle mapping(::OpenFileMappingW(READ_CONTROL, FALSE, (name + L"_SHAREDMEM").c_str()));
            ASSERT_TRUE(mapping.valid());
            expectPrivate(mapping.get(), 0xF001F);
        }
        EXPECT_EQ(openLines(), start) << "once at each start";
        BlockRequests(block).RequestQuit();
        if (!supervisor.Wait(60000)) supervisor.Kill();
        EXPECT_FALSE(fw::UniqueHandle(::OpenMutexW(SYNCHRONIZE, FALSE, global.c_str())).valid())
            << "gone with its supervisor";
    }
}

TEST_F(ControllerStartup, SecondSupervisorInAnotherLetterCaseIsRefused) {
    const std::wstring blockName = L"C//TANDREL_PT/" + Pid() + L"/TWICE_SHAREDMEM";
    ReplMemManager observer;
    ASSERT_TRUE(observer.Attach(blockName.c_str()));
    FillWithGarbage(observer);

    // The running supervisor's mutex, held by a stand-in.
    fw::UniqueHandle stand(::CreateMutexW(nullptr, FALSE, (L"C//TANDREL_PT/" + Pid() + L"/TWICE").c_str()));
    ASSERT_TRUE(stand.valid());

    const std::wstring cwd = TempDir(L"second");
    testutil::Child second;
    ASSERT_TRUE(testutil::Start(
        CommandLine(TandrelExe(), L"-NoDialogRepl -TraceRepl prgpath=c:/tandrel_pt/" + Pid() + L"/twice"), cwd,
        second));
    ASSERT_TRUE(testutil::WaitUntil([&] { return !ReadLog(cwd, L"err").text.empty(); }, kStartLimitMs));
    // It waits instead of ending at once, and ends by itself afterwards.
    EXPECT_FALSE(second.Wait(8000));
    EXPECT_TRUE(second.Wait(60000));
    EXPECT_EQ(second.ExitCode(), 0u);

    const LogFile err = ReadLog(cwd, L"err");
    ExpectWellFormed(err, L"err");
    EXPECT_EQ(Lines(err), std::vector<std::wstring>{
                              L":D(Warning)Tandrel called with Arg. -NoDialogRepl and Tandrel.exe is allready running."});
    const std::vector<std::wstring> trace = Lines(ReadLog(cwd, L"trace"));
    EXPECT_TRUE(Contains(trace, L" : MutexName       =C//TANDREL_PT/" + Pid() + L"/TWICE"));
    EXPECT_FALSE(Contains(trace, L"S: CreateMutex created new mutex"));
    EXPECT_FALSE(Contains(trace, L"S: Global memory initialized"));

    EXPECT_TRUE(RawBlock(blockName) == GarbageBlock()) << "a refused supervisor leaves the block alone";
}

// The service's supervisor runs in the services' own session, where a desktop
// reaches its mutex only as "Global\<name>": one started by hand is refused
// as it is beside a supervisor of its own session.
TEST_F(ControllerStartup, SupervisorIsRefusedWhereOneRunsUnderTheGlobalName) {
    const std::wstring name = L"C//TANDREL_PT/" + Pid() + L"/OTHERSESSION";
    ReplMemManager observer;
    ASSERT_TRUE(observer.Attach((name + L"_SHAREDMEM").c_str()));
    FillWithGarbage(observer);
    fw::UniqueHandle stand(::CreateMutexW(nullptr, FALSE, (L"Global\\" + name).c_str()));
    ASSERT_TRUE(stand.valid());

    const std::wstring cwd = TempDir(L"othersession");
    testutil::Child child;
    ASSERT_TRUE(testutil::Start(
        CommandLine(TandrelExe(), L"prgpath=C:\\Tandrel_PT\\" + Pid() + L"\\OtherSession -NoDialogRepl -TraceRepl"),
        cwd, child));
    const bool ended = child.Wait(60000);
    if (!ended) {
        // It became a second supervisor: its workers end on the quit.
        ReplMemManager own;
        if (own.Attach((name + L"_SHAREDMEM").c_str())) BlockRequests(own).RequestQuit();
        if (!child.Wait(20000)) child.Kill();
    }
    ASSERT_TRUE(ended) << "a second supervisor runs beside the one under the Global name";
    EXPECT_EQ(Lines(ReadLog(cwd, L"err")),
              std::vector<std::wstring>{
                  L":D(Warning)Tandrel called with Arg. -NoDialogRepl and Tandrel.exe is allready running."});
    const std::vector<std::wstring> trace = Lines(ReadLog(cwd, L"trace"));
    EXPECT_TRUE(Contains(trace, L" : Supervisor found in the global namespace: MutexName=Global\\" + name));
    EXPECT_FALSE(Contains(trace, L"S: CreateMutex created new mutex"));
    EXPECT_TRUE(RawBlock(name + L"_SHAREDMEM") == GarbageBlock()) << "a refused supervisor leaves the block alone";
}

// A refused supervisor waits 15 s before it ends. Meanwhile the running one
// ends: nothing may then take the waiting one for a running supervisor.
TEST_F(ControllerStartup, RefusedSupervisorLetsGoOfTheMutexBeforeItWaits) {
    const std::wstring prg = L"C:\\Tandrel_PT\\" + Pid() + L"\\Refused";
    const std::wstring mutexName = L"C//TANDREL_PT/" + Pid() + L"/REFUSED";
    ReplMemManager block;
    ASSERT_TRUE(block.Attach((mutexName + L"_SHAREDMEM").c_str()));
    const std::wstring firstCwd = TempDir(L"running");
    testutil::Child first;
    ASSERT_TRUE(testutil::Start(CommandLine(TandrelExe(), L"prgpath=" + prg + L" -NoDialogRepl"), firstCwd, first));
    ASSERT_TRUE(testutil::WaitUntil([&] { return block.Read() && block.Data().Initialized == 1; }, kStartLimitMs));

    // Its workers are started (a supervisor killed while it starts one would
    // leave it waiting to run).
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
            const std::string state = testutil::ReadBytes(firstCwd + L"\\Tandrel.state");
            size_t running = 0;
            for (size_t at = 0; (at = state.find("state=running\tpid=", at)) != std::string::npos; ++at) ++running;
            return running == 2;
        },
        kStartLimitMs));
    const std::wstring cwd = TempDir(L"refused");
    testutil::Child second;
    ASSERT_TRUE(testutil::Start(CommandLine(TandrelExe(), L"prgpath=" + prg + L" -NoDialogRepl"), cwd, second));
    ASSERT_TRUE(testutil::WaitUntil([&] { return !ReadLog(cwd, L"err").text.empty(); }, kStartLimitMs));
    first.Kill();
    ASSERT_TRUE(first.Wait(10000));
    ASSERT_FALSE(second.Wait(0)) << "the refused supervisor ended before the check";
    {
        fw::UniqueHandle probe(::OpenMutexW(SYNCHRONIZE, FALSE, mutexName.c_str()));
        EXPECT_FALSE(probe.valid()) << "the refused supervisor still holds the mutex";
    }
    EXPECT_TRUE(second.Wait(60000));
    BlockRequests(block).RequestQuit();  // the killed supervisor's workers end on it
}

TEST_F(ControllerStartup, DialogInstanceWithoutSupervisorIsRefusedWithoutWindow) {
    const std::wstring cwd = TempDir(L"nosup");
    testutil::Child child;
    ASSERT_TRUE(testutil::Start(CommandLine(TandrelExe(), L"prgpath=C:\\Tandrel_PT\\" + Pid() + L"\\Alone"), cwd,
                                child));
    int windows = 0;
    const bool ended = testutil::WaitUntil(
        [&] {
            windows += WindowsOf(child.pid);
            return child.Wait(0);
        },
        kStartLimitMs);
    if (!ended) child.Kill();
    ASSERT_TRUE(ended);
    // Its own windows only: other tests may show a monitor dialog meanwhile.
    EXPECT_EQ(windows, 0);
    EXPECT_EQ(child.ExitCode(), 0u);

    const LogFile err = ReadLog(cwd, L"err");
    ExpectWellFormed(err, L"err");
    EXPECT_EQ(Lines(err), std::vector<std::wstring>{
                              L":D(Warning)Tandrel called without Arg. -NoDialogRepl and Tandrel.exe is not running."});
    EXPECT_TRUE(ReadLog(cwd, L"trace").name.empty()) << "no trace file without -TraceRepl";
}

// The control for the check above: where windows can be shown at all, the
// same search finds the dialog of a dialog instance.
TEST_F(ControllerStartup, DialogInstanceWindowIsFoundBySearch) {
    const std::wstring name = L"C//TANDREL_PT/" + Pid() + L"/SHOWN";
    fw::UniqueHandle supervisorMutex(::CreateMutexW(nullptr, FALSE, name.c_str()));
    ASSERT_TRUE(supervisorMutex.valid());
    ReplMemManager block;
    ASSERT_TRUE(block.Attach((name + L"_SHAREDMEM").c_str()));

    const std::wstring cwd = TempDir(L"shown");
    testutil::Child child;
    ASSERT_TRUE(testutil::Start(CommandLine(TandrelExe(), L"prgpath=C:\\Tandrel_PT\\" + Pid() + L"\\Shown"), cwd,
                                child));
    const bool shown = testutil::WaitUntil([&] { return WindowsOf(child.pid) > 0 || child.Wait(0); }, kStartLimitMs) &&
                       WindowsOf(child.pid) > 0;
    if (shown) {
        EXPECT_NE(::FindWindowW(nullptr, L"Tandrel"), nullptr);
    }
    child.Kill();
    child.Wait(5000);
    if (!shown) GTEST_SKIP() << "no window could be shown here (no display)";
}

TEST_F(ControllerStartup, MissingPrgPathIsReportedInBothFiles) {
    const std::wstring cwd = TempDir(L"noprg");
    EXPECT_EQ(testutil::Run(CommandLine(TandrelExe(), L"-TraceRepl -NoDialogRepl"), cwd, kStartLimitMs), 0u);

    const LogFile trace = ReadLog(cwd, L"trace");
    const LogFile err = ReadLog(cwd, L"err");
    ExpectWellFormed(trace, L"trace");
    ExpectWellFormed(err, L"err");
    EXPECT_EQ(Lines(trace), std::vector<std::wstring>{L" : PRGPATH is empty!"});
    EXPECT_EQ(Lines(err), std::vector<std::wstring>{L":D(Fatal  )PRGPATH is empty!"});
}

TEST_F(ControllerStartup, FailedMutexCreationIsPrinted) {
    // An event under the mutex's name makes the mutex creation fail.
    const std::wstring name = L"C//TANDREL_PT/" + Pid() + L"/CLASH";
    fw::UniqueHandle clash(::CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_TRUE(clash.valid());

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    fw::UniqueHandle readEnd, writeEnd;
    ASSERT_TRUE(::CreatePipe(readEnd.put(), writeEnd.put(), &inherit, 0));
    ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);

    const std::wstring cwd = TempDir(L"clash");
    std::wstring cmd = CommandLine(TandrelExe(), L"prgpath=c:\\tandrel_pt\\" + Pid() + L"\\clash -NoDialogRepl");
    std::vector<wchar_t> cmdBuf(cmd.begin(), cmd.end());
    cmdBuf.push_back(L'\0');
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd.get();
    si.hStdError = writeEnd.get();
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(nullptr, cmdBuf.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(), &si, &pi));
    fw::UniqueHandle process(pi.hProcess), thread(pi.hThread);
    writeEnd.reset();

    std::string out;
    char buf[256];
    DWORD got = 0;
    while (::ReadFile(readEnd.get(), buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    ASSERT_EQ(::WaitForSingleObject(process.get(), kStartLimitMs), WAIT_OBJECT_0);
    // Standard output is in text mode: the line ends as CR LF in the pipe.
    EXPECT_EQ(out, "CreateMutex error: 6\r\n");
    EXPECT_EQ(Lines(ReadLog(cwd, L"err")), std::vector<std::wstring>{L":D(Error  )CreateMutex error: 6"});
}

}  // namespace
