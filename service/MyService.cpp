#include "MyService.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>

#include "ProductInfo.h"
#include "ServiceQuery.h"
#include "SupervisorNames.h"
#include "TextUtil.h"
#include "WorkerFolder.h"

namespace {

bool StartsWithNoCase(const wchar_t* text, const wchar_t* keyword, size_t length) {
    return _wcsnicmp(text, keyword, length) == 0;
}

// Formats into a bounded buffer; the format is always our own text.
std::wstring Format(const wchar_t* format, va_list args) {
    wchar_t buffer[8192];
    int n = _vsnwprintf(buffer, 8191, format, args);
    if (n < 0 || n > 8191) n = 8191;
    buffer[n] = L'\0';
    return buffer;
}

const wchar_t kMissingPrgPath[] = L"Error: Argument \"PRGPATH=...\" missing!\n\tKORVEX Replicator Service not installed.\n";
const wchar_t kMissingWsPath[] = L"Error: Argument \"WSPATH=...\" missing!\n\tKORVEX Replicator Service not installed.\n";
const wchar_t kQuoteInArgument[] =
    L"Error: Argument \"%s\" holds a double quote (\"), which cannot be passed on to Tandrel.\n\tKORVEX Replicator "
    L"Service not installed.\n";
const wchar_t kPrgPathTooLong[] =
    L"Error: Argument \"PRGPATH=%s...\" is too long: the name of the shared block derived from it (%d characters "
    L"with the \"Global\\\" prefix) exceeds the %d characters Windows accepts for a named object.\n\tKORVEX Replicator "
    L"Service not installed.\n";
// Windows takes object names shorter than MAX_PATH characters; onlookers
// open the block as "Global\" + the block name.
constexpr size_t kMaxObjectNameUnits = MAX_PATH - 1;

// An argument between double quotes on a command line: backslashes before
// the closing quote are doubled, so that the standard rules read them as
// backslashes and not as an escaped quote ("C:\Dir\" would swallow the rest).
std::wstring QuotedArgument(const std::wstring& arg) {
    size_t trailing = 0;
    while (trailing < arg.size() && arg[arg.size() - 1 - trailing] == L'\\') ++trailing;
    return L"\"" + arg + std::wstring(trailing, L'\\') + L"\"";
}

const wchar_t kWsPathTooLong[] =
    L"Error: Argument \"WSPATH=%s...\" is too long: a worker's working folder in it (\"WSPATH\\push_\" and a "
    L"location ID of up to %d characters) would have %d characters, more than the %d Windows accepts for a folder."
    L"\n\tKORVEX Replicator Service not installed.\n";
const wchar_t kWsPathOpenToUsers[] =
    L"Warning: ordinary users (Users, Authenticated Users, Everyone or INTERACTIVE) can write the working folder "
    L"\"%s\". Whoever can write it can plant records and logs that the service reads: let only SYSTEM, "
    L"Administrators and the service's account write it.\n";
const wchar_t kAccountNotFound[] =
    L"Warning: the account \"%s\" is not known here (error %lu): the new working folder \"%s\" grants it no "
    L"access; give it full control of the folder before the service starts.\n";
const wchar_t kNoPrivateDescriptor[] =
    L"Error: the security of the new working folder \"%s\" could not be built (error %lu).\n\tKORVEX Replicator "
    L"Service not installed.\n";
const wchar_t kFolderPassedOn[] =
    L"Note: \"%s\" names a folder; the package runs Tandrel from its own folder \"%s\" and passes the "
    L"argument to Tandrel as it is.\n";
const wchar_t kNoRecovery[] =
    L"Warning: the restart of the service after a failure could not be set (error %lu); set it in the service's "
    L"recovery settings.\n";
const wchar_t kNoRecoveryFlag[] =
    L"Warning: the service restarts after a crash, but the setting that restarts it after a stop with an error "
    L"code too could not be set (error %lu).\n";

const wchar_t kNoWsDirectory[] =
    L"Error: Argument \"WSPATH=%s\" !\n\tCould not create Directory \"%s\".\n\tKORVEX Replicator Service not installed.\n";

}  // namespace

std::wstring ControllerDirOf(const std::wstring& programPath) {
    std::wstring dir = DirPart(programPath);
    while (dir.size() > 2 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
    return Trim(dir);
}

CMyService::CMyService(IServiceOs& osRef, ISleeper& sleeperRef)
    : CNTService(ServiceName().c_str(), osRef, sleeperRef), loopCount(0), loopStep(1) {
    versionMajor = 5;
    versionMinor = 50;
    status.dwControlsAccepted |= SERVICE_ACCEPT_SHUTDOWN;
}

CMyService::~CMyService() = default;

void CMyService::Print(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const std::wstring text = Format(format, args);
    va_end(args);
    os.Out(text.c_str());
}

void CMyService::PrintError(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const std::wstring text = Format(format, args);
    va_end(args);
    os.Err(text.c_str());
}

std::wstring CMyService::InstallArgumentList(int argc, wchar_t** argv) {
    std::wstring list;
    for (int i = 2; i < argc; ++i) {
        if (StartsWithNoCase(argv[i], L"LOGON_PWD=", 10)) continue;
        const std::wstring item = L"\"" + std::wstring(argv[i]) + L"\" ";
        // An argument that does not fit whole ends the list.
        if (list.size() + item.size() > kListCapacity - 1) break;
        list += item;
    }
    return list;
}

int CMyService::ProcessCommandLine(int argc, wchar_t** argv) {
    if (argc < 2 || !argv[1]) return -1;
    const wchar_t* option = argv[1];
    if (_wcsicmp(option, L"-v") == 0) {
        Print(L"%s Version %d.%d\n", serviceName, versionMajor, versionMinor);
        Print(L"The service is %s installed\n", QueryInstalled() ? L"currently" : L"not");
        return 0;
    }
    if (_wcsicmp(option, L"-i") == 0) {
        if (QueryInstalled()) {
            Print(L"%s is already installed\n", serviceName);
            return 0;
        }
        const int result = InstallService(argc, argv);
        PrintInstallResult(result, argc, argv);
        return result;
    }
    if (_wcsicmp(option, L"-u") == 0) {
        if (!QueryInstalled()) {
            Print(L"%s is not installed\n", serviceName);
        } else if (RemoveService()) {
            std::wstring path;
            os.ModulePath(path);
            Print(L"%s removed. (You must delete the file (%s) yourself.)\n", serviceName, path.c_str());
        } else {
            const DWORD error = ::GetLastError();
            Print(L"Could not remove %s. Error %d\n", serviceName, static_cast<int>(error));
        }
        return 0;
    }
    // Standard output stays empty, as before; the operator still learns why.
    const std::wstring shown = std::wstring(option).substr(0, 64);
    PrintError(L"Unknown option \"%s\". Options: -i (install), -u (remove), -v (version and state).\n",
               shown.c_str());
    return -1;
}

void CMyService::PrintInstallResult(int result, int argc, wchar_t** argv) {
    if (result == 0)
        Print(L"%s installed with params %s\n", serviceName, InstallArgumentList(argc, argv).c_str());
    else
        Print(L"%s failed to install. Error %d\n", serviceName, result);
}

int CMyService::InstallService(int argc, wchar_t** argv) { return SetUpService(argc, argv, false); }

int CMyService::UpdateService(int argc, wchar_t** argv) { return SetUpService(argc, argv, true); }

int CMyService::InstallOrUpdateService(int argc, wchar_t** argv) {
    const int result = QueryInstalled() ? UpdateService(argc, argv) : InstallService(argc, argv);
    PrintInstallResult(result, argc, argv);
    return result;
}

int CMyService::SetUpService(int argc, wchar_t** argv, bool existing) {
    fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return -1;
    if (!OnInstallParams(argc, argv)) return -1;

    std::wstring path;
    if (!os.ModulePath(path)) return -1;
    const std::wstring imagePath = L"\"" + path + L"\"";
    const wchar_t* account = IsBlank(logonUser) ? nullptr : logonUser.c_str();
    const wchar_t* password = IsBlank(logonPassword) ? nullptr : logonPassword.c_str();

    fw::UniqueServiceHandle service;
    if (existing) {
        // The start type and the account stay as they are unless one is given.
        service.reset(::OpenServiceW(manager.get(), serviceName, SERVICE_CHANGE_CONFIG));
        if (!service || !::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                                imagePath.c_str(), nullptr, nullptr, nullptr, account, password,
                                                nullptr))
            return static_cast<int>(::GetLastError());
    } else {
        service.reset(::CreateServiceW(manager.get(), serviceName, serviceName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       imagePath.c_str(), nullptr, nullptr, nullptr, account, password));
        if (!service) return static_cast<int>(::GetLastError());
    }

    fw::UniqueKey key;
    if (::RegCreateKeyW(HKEY_LOCAL_MACHINE, EventSourceKeyPath().c_str(), key.put()) != ERROR_SUCCESS) return -1;
    ::RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                     static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    ::RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
    key.reset();
    service.reset();
    manager.reset();

    ApplyServiceRecovery();
    OnInstallSucceeded(path.c_str());
    return 0;
}

std::wstring CMyService::EventSourceKeyPath() const {
    return std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + serviceName;
}

std::wstring CMyService::ParametersKeyPath() const {
    std::wstring path = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + serviceName + L"\\Parameters";
    if (path.size() > 1023) path.resize(1023);
    return path;
}

bool CMyService::OnInstallParams(int argc, wchar_t** argv) {
    return TakeInstallParams(argc, argv, true) && SaveParameters();
}

bool CMyService::CheckInstallParams(int argc, wchar_t** argv) { return TakeInstallParams(argc, argv, false); }

bool CMyService::TakeInstallParams(int argc, wchar_t** argv, bool makeChanges) {
    // Stored values are the starting point of a new installation.
    OnInit();

    const bool packageFolder = !IsBlank(fixedControllerDir);
    std::wstring prgCandidate, wsCandidate, userCandidate, passwordCandidate, dirCandidate, argumentCandidate;
    bool failed = false;
    for (int i = 2; i < argc; ++i) {
        const wchar_t* arg = argv[i];
        if (IsBlank(arg)) continue;
        // Everything but the account goes into Tandrel's command line between
        // quotes: a quote of its own would end them early and take the
        // following arguments with it on every start.
        const bool account = StartsWithNoCase(arg, L"LOGON_USER=", 11) || StartsWithNoCase(arg, L"LOGON_PWD=", 10);
        if (!account && std::wcschr(arg, L'"')) {
            PrintError(kQuoteInArgument, arg);
            failed = true;
            continue;
        }
        if (StartsWithNoCase(arg, L"PRGPATH=", 8) && !IsBlank(arg + 8)) {
            prgCandidate = ToUpper(TrimPrgPath(SkipWhitespace(arg + 8)));
        } else if (StartsWithNoCase(arg, L"WSPATH=", 7) && !IsBlank(arg + 7)) {
            wsCandidate = ToUpper(SkipWhitespace(arg + 7));
        } else if (StartsWithNoCase(arg, L"LOGON_USER=", 11) && !IsBlank(arg + 11)) {
            userCandidate = SkipWhitespace(arg + 11);
        } else if (StartsWithNoCase(arg, L"LOGON_PWD=", 10) && !IsBlank(arg + 10)) {
            passwordCandidate = SkipWhitespace(arg + 10);
        } else if (os.IsDirectory(arg)) {
            // The package's arguments never move the controller: whoever
            // may run the package must not choose the program that the
            // service starts.
            if (packageFolder) {
                if (makeChanges) Print(kFolderPassedOn, arg, fixedControllerDir.c_str());
                argumentCandidate += QuotedArgument(arg) + L" ";
            } else {
                dirCandidate = arg;
            }
        } else {
            argumentCandidate += QuotedArgument(arg) + L" ";
        }
    }
    if (!IsBlank(prgCandidate)) prgPath = prgCandidate;
    if (!IsBlank(wsCandidate)) wsPath = wsCandidate;
    if (!IsBlank(userCandidate)) logonUser = userCandidate;
    if (!IsBlank(passwordCandidate)) logonPassword = passwordCandidate;
    if (!IsBlank(dirCandidate)) tandrelPath = dirCandidate;
    if (!IsBlank(argumentCandidate)) argument = argumentCandidate;
    if (packageFolder) tandrelPath = fixedControllerDir;

    if (IsBlank(prgPath)) {
        PrintError(L"%s", kMissingPrgPath);
        failed = true;
    } else if (const size_t units = std::wcslen(kGlobalPrefix) + SharedMemoryNameOf(prgPath).size();
               units > kMaxObjectNameUnits) {
        // Every start of Tandrel would fail on it, and the service would try
        // again every 20 s for ever.
        PrintError(kPrgPathTooLong, prgPath.substr(0, 64).c_str(), static_cast<int>(units),
                   static_cast<int>(kMaxObjectNameUnits));
        failed = true;
    }
    if (IsBlank(wsPath)) {
        PrintError(L"%s", kMissingWsPath);
        failed = true;
    } else if (const size_t units = LongestWorkerFolderChars(wsPath); units > kMaxFolderPathChars) {
        // The supervisor could never start a push worker there.
        PrintError(kWsPathTooLong, wsPath.substr(0, 64).c_str(), static_cast<int>(kLocationIdMaxChars),
                   static_cast<int>(units), static_cast<int>(kMaxFolderPathChars));
        failed = true;
    } else if (makeChanges && !failed && !PrepareWorkingFolder()) {
        failed = true;
    }
    if (IsBlank(tandrelPath) && argc > 0 && argv[0]) tandrelPath = ControllerDirOf(argv[0]);
    return !failed;
}

bool CMyService::PrepareWorkingFolder() {
    if (os.IsDirectory(wsPath)) {
        // An existing folder keeps its DACL: it may be shared with other
        // tools. The operator learns when it is open to ordinary users.
        if (os.WhoCanWrite(wsPath) == FolderWriters::Users) PrintError(kWsPathOpenToUsers, wsPath.c_str());
        return true;
    }
    // A new folder: SYSTEM, Administrators and the account the service runs
    // as (the one given now, else the one of the installed service).
    std::wstring account = logonUser;
    if (IsBlank(account)) account = os.ServiceAccount(serviceName);
    std::vector<BYTE> sid;
    DWORD error = 0;
    if (!os.LookupAccount(Trim(account), sid, error)) {
        PrintError(kAccountNotFound, account.c_str(), static_cast<unsigned long>(error), wsPath.c_str());
        sid.clear();
    }
    FolderDescriptor descriptor;
    if (!BuildPrivateFolderDescriptor(sid.empty() ? nullptr : sid.data(), descriptor, error)) {
        PrintError(kNoPrivateDescriptor, wsPath.c_str(), static_cast<unsigned long>(error));
        return false;
    }
    if (!CreateDirectoryTree(wsPath, descriptor.get())) {
        PrintError(kNoWsDirectory, wsPath.c_str(), wsPath.c_str());
        return false;
    }
    return true;
}

bool CMyService::CreateDirectoryTree(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor) {
    const auto make = [&] { return descriptor ? os.MakeSecuredDirectory(path, descriptor) : os.MakeDirectory(path); };
    // Success is the directory existing at the end: a path with a trailing
    // separator names a directory its own parent step has made already.
    if (make() || os.IsDirectory(path)) return true;
    std::wstring parent = DirPart(path);
    if (IsBlank(parent)) return false;
    parent.pop_back();  // the separator
    if (parent.find(L'\\') == std::wstring::npos) return false;
    if (!CreateDirectoryTree(parent)) return false;
    return make() || os.IsDirectory(path);
}

void CMyService::ApplyServiceRecovery() {
    DWORD error = 0;
    if (QueryRestartOnFailure(os, serviceName, error) == RestartOnFailure::Present) return;
    const RestartSetting set = SetRestartOnFailure(os, serviceName);
    if (set.actionsError)
        PrintError(kNoRecovery, static_cast<unsigned long>(set.actionsError));
    else if (set.flagError == ERROR_INVALID_LEVEL)
        // A system without that setting (Wine 8 answers so): nothing an
        // operator could change.
        TraceLine(L"The restart after a stop with an error code is not known here (error %lu)",
                  static_cast<unsigned long>(set.flagError));
    else if (set.flagError)
        PrintError(kNoRecoveryFlag, static_cast<unsigned long>(set.flagError));
}

bool CMyService::SaveParameters() {
    TraceLine(L"Saving current Params");
    const std::wstring keyPath = ParametersKeyPath();
    TraceLine(L"Creating key: %s", keyPath.c_str());
    std::unique_ptr<IRegKey> key;
    const LONG rc = os.CreateKey(keyPath, KEY_WRITE, key);
    if (rc != ERROR_SUCCESS) {
        TraceLine(L"Failed to create Parameter key (%lu)", static_cast<unsigned long>(rc));
        return false;
    }
    const struct {
        const wchar_t* name;
        const std::wstring& value;
    } values[] = {{L"PRGPATH", prgPath}, {L"WSPATH", wsPath}, {L"ARGUMENT", argument}, {L"TandrelPath", tandrelPath}};
    for (const auto& v : values)
        if (WriteStringValue(*key, v.name, v.value) != ERROR_SUCCESS) return false;
    return true;
}

bool CMyService::OnInit() {
    std::unique_ptr<IRegKey> key;
    LONG rc = os.OpenKey(ParametersKeyPath(), KEY_QUERY_VALUE, key);
    std::wstring ws, prg;
    if (rc == ERROR_SUCCESS) rc = ReadStringValue(*key, L"WSPATH", ws);
    if (rc == ERROR_SUCCESS) rc = ReadStringValue(*key, L"PRGPATH", prg);
    if (rc == ERROR_SUCCESS && (IsBlank(ws) || IsBlank(prg))) rc = ERROR_INVALID_DATA;
    if (rc != ERROR_SUCCESS) {
        // The registry calls return their error instead of setting the
        // thread's one; the failed start reports it as the exit code.
        ::SetLastError(static_cast<DWORD>(rc));
        return false;
    }

    std::wstring arg;
    if (ReadStringValue(*key, L"ARGUMENT", arg) != ERROR_SUCCESS) arg.clear();
    prgPath = ToUpper(TrimPrgPath(Trim(prg)));
    wsPath = Trim(ws);
    argument = Trim(arg);

    std::wstring dir;
    if (ReadStringValue(*key, L"TandrelPath", dir) != ERROR_SUCCESS) {
        std::wstring self;
        dir = os.ModulePath(self) ? ControllerDirOf(self) : std::wstring();
    }
    tandrelPath = Trim(dir);
    return true;
}

bool CMyService::OnInstallSucceeded(const wchar_t* path) {
    std::wstring report;
    if (!IsBlank(path)) report = path;
    report += L"\nRegistryEntries:\nPRGPATH=\"" + prgPath;
    report += L"\"\nWSPATH=\"" + wsPath;
    report += L"\"\nARGUMENT=" + argument;
    report += L"\nTandelPath=\"" + tandrelPath;
    report += L"\"\n";
    WriteEventLog(EVENTLOG_INFORMATION_TYPE, MsgInstalled, serviceName, report.c_str());
    return true;
}

void CMyService::OnShutdown() {
    SetStatus(SERVICE_STOP_PENDING);
    OnStop();
    running = 0;
}

bool CMyService::OnUserControl(DWORD) { return false; }
