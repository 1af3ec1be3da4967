// Installation arguments, the Parameters key and the working directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>
#include <shellapi.h>

#include "MyService.h"
#include "TextUtil.h"
#include "acl_view.h"
#include "service_fakes.h"

using svcfakes::FakeServiceOs;

namespace {

const std::wstring kParams =
    L"SYSTEM\\CurrentControlSet\\Services\\Velmora Orvanta Professional Replicator Service 2009\\Parameters";
const wchar_t kMissingPrg[] = L"Error: Argument \"PRGPATH=...\" missing!\n\tKORVEX Replicator Service not installed.\n";
const wchar_t kMissingWs[] = L"Error: Argument \"WSPATH=...\" missing!\n\tKORVEX Replicator Service not installed.\n";

// argv for OnInstallParams: program name, "-i", then args.
class Argv {
public:
    Argv(const std::wstring& program, std::vector<std::wstring> args) {
        storage_.push_back(program);
        storage_.push_back(L"-i");
        storage_.insert(storage_.end(), args.begin(), args.end());
        for (auto& s : storage_) pointers_.push_back(&s[0]);
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage_.size()); }
    wchar_t** argv() { return pointers_.data(); }

private:
    std::vector<std::wstring> storage_;
    std::vector<wchar_t*> pointers_;
};

struct Stored {
    std::wstring prg, ws, argument, tandrel;
};

Stored Read(const FakeServiceOs& os) {
    return {os.GetString(kParams, L"PRGPATH"), os.GetString(kParams, L"WSPATH"), os.GetString(kParams, L"ARGUMENT"),
            os.GetString(kParams, L"TandrelPath")};
}

void Store(FakeServiceOs& os, const Stored& s) {
    os.SetString(kParams, L"PRGPATH", s.prg);
    os.SetString(kParams, L"WSPATH", s.ws);
    os.SetString(kParams, L"ARGUMENT", s.argument);
    os.SetString(kParams, L"TandrelPath", s.tandrel);
}

struct ArgumentCase {
    const char* name;
    bool stored;              // a usable Parameters key exists before
    Stored before;
    std::wstring program;
    std::vector<std::wstring> args;
    Stored expected;
};

TEST(InstallParams, ArgumentRules) {
    const std::wstring prog = L"C:\\Prog\\bin\\Tandrelsvc.exe";
    const ArgumentCase cases[] = {
        {"lower-case keywords are upper-cased", false, {}, prog,
         {L"prgpath=c:\\data\\prg", L"wspath=c:\\work"},
         {L"C:\\DATA\\PRG", L"C:\\WORK", L"", L"C:\\Prog\\bin"}},
        {"values are left-trimmed", false, {}, prog,
         {L"PRGPATH=  c:\\p ", L"WSPATH=\tc:\\work"},
         {L"C:\\P ", L"C:\\WORK", L"", L"C:\\Prog\\bin"}},
        {"PRGPATH= alone is an argument; the stored path stays", true,
         {L"C:\\OLD", L"C:\\WORK", L"", L"C:\\T"}, prog,
         {L"PRGPATH=", L"WSPATH=   "},
         {L"C:\\OLD", L"C:\\WORK", L"\"PRGPATH=\" \"WSPATH=   \" ", L"C:\\T"}},
        {"the later of two directories wins", false, {}, prog,
         {L"PRGPATH=c:\\p", L"C:\\DirA", L"WSPATH=c:\\work", L"C:\\DirB"},
         {L"C:\\P", L"C:\\WORK", L"", L"C:\\DirB"}},
        {"the later of a keyword twice wins", false, {}, prog,
         {L"PRGPATH=c:\\one", L"WSPATH=c:\\work", L"PRGPATH=c:\\two"},
         {L"C:\\TWO", L"C:\\WORK", L"", L"C:\\Prog\\bin"}},
        {"re-installation keeps what is not given", true,
         {L"C:\\OLD", L"C:\\WORK", L"\"-old\" ", L"C:\\T"}, prog,
         {L"-new", L"two words"},
         {L"C:\\OLD", L"C:\\WORK", L"\"-new\" \"two words\" ", L"C:\\T"}},
        {"re-installation without arguments keeps everything", true,
         {L"C:\\OLD", L"C:\\WORK", L"\"-old\" ", L"C:\\T"}, prog, {},
         {L"C:\\OLD", L"C:\\WORK", L"\"-old\"", L"C:\\T"}},  // read back trimmed
        {"blank arguments are skipped, others collect in order", false, {}, prog,
         {L"-a", L"  ", L"PRGPATH=c:\\p", L"-b=1", L"WSPATH=c:\\work", L"C:\\Missing"},
         {L"C:\\P", L"C:\\WORK", L"\"-a\" \"-b=1\" \"C:\\Missing\" ", L"C:\\Prog\\bin"}},
        {"program name without directory gives an empty controller directory", false, {}, L"Tandrelsvc.exe",
         {L"PRGPATH=c:\\p", L"WSPATH=c:\\work"},
         {L"C:\\P", L"C:\\WORK", L"", L""}},
        {"trailing separators of the program's directory go", false, {}, L"C:\\Prog\\bin\\/\\Tandrelsvc.exe",
         {L"PRGPATH=c:\\p", L"WSPATH=c:\\work"},
         {L"C:\\P", L"C:\\WORK", L"", L"C:\\Prog\\bin"}},
        {"a root directory keeps its first two characters", false, {}, L"C:\\Tandrelsvc.exe",
         {L"PRGPATH=c:\\p", L"WSPATH=c:\\work"},
         {L"C:\\P", L"C:\\WORK", L"", L"C:"}},
        // Backslashes before the closing quote are doubled: the usual rules
        // would read the last one with the quote as a quote of the text.
        {"an argument ending in backslashes keeps them", false, {}, prog,
         {L"PRGPATH=c:\\p", L"WSPATH=c:\\work", L"-dir=C:\\Some Dir\\", L"-x=a\\\\", L"-y"},
         {L"C:\\P", L"C:\\WORK", L"\"-dir=C:\\Some Dir\\\\\" \"-x=a\\\\\\\\\" \"-y\" ", L"C:\\Prog\\bin"}},
        {"account and password are not stored", false, {}, prog,
         {L"PRGPATH=c:\\p", L"WSPATH=c:\\work", L"LOGON_USER=acct", L"logon_pwd=pw"},
         {L"C:\\P", L"C:\\WORK", L"", L"C:\\Prog\\bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceOs os;
        os.directories = {L"c:", L"c:\\work", L"c:\\dira", L"c:\\dirb"};
        if (c.stored) Store(os, c.before);
        CMyService service(os);
        Argv a(c.program, c.args);

        EXPECT_TRUE(service.OnInstallParams(a.argc(), a.argv()));

        const Stored s = Read(os);
        EXPECT_EQ(c.expected.prg, s.prg);
        EXPECT_EQ(c.expected.ws, s.ws);
        EXPECT_EQ(c.expected.argument, s.argument);
        EXPECT_EQ(c.expected.tandrel, s.tandrel);
        EXPECT_EQ(4u, os.keys[svcfakes::Lower(kParams)].size());
        EXPECT_TRUE(os.err.empty());
    }
}

TEST(InstallParams, ValuesAreZeroTerminatedStrings) {
    FakeServiceOs os;
    os.directories = {L"c:", L"c:\\work"};
    CMyService service(os);
    Argv a(L"Tandrelsvc.exe", {L"PRGPATH=c:\\p", L"WSPATH=c:\\work"});
    ASSERT_TRUE(service.OnInstallParams(a.argc(), a.argv()));
    const auto& values = os.keys[svcfakes::Lower(kParams)];
    const std::pair<const wchar_t*, std::wstring> expected[] = {
        {L"prgpath", L"C:\\P"}, {L"wspath", L"C:\\WORK"}, {L"argument", L""}, {L"tandrelpath", L""}};
    for (const auto& e : expected) {
        const auto& v = values.at(e.first);
        EXPECT_EQ(static_cast<DWORD>(REG_SZ), v.type);
        std::vector<BYTE> bytes(reinterpret_cast<const BYTE*>(e.second.c_str()),
                                reinterpret_cast<const BYTE*>(e.second.c_str() + e.second.size() + 1));
        EXPECT_EQ(bytes, v.data);
    }
}

struct CheckCase {
    const char* name;
    std::vector<std::wstring> args;
    std::wstring err;
    bool wsCreated;
};

TEST(InstallParams, FailedChecksPrintTheirMessageAndStoreNothing) {
    const CheckCase cases[] = {
        {"no PRGPATH", {L"WSPATH=c:\\work"}, kMissingPrg, false},
        {"no WSPATH", {L"PRGPATH=c:\\p"}, kMissingWs, false},
        {"neither", {L"-x"}, std::wstring(kMissingPrg) + kMissingWs, false},
        {"WSPATH cannot be created", {L"PRGPATH=c:\\p", L"WSPATH=q:\\nodrive\\ws"},
         L"Error: Argument \"WSPATH=Q:\\NODRIVE\\WS\" !\n\tCould not create Directory \"Q:\\NODRIVE\\WS\".\n"
         L"\tKORVEX Replicator Service not installed.\n",
         false},
        // A refused input leaves nothing new behind: no working directory.
        {"no PRGPATH, new WSPATH", {L"WSPATH=c:\\work\\new"}, kMissingPrg, false},
        // A quote would end the argument's quotes in Tandrel's command line
        // early and swallow -NoDialogRepl on every start.
        {"quote in an extra argument", {L"PRGPATH=c:\\p", L"WSPATH=c:\\work\\new", L"-x=\"a b"},
         L"Error: Argument \"-x=\"a b\" holds a double quote (\"), which cannot be passed on to Tandrel.\n"
         L"\tKORVEX Replicator Service not installed.\n",
         false},
        // WSPATH\push_<15 characters> would not fit in a folder path: no
        // push worker could ever start there.
        {"WSPATH too long for a worker's folder", {L"PRGPATH=c:\\p", L"WSPATH=c:\\work\\new" + std::wstring(217, L'w')},
         L"Error: Argument \"WSPATH=C:\\WORK\\NEW" + std::wstring(53, L'W') +
             L"...\" is too long: a worker's working folder in it (\"WSPATH\\push_\" and a location ID of up to 15 "
             L"characters) would have 249 characters, more than the 248 Windows accepts for a folder.\n\tKORVEX "
             L"Replicator Service not installed.\n",
         false},
        // The names derived from it would be refused by Windows at every start.
        {"PRGPATH too long for the names", {L"PRGPATH=c:\\" + std::wstring(240, L'x'), L"WSPATH=c:\\work"},
         L"Error: Argument \"PRGPATH=C:\\" + std::wstring(61, L'X') +
             L"...\" is too long: the name of the shared block derived from it (260 characters with the \"Global\\\" "
             L"prefix) exceeds the 259 characters Windows accepts for a named object.\n\tKORVEX Replicator Service "
             L"not installed.\n",
         false},
        {"quote in PRGPATH", {L"PRGPATH=c:\\p\"", L"WSPATH=c:\\work"},
         L"Error: Argument \"PRGPATH=c:\\p\"\" holds a double quote (\"), which cannot be passed on to Tandrel.\n"
         L"\tKORVEX Replicator Service not installed.\n" + std::wstring(kMissingPrg),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceOs os;
        os.directories = {L"c:", L"c:\\work"};
        CMyService service(os);
        Argv a(L"C:\\bin\\Tandrelsvc.exe", c.args);
        EXPECT_FALSE(service.OnInstallParams(a.argc(), a.argv()));
        EXPECT_EQ(c.err, os.err);
        EXPECT_TRUE(os.out.empty());
        EXPECT_TRUE(os.keys.empty());
        EXPECT_EQ(c.wsCreated, os.IsDirectory(L"c:\\work\\new"));
    }
}

TEST(InstallParams, StoredArgumentsComeBackWholeThroughTheCommandLineRules) {
    FakeServiceOs os;
    os.directories = {L"c:", L"c:\\work"};
    CMyService service(os);
    // The longest PRGPATH whose names Windows still takes is accepted.
    const std::wstring prg = L"c:\\" + std::wstring(239, L'p');
    Argv a(L"C:\\bin\\Tandrelsvc.exe", {L"PRGPATH=" + prg, L"WSPATH=c:\\work", L"-dir=C:\\Some Dir\\", L"two words", L"-z\\"});
    ASSERT_TRUE(service.OnInstallParams(a.argc(), a.argv())) << std::string(os.err.begin(), os.err.end());
    ASSERT_TRUE(service.OnInit());
    // What the controller's command line gives a program that reads it by
    // the usual rules.
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(service.ControllerCommandLine().c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::wstring> args(argv + 1, argv + argc);
    ::LocalFree(argv);
    const std::vector<std::wstring> expected = {L"PRGPATH=" + ToUpper(prg), L"-dir=C:\\Some Dir\\", L"two words", L"-z\\",
                                                L"-NoDialogRepl"};
    EXPECT_EQ(args, expected);
}

TEST(InstallParams, MissingWorkingDirectoryIsCreatedWithItsParents) {
    // With or without a trailing backslash: the last step finds the
    // directory its parent step made, which is success.
    for (const wchar_t* ws : {L"WSPATH=c:\\work\\a\\b", L"WSPATH=c:\\work\\a\\b\\"}) {
        FakeServiceOs os;
        os.directories = {L"c:", L"c:\\work"};
        CMyService service(os);
        Argv a(L"C:\\bin\\Tandrelsvc.exe", {L"PRGPATH=c:\\p", ws});
        EXPECT_TRUE(service.OnInstallParams(a.argc(), a.argv())) << os.err.size();
        EXPECT_TRUE(os.IsDirectory(L"c:\\work\\a"));
        EXPECT_TRUE(os.IsDirectory(L"c:\\work\\a\\b"));
        EXPECT_EQ(L"C:\\WORK\\A\\B", Read(os).ws.substr(0, 11));
    }
}

TEST(InstallParams, PrgPathLosesTrailingBackslashesButADriveRootKeepsItsOwn) {
    // "C:\DATA\" in quotes would end in \" on Tandrel's command line.
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"PRGPATH=c:\\data\\", L"C:\\DATA"},
        {L"PRGPATH=c:\\data\\\\", L"C:\\DATA"},
        {L"PRGPATH=c:\\", L"C:\\"},
        {L"PRGPATH=\\\\srv\\share\\", L"\\\\SRV\\SHARE"},
        {L"PRGPATH=c:\\data", L"C:\\DATA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.first)));
        FakeServiceOs os;
        os.directories = {L"c:", L"c:\\work"};
        CMyService service(os);
        Argv a(L"C:\\bin\\Tandrelsvc.exe", {c.first, L"WSPATH=c:\\work"});
        ASSERT_TRUE(service.OnInstallParams(a.argc(), a.argv()));
        EXPECT_EQ(c.second, Read(os).prg);
        // A value stored by hand is read the same way.
        os.SetString(kParams, L"PRGPATH", c.first + 8);
        ASSERT_TRUE(service.OnInit());
        EXPECT_EQ(c.second, service.prgPath);
    }
}

TEST(SaveParameters, FirstFailedWriteEndsTheSequence) {
    const std::vector<std::wstring> order = {L"PRGPATH", L"WSPATH", L"ARGUMENT", L"TandrelPath"};
    for (size_t failing = 0; failing < order.size(); ++failing) {
        SCOPED_TRACE(failing);
        FakeServiceOs os;
        os.failWrite = order[failing];
        CMyService service(os);
        service.prgPath = L"C:\\P";
        service.wsPath = L"C:\\W";
        service.argument = L"\"a\" ";
        service.tandrelPath = L"C:\\T";
        EXPECT_FALSE(service.SaveParameters());
        for (size_t i = 0; i < order.size(); ++i)
            EXPECT_EQ(i < failing, os.GetString(kParams, order[i]) != L"<missing>") << i;
    }
    FakeServiceOs os;
    os.createKeyError = ERROR_ACCESS_DENIED;
    CMyService service(os);
    EXPECT_FALSE(service.SaveParameters());
    EXPECT_TRUE(svcfakes::AnyContains(os.trace, L"Saving current Params"));
    EXPECT_TRUE(svcfakes::AnyContains(os.trace, L"Creating key: " + kParams + L"\n"));
    EXPECT_TRUE(svcfakes::AnyContains(os.trace, L"Failed to create Parameter key (5)"));
}

struct InitCase {
    const char* name;
    std::vector<std::pair<std::wstring, std::wstring>> values;  // no key at all when empty
    bool result;
    DWORD lastError;  // after a failure
    Stored expected;  // members after a success
};

TEST(OnInit, ReadsTheParametersKey) {
    const std::wstring longArgument = L"\"" + std::wstring(3000, L'z') + L"\"";
    const InitCase cases[] = {
        {"missing key", {}, false, ERROR_FILE_NOT_FOUND, {}},
        {"missing PRGPATH", {{L"WSPATH", L"C:\\W"}}, false, ERROR_FILE_NOT_FOUND, {}},
        {"missing WSPATH", {{L"PRGPATH", L"C:\\P"}}, false, ERROR_FILE_NOT_FOUND, {}},
        {"blank PRGPATH", {{L"PRGPATH", L" \t"}, {L"WSPATH", L"C:\\W"}}, false, ERROR_INVALID_DATA, {}},
        {"blank WSPATH", {{L"PRGPATH", L"C:\\P"}, {L"WSPATH", L""}}, false, ERROR_INVALID_DATA, {}},
        {"trimmed, PRGPATH upper-cased, TandrelPath missing",
         {{L"PRGPATH", L"  c:\\data\\prg "}, {L"WSPATH", L" c:\\work "}, {L"ARGUMENT", L" \"-a\" "}},
         true, 0, {L"C:\\DATA\\PRG", L"c:\\work", L"\"-a\"", L"C:\\Program Files\\Velmora\\bin"}},
        {"empty TandrelPath stays empty",
         {{L"PRGPATH", L"C:\\P"}, {L"WSPATH", L"C:\\W"}, {L"TandrelPath", L""}},
         true, 0, {L"C:\\P", L"C:\\W", L"", L""}},
        {"TandrelPath trimmed", {{L"PRGPATH", L"C:\\P"}, {L"WSPATH", L"C:\\W"}, {L"TandrelPath", L" D:\\T "}},
         true, 0, {L"C:\\P", L"C:\\W", L"", L"D:\\T"}},
        {"a long ARGUMENT is read whole",
         {{L"PRGPATH", L"C:\\P"}, {L"WSPATH", L"C:\\W"}, {L"ARGUMENT", longArgument}, {L"TandrelPath", L"D:\\T"}},
         true, 0, {L"C:\\P", L"C:\\W", longArgument, L"D:\\T"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceOs os;
        if (!c.values.empty()) os.keys[svcfakes::Lower(kParams)];
        for (const auto& v : c.values) os.SetString(kParams, v.first, v.second);
        CMyService service(os);
        const Stored untouched = {L"old prg", L"old ws", L"old arg", L"old dir"};
        service.prgPath = untouched.prg;
        service.wsPath = untouched.ws;
        service.argument = untouched.argument;
        service.tandrelPath = untouched.tandrel;
        ::SetLastError(0);

        ASSERT_EQ(c.result, service.OnInit());

        const Stored& want = c.result ? c.expected : untouched;
        if (!c.result) {
            EXPECT_EQ(c.lastError, ::GetLastError());
        }
        EXPECT_EQ(want.prg, service.prgPath);
        EXPECT_EQ(want.ws, service.wsPath);
        EXPECT_EQ(want.argument, service.argument);
        EXPECT_EQ(want.tandrel, service.tandrelPath);
    }
}

TEST(OnInit, ValueWithoutTerminatorIsReadWhole) {
    FakeServiceOs os;
    os.SetString(kParams, L"PRGPATH", L"C:\\NOEND", false);
    os.SetString(kParams, L"WSPATH", L"C:\\W", false);
    os.SetString(kParams, L"ARGUMENT", std::wstring(1500, L'q'), false);
    CMyService service(os);
    ASSERT_TRUE(service.OnInit());
    EXPECT_EQ(L"C:\\NOEND", service.prgPath);
    EXPECT_EQ(L"C:\\W", service.wsPath);
    EXPECT_EQ(std::wstring(1500, L'q'), service.argument);
}

// The production key against the real registry: a value far longer than
// any fixed buffer comes back whole, whatever its type.
TEST(RegistryKey, LongValuesReadWholeFromTheRealRegistry) {
    const std::wstring path = L"SOFTWARE\\TandrelServiceUnitTest_" + std::to_wstring(::GetCurrentProcessId());
    {
        std::unique_ptr<IRegKey> key;
        ASSERT_EQ(ERROR_SUCCESS, SystemServiceOs().CreateKey(path, KEY_ALL_ACCESS, key));
        const std::wstring longText(5000, L'L');
        ASSERT_EQ(ERROR_SUCCESS, WriteStringValue(*key, L"Long", longText));
        const std::wstring expand = L"%SystemRoot%\\x";
        ASSERT_EQ(ERROR_SUCCESS, key->SetValue(L"Expand", REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(expand.c_str()),
                                               static_cast<DWORD>((expand.size() + 1) * sizeof(wchar_t))));
    }
    std::unique_ptr<IRegKey> key;
    ASSERT_EQ(ERROR_SUCCESS, SystemServiceOs().OpenKey(path, KEY_QUERY_VALUE, key));
    std::wstring value;
    EXPECT_EQ(ERROR_SUCCESS, ReadStringValue(*key, L"Long", value));
    EXPECT_EQ(std::wstring(5000, L'L'), value);
    EXPECT_EQ(ERROR_SUCCESS, ReadStringValue(*key, L"Expand", value));
    EXPECT_EQ(L"%SystemRoot%\\x", value);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadStringValue(*key, L"Missing", value));
    key.reset();
    EXPECT_EQ(ERROR_SUCCESS, ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str()));
}

// CreateDirectoryTree on the real file system.
TEST(CreateDirectoryTree, CreatesMissingParentsOnlyAlongBackslashes) {
    wchar_t temp[MAX_PATH];
    ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, temp));
    const std::wstring base = std::wstring(temp) + L"tandrel_svcdirs_" + std::to_wstring(::GetCurrentProcessId());
    const auto removeAll = [&] {
        for (const wchar_t* leaf : {L"\\c\\d\\e", L"\\c\\d", L"\\c", L"\\a\\b", L"\\a", L"\\x\\y", L"\\x", L"\\one", L""})
            ::RemoveDirectoryW((base + leaf).c_str());
    };
    removeAll();  // what a failed earlier run left
    ASSERT_TRUE(::CreateDirectoryW(base.c_str(), nullptr));
    CMyService service(SystemServiceOs());
    struct Case {
        std::wstring path;
        bool result;
        std::vector<std::wstring> existAfter;
        std::vector<std::wstring> absentAfter;
    };
    const Case cases[] = {
        {base + L"\\one", true, {base + L"\\one"}, {}},
        {base + L"\\a\\b", true, {base + L"\\a", base + L"\\a\\b"}, {}},
        {base + L"\\c\\d\\e", true, {base + L"\\c", base + L"\\c\\d", base + L"\\c\\d\\e"}, {}},
        {ReplaceAll(base, L"\\", L"/") + L"/x/y", false, {}, {base + L"\\x", base + L"\\x\\y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        EXPECT_EQ(c.result, service.CreateDirectoryTree(c.path));
        for (const auto& p : c.existAfter) EXPECT_TRUE(SystemServiceOs().IsDirectory(p));
        for (const auto& p : c.absentAfter) EXPECT_FALSE(SystemServiceOs().IsDirectory(p));
    }
    removeAll();
    EXPECT_FALSE(SystemServiceOs().IsDirectory(base));
}

TEST(InstallSucceeded, ReportTextListsTheStoredParameters) {
    struct Case {
        const wchar_t* path;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"C:\\bin\\Tandrelsvc.exe",
         L"C:\\bin\\Tandrelsvc.exe\nRegistryEntries:\nPRGPATH=\"C:\\P\"\nWSPATH=\"C:\\W\"\nARGUMENT=\"-a\" \n"
         L"TandelPath=\"C:\\T\"\n"},
        {L"  ", L"\nRegistryEntries:\nPRGPATH=\"C:\\P\"\nWSPATH=\"C:\\W\"\nARGUMENT=\"-a\" \nTandelPath=\"C:\\T\"\n"},
    };
    for (const auto& c : cases) {
        FakeServiceOs os;
        CMyService service(os);
        service.prgPath = L"C:\\P";
        service.wsPath = L"C:\\W";
        service.argument = L"\"-a\" ";
        service.tandrelPath = L"C:\\T";
        service.logonUser = L"acct";
        service.logonPassword = L"pw";
        EXPECT_TRUE(service.OnInstallSucceeded(c.path));
        ASSERT_EQ(1u, os.events.size());
        EXPECT_EQ(static_cast<DWORD>(MsgInstalled), os.events[0].id);
        EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, os.events[0].type);
        EXPECT_EQ(std::vector<std::wstring>({service.serviceName, c.expected}), os.events[0].strings);
    }
}

// The password goes nowhere but into memory for the service manager.
TEST(Password, NeverReachesRegistryEventsTraceOrConsole) {
    const std::wstring secret = L"Pw0rdXyzzy";
    const std::vector<std::vector<std::wstring>> runs = {
        {L"PRGPATH=c:\\p", L"WSPATH=c:\\work", L"LOGON_USER=acct", L"LOGON_PWD=" + secret},
        {L"LOGON_PWD=  " + secret, L"logon_user=acct", L"prgpath=c:\\p", L"wspath=c:\\work"},
        {L"lOgOn_PwD=" + secret, L"WSPATH=c:\\work"},  // failing installation
    };
    for (const auto& args : runs) {
        FakeServiceOs os;
        os.directories = {L"c:", L"c:\\work"};
        CMyService service(os);
        Argv a(L"C:\\bin\\Tandrelsvc.exe", args);
        const bool ok = service.OnInstallParams(a.argc(), a.argv());
        if (ok) service.OnInstallSucceeded(L"C:\\bin\\Tandrelsvc.exe");
        service.TraceLine(L"end of run");
        // The password was taken (so the checks below mean something).
        EXPECT_EQ(secret, service.logonPassword);

        for (const auto& key : os.keys)
            for (const auto& v : key.second) {
                const auto& d = v.second.data;
                const std::wstring text(reinterpret_cast<const wchar_t*>(d.data()), d.size() / sizeof(wchar_t));
                EXPECT_EQ(std::wstring::npos, text.find(secret)) << "value " << std::string(v.first.begin(), v.first.end());
            }
        for (const auto& e : os.events)
            for (const auto& s : e.strings) EXPECT_EQ(std::wstring::npos, s.find(secret));
        EXPECT_FALSE(svcfakes::AnyContains(os.trace, secret));
        EXPECT_EQ(std::wstring::npos, os.out.find(secret));
        EXPECT_EQ(std::wstring::npos, os.err.find(secret));
        EXPECT_EQ(std::wstring::npos, CMyService::InstallArgumentList(a.argc(), a.argv()).find(secret));
        EXPECT_FALSE(os.trace.empty());
    }
}

// A WSPATH that "-i" creates is for SYSTEM, Administrators and the account
// the service runs as: the one given now, else the installed service's.
// Its missing parents keep the default security.
TEST(WorkingFolder, ANewOneGetsAProtectedDaclForTheServiceAccount) {
    const std::vector<BYTE> svc{1, 1, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0};       // S-1-5-21
    const std::vector<BYTE> other{1, 1, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0};     // S-1-5-32
    const struct {
        const char* name;
        std::wstring logonUser;
        std::wstring installedAccount;
        std::vector<std::wstring> sids;
        bool warned;
    } cases[] = {
        {"LocalSystem", L"", L"LocalSystem", {L"S-1-5-18", L"S-1-5-32-544"}, false},
        {"the account given", L"LOGON_USER=svc", L"LocalSystem", {L"S-1-5-18", L"S-1-5-32-544", L"S-1-5-21"}, false},
        {"the installed service's account", L"", L".\\other", {L"S-1-5-18", L"S-1-5-32-544", L"S-1-5-32"}, false},
        {"an account not known here", L"LOGON_USER=ghost", L"", {L"S-1-5-18", L"S-1-5-32-544"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceOs os;
        os.directories = {L"c:", L"c:\\work"};
        os.accounts = {{L"localsystem", {}}, {L"svc", svc}, {L".\\other", other}};
        os.installedAccount = c.installedAccount;
        CMyService service(os);
        std::vector<std::wstring> args{L"PRGPATH=c:\\p", L"WSPATH=c:\\work\\a\\ws"};
        if (!c.logonUser.empty()) args.push_back(c.logonUser);
        Argv a(L"C:\\bin\\Tandrelsvc.exe", args);
        ASSERT_TRUE(service.OnInstallParams(a.argc(), a.argv()));
        EXPECT_EQ(os.descriptors.count(L"c:\\work\\a"), 0u);
        ASSERT_EQ(os.descriptors.count(L"c:\\work\\a\\ws"), 1u);
        bool isProtected = false;
        std::vector<aclview::Entry> entries;
        ASSERT_TRUE(aclview::Read(os.descriptors[L"c:\\work\\a\\ws"].data(), isProtected, entries));
        EXPECT_TRUE(isProtected);
        std::vector<std::wstring> sids;
        for (const auto& e : entries) sids.push_back(e.sid);
        EXPECT_EQ(sids, c.sids);
        EXPECT_EQ(os.err.find(L"Warning: the account \"ghost\" is not known here (error 1332)") != std::wstring::npos,
                  c.warned)
            << std::string(os.err.begin(), os.err.end());
    }
}

// An existing WSPATH keeps its DACL; "-i" says when ordinary users can write it.
TEST(WorkingFolder, AnExistingOneOpenToUsersIsReportedAndKept) {
    for (const FolderWriters writers :
         {FolderWriters::Users, FolderWriters::AdministratorsOnly, FolderWriters::Unknown}) {
        FakeServiceOs os;
        os.directories = {L"c:", L"c:\\work"};
        os.writers = writers;
        CMyService service(os);
        Argv a(L"C:\\bin\\Tandrelsvc.exe", {L"PRGPATH=c:\\p", L"WSPATH=c:\\work"});
        EXPECT_TRUE(service.OnInstallParams(a.argc(), a.argv()));
        EXPECT_TRUE(os.madeAttempts.empty());
        EXPECT_EQ(os.writableQueries, std::vector<std::wstring>{L"C:\\WORK"});
        EXPECT_EQ(os.err.find(L"Warning: ordinary users (Users, Authenticated Users, Everyone or INTERACTIVE) can "
                              L"write the working folder \"C:\\WORK\".") != std::wstring::npos,
                  writers == FolderWriters::Users);
        EXPECT_EQ(Read(os).ws, L"C:\\WORK");
    }
}

// The longest WSPATH whose workers' folders still fit is taken: 227
// characters, with "\\push_" and a 15-character ID 248, the most that
// CreateDirectoryW takes; one more is refused.
TEST(WorkingFolder, TheLongestPathThatLeavesRoomForAWorkersFolderIsTaken) {
    FakeServiceOs os;
    os.directories = {L"c:", L"c:\\work"};
    CMyService service(os);
    const std::wstring ws = L"c:\\work\\" + std::wstring(219, L'w');
    Argv taken(L"C:\\bin\\Tandrelsvc.exe", {L"PRGPATH=c:\\p", L"WSPATH=" + ws + L"\\"});
    EXPECT_TRUE(service.OnInstallParams(taken.argc(), taken.argv())) << std::string(os.err.begin(), os.err.end());
    Argv refused(L"C:\\bin\\Tandrelsvc.exe", {L"PRGPATH=c:\\p", L"WSPATH=" + ws + L"w"});
    EXPECT_FALSE(service.OnInstallParams(refused.argc(), refused.argv()));
}

// The installer package's way: the controller's folder is the package's, a
// token naming a folder is an argument for Tandrel; its checks alone
// change nothing.
TEST(InstallParams, ThePackagesFolderIsFixedAndItsChecksChangeNothing) {
    FakeServiceOs os;
    os.directories = {L"c:", L"c:\\work", L"c:\\planted"};
    CMyService service(os);
    service.fixedControllerDir = L"C:\\Program Files\\Velmora\\Tandrel";
    Argv a(L"C:\\Program Files\\Velmora\\Tandrel\\Tandrelsvc.exe",
           {L"c:\\planted", L"-TraceRepl", L"PRGPATH=c:\\p", L"WSPATH=c:\\work\\new"});
    EXPECT_TRUE(service.CheckInstallParams(a.argc(), a.argv()));
    EXPECT_TRUE(os.keys.empty());
    EXPECT_TRUE(os.madeAttempts.empty());
    EXPECT_TRUE(os.out.empty());
    Argv refused(L"C:\\Program Files\\Velmora\\Tandrel\\Tandrelsvc.exe", {L"WSPATH=c:\\work\\new"});
    CMyService check(os);
    check.fixedControllerDir = service.fixedControllerDir;
    EXPECT_FALSE(check.CheckInstallParams(refused.argc(), refused.argv()));
    EXPECT_EQ(os.err, kMissingPrg);
    EXPECT_TRUE(os.madeAttempts.empty());

    os.err.clear();
    ASSERT_TRUE(service.OnInstallParams(a.argc(), a.argv()));
    const Stored stored = Read(os);
    EXPECT_EQ(stored.tandrel, L"C:\\Program Files\\Velmora\\Tandrel");
    EXPECT_EQ(stored.argument, L"\"c:\\planted\" \"-TraceRepl\" ");
    EXPECT_NE(os.out.find(L"Note: \"c:\\planted\" names a folder"), std::wstring::npos);
}

}  // namespace
