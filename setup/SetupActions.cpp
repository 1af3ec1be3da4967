// The custom actions of the installer package. The service is installed,
// checked and stored by the service's own installation code, the one that
// "Tandrelsvc.exe -i" runs, so the package and the command line cannot differ
// in what they accept and store:
//
//   TandrelNoteState       immediate, every run, before anything changes:
//                          the service's entry, whether it runs, what it has
//                          stored; the data of the rollback actions
//   TandrelPrepare         immediate, first installation and upgrade only:
//                          turns the properties into the "-i" arguments for
//                          TandrelInstallService and runs the checks of "-i",
//                          so that a refused input changes nothing
//   TandrelStopService     deferred: stops the service before files change
//   TandrelRemoveService   deferred, at a removal that is no upgrade
//   TandrelInstallService  deferred, after the files, first installation and
//                          upgrade only: installs the service or updates the
//                          one there, and starts it
//   TandrelStartService    deferred, repair and maintenance runs: starts the
//                          service again if it ran; nothing is stored
//
// Rollback: TandrelStopRollback starts the service again if it ran;
// TandrelRemoveRollback and TandrelInstallRollback put the service's entry,
// its parameters and its event source back as TandrelNoteState found them.
// Wine runs every scheduled rollback action when a later one fails, even for
// actions that had not run: each puts back a noted state, which is right
// whatever had run.
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include "Handles.h"
#include "InstallerSession.h"
#include "MyService.h"
#include "ServiceQuery.h"
#include "SetupLogic.h"

namespace {

const wchar_t kInstallAction[] = L"TandrelInstallService";  // its CustomActionData property
const wchar_t kSavedPrefix[] = L"saved:";
const wchar_t* const kParameterValues[] = {L"PRGPATH", L"WSPATH", L"ARGUMENT", L"TandrelPath"};

// The service stops its supervisor first, which may take the keeper's 20
// polls and the supervisor's own end; the process ends right after.
constexpr DWORD kStopLimitMs = 120000;
constexpr DWORD kProcessEndLimitMs = 30000;

std::wstring Text(const wchar_t* format, ...) {
    wchar_t buffer[1024];
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf(buffer, 1023, format, args);
    va_end(args);
    if (n < 0 || n > 1023) n = 1023;
    buffer[n] = L'\0';
    return buffer;
}

// Stops the service and waits, bounded, for it and for its process to end:
// a program still running could not be replaced or removed.
void StopAndWait(MSIHANDLE install, const std::wstring& name) {
    const ServiceStatusAnswer before = QueryServiceState(name);
    if (!before.installed || before.state == SERVICE_STOPPED || before.state == 0) return;
    fw::UniqueHandle process(before.pid ? ::OpenProcess(SYNCHRONIZE, FALSE, before.pid) : nullptr);
    const ULONGLONG start = ::GetTickCount64();
    {
        fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        fw::UniqueServiceHandle service(::OpenServiceW(manager.get(), name.c_str(), SERVICE_STOP));
        SERVICE_STATUS status{};
        // A service still starting refuses the request for a moment.
        while (service && !::ControlService(service.get(), SERVICE_CONTROL_STOP, &status) &&
               ::GetLastError() == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && ::GetTickCount64() - start < kStopLimitMs)
            ::Sleep(500);
    }
    const auto ended = [&] {
        const DWORD now = QueryServiceState(name).state;
        return now == SERVICE_STOPPED || now == 0;  // 0: gone, or not to be asked any more
    };
    while (!ended() && ::GetTickCount64() - start < kStopLimitMs) ::Sleep(250);
    const DWORD state = QueryServiceState(name).state;
    if (process) ::WaitForSingleObject(process.get(), kProcessEndLimitMs);
    const double seconds = static_cast<double>(::GetTickCount64() - start) / 1000.0;
    if (state == SERVICE_STOPPED || state == 0)
        LogInfo(install, Text(L"%s stopped after %.1f s.", name.c_str(), seconds));
    else
        LogInfo(install, Text(L"%s did not stop within %lu s (state %lu); its files may be replaced only at the next "
                              L"restart of the machine.",
                              name.c_str(), kStopLimitMs / 1000, state));
}

void Start(MSIHANDLE install, const std::wstring& name) {
    fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    fw::UniqueServiceHandle service(::OpenServiceW(manager.get(), name.c_str(), SERVICE_START));
    if (service && ::StartServiceW(service.get(), 0, nullptr)) {
        LogInfo(install, name + L" started.");
        return;
    }
    const DWORD error = ::GetLastError();
    // Installed and stored all the same: it starts with the machine.
    LogInfo(install, Text(L"Warning: %s could not be started (error %lu).", name.c_str(), error));
}

// The service's entry as the installation finds it, for the rollback.
void NoteEntry(const std::wstring& name, const ServiceStatusAnswer& state, ActionData& data) {
    data.Add(L"ran", state.installed && state.state != SERVICE_STOPPED && state.state != 0 ? L"1" : L"0");
    data.Add(L"existed", state.installed ? L"1" : L"0");
    if (!state.installed) return;
    fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    fw::UniqueServiceHandle service(manager ? ::OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_CONFIG)
                                            : nullptr);
    DWORD needed = 0;
    if (service) ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed ? needed : 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!service || !needed || !::QueryServiceConfigW(service.get(), config, needed, &needed)) return;
    data.Add(L"image", config->lpBinaryPathName ? config->lpBinaryPathName : L"");
    data.Add(L"startType", std::to_wstring(config->dwStartType));
    data.Add(L"account", config->lpServiceStartName ? config->lpServiceStartName : L"");
    data.Add(L"display", config->lpDisplayName ? config->lpDisplayName : L"");
}

// The stored parameters as the installation finds them, to be put back if
// the removal of an older version takes them with the service. Windows keeps
// the service through an upgrade; Wine's installer removes the older version
// without telling it that it is being upgraded.
void SaveParameters(CMyService& service, IServiceOs& os, ActionData& data) {
    std::unique_ptr<IRegKey> key;
    if (os.OpenKey(service.ParametersKeyPath(), KEY_QUERY_VALUE, key) != ERROR_SUCCESS) return;
    for (const wchar_t* name : kParameterValues) {
        std::wstring value;
        if (ReadStringValue(*key, name, value) == ERROR_SUCCESS) data.Add(kSavedPrefix + std::wstring(name), value);
    }
}

void RestoreParameters(MSIHANDLE install, CMyService& service, IServiceOs& os, const ActionData& data) {
    std::unique_ptr<IRegKey> key;
    if (os.OpenKey(service.ParametersKeyPath(), KEY_QUERY_VALUE, key) == ERROR_SUCCESS) return;
    bool restored = false;
    for (const wchar_t* name : kParameterValues) {
        const std::wstring saved = kSavedPrefix + std::wstring(name);
        if (!data.Has(saved)) continue;
        if (!key && os.CreateKey(service.ParametersKeyPath(), KEY_WRITE, key) != ERROR_SUCCESS) return;
        WriteStringValue(*key, name, data.First(saved));
        restored = true;
    }
    if (restored) LogInfo(install, L"The parameters stored before this installation were put back.");
}

// Puts the entry, the parameters and the event source back as noted.
void RestoreNoted(MSIHANDLE install, const ActionData& data) {
    CMyService service;
    const std::wstring name = service.serviceName;
    // A running service would keep the installed program in use, and its
    // new settings would hold until its next start.
    StopAndWait(install, name);
    if (data.Has(L"newWsPath")) ::RemoveDirectoryW(data.First(L"newWsPath").c_str());  // only when empty
    fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        LogInfo(install, Text(L"Rollback: the service manager could not be opened (error %lu).", ::GetLastError()));
        return;
    }
    fw::UniqueServiceHandle entry(::OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
    if (data.First(L"existed") != L"1") {
        if (entry) ::DeleteService(entry.get());
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, service.ParametersKeyPath().c_str());
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, service.ParametersKeyPath().c_str());
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, service.EventSourceKeyPath().c_str());
        LogInfo(install, L"Rollback: " + name + L" removed; it was not installed before.");
        return;
    }
    if (data.Has(L"image")) {
        const std::wstring image = data.First(L"image");
        const DWORD startType = static_cast<DWORD>(std::wcstoul(data.First(L"startType").c_str(), nullptr, 10));
        const std::wstring account = data.First(L"account");
        const wchar_t* accountArg = account.empty() ? nullptr : account.c_str();
        if (entry) {
            // The account only where it changed: its password is not known here.
            const std::wstring now = SystemServiceOs().ServiceAccount(name.c_str());
            const bool accountChanged = _wcsicmp(now.c_str(), account.c_str()) != 0;
            if (!::ChangeServiceConfigW(entry.get(), SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE, image.c_str(),
                                        nullptr, nullptr, nullptr, accountChanged ? accountArg : nullptr, nullptr,
                                        nullptr))
                LogInfo(install, Text(L"Rollback: the entry of %s could not be put back (error %lu).", name.c_str(),
                                      ::GetLastError()));
        } else {
            const std::wstring display = data.First(L"display");
            entry.reset(::CreateServiceW(manager.get(), name.c_str(), display.empty() ? name.c_str() : display.c_str(),
                                         SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, startType, SERVICE_ERROR_NORMAL,
                                         image.c_str(), nullptr, nullptr, nullptr, accountArg, nullptr));
            if (!entry)
                LogInfo(install, Text(L"Rollback: %s could not be created again (error %lu).", name.c_str(),
                                      ::GetLastError()));
        }
    }
    fw::UniqueKey parameters;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, service.ParametersKeyPath().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_SET_VALUE, nullptr, parameters.put(), nullptr) == ERROR_SUCCESS) {
        for (const wchar_t* value : kParameterValues) {
            const std::wstring saved = kSavedPrefix + std::wstring(value);
            if (data.Has(saved)) {
                const std::wstring text = data.First(saved);
                ::RegSetValueExW(parameters.get(), value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
            } else {
                ::RegDeleteValueW(parameters.get(), value);
            }
        }
    }
    if (data.Has(L"eventFile")) {
        fw::UniqueKey source;
        const std::wstring file = data.First(L"eventFile");
        if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, service.EventSourceKeyPath().c_str(), 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, source.put(), nullptr) == ERROR_SUCCESS)
            ::RegSetValueExW(source.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                             reinterpret_cast<const BYTE*>(file.c_str()),
                             static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    }
    LogInfo(install, L"Rollback: " + name + L" and its parameters were put back as they were before.");
}

void NoteEventSource(const CMyService& service, ActionData& data) {
    fw::UniqueKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, service.EventSourceKeyPath().c_str(), 0, KEY_QUERY_VALUE, key.put()) !=
        ERROR_SUCCESS)
        return;
    wchar_t file[MAX_PATH * 2] = {};
    DWORD size = sizeof file - sizeof(wchar_t);
    if (::RegQueryValueExW(key.get(), L"EventMessageFile", nullptr, nullptr, reinterpret_cast<BYTE*>(file), &size) ==
        ERROR_SUCCESS)
        data.Add(L"eventFile", file);
}

// Starts the service if the noted state says it ran.
UINT StartIfItRan(MSIHANDLE install) {
    std::wstring packed = SessionProperty(install, L"CustomActionData");
    ActionData data;
    if (!ActionData::Unpack(packed, data) || data.First(L"ran") != L"1") return ERROR_SUCCESS;
    const std::wstring name = ServiceName();
    const DWORD state = QueryServiceState(name).state;
    if (state == SERVICE_RUNNING || state == SERVICE_START_PENDING) return ERROR_SUCCESS;
    Start(install, name);
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" __declspec(dllexport) UINT WINAPI NoteServiceState(MSIHANDLE install) {
    IServiceOs& os = SystemServiceOs();
    CMyService service(os);
    ActionData data;
    NoteEntry(service.serviceName, QueryServiceState(service.serviceName), data);
    SaveParameters(service, os, data);
    NoteEventSource(service, data);
    const std::wstring packed = data.Pack();
    for (const wchar_t* action : {L"TandrelStopRollback", L"TandrelRemoveRollback", L"TandrelInstallRollback",
                                  L"TandrelStartService"})
        if (::MsiSetPropertyW(install, action, packed.c_str()) != ERROR_SUCCESS) return ERROR_INSTALL_FAILURE;
    return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT WINAPI StartTandrelService(MSIHANDLE install) { return StartIfItRan(install); }

extern "C" __declspec(dllexport) UINT WINAPI RestoreTandrelService(MSIHANDLE install) {
    std::wstring packed = SessionProperty(install, L"CustomActionData");
    ActionData data;
    if (!ActionData::Unpack(packed, data)) {
        LogInfo(install, L"Rollback: the noted state of the service is damaged; nothing was put back.");
        return ERROR_SUCCESS;
    }
    RestoreNoted(install, data);
    return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT WINAPI PrepareServiceActions(MSIHANDLE install) {
    InstallInputs inputs;
    std::wstring dir = SessionProperty(install, L"INSTALLDIR");
    if (!dir.empty() && dir.back() != L'\\') dir += L'\\';
    inputs.programPath = dir + L"Tandrelsvc.exe";
    inputs.prgPath = SessionProperty(install, L"PRGPATH");
    inputs.wsPath = SessionProperty(install, L"WSPATH");
    inputs.arguments = SessionProperty(install, L"ARGUMENTS");
    inputs.logonUser = SessionProperty(install, L"LOGON_USER");

    ActionData data;
    std::vector<std::wstring> args = InstallArguments(inputs);
    {
        // The checks of "-i" now, before the older version is removed or a
        // file changes: a refused input leaves everything as it was.
        InstallerServiceOs checkOs(install, inputs.programPath);
        CMyService check(checkOs);
        check.fixedControllerDir = ControllerDirOf(inputs.programPath);
        std::vector<wchar_t*> argv;
        for (std::wstring& arg : args) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        if (!check.CheckInstallParams(static_cast<int>(args.size()), argv.data())) {
            LogInfo(install, std::wstring(check.serviceName) + L" failed to install. Error -1");
            return ERROR_INSTALL_FAILURE;
        }
        // A working folder that this installation will create goes again
        // with its rollback, if nothing was written into it meanwhile.
        if (!checkOs.IsDirectory(check.wsPath)) {
            ActionData rollback;
            std::wstring noted = SessionProperty(install, L"TandrelInstallRollback");
            if (ActionData::Unpack(noted, rollback)) {
                rollback.Add(L"newWsPath", check.wsPath);
                ::MsiSetPropertyW(install, L"TandrelInstallRollback", rollback.Pack().c_str());
            }
        }
    }
    for (const std::wstring& arg : args) data.Add(L"arg", arg);

    std::wstring password = SessionProperty(install, L"LOGON_PWD");
    if (!password.empty()) {
        std::wstring sealed;
        const bool ok = ProtectText(password, sealed);
        WipeText(password);
        if (!ok) {
            LogError(install, L"Error: the password could not be protected for the installation (error " +
                                  std::to_wstring(::GetLastError()) + L").");
            return ERROR_INSTALL_FAILURE;
        }
        data.Add(L"password", sealed);
    }
    // No later log line and no listing of the session's properties holds it.
    ::MsiSetPropertyW(install, L"LOGON_PWD", L"");

    IServiceOs& os = SystemServiceOs();
    CMyService service(os);
    const ServiceStatusAnswer state = QueryServiceState(service.serviceName);
    // A new service starts at once, as it would with the machine; one that
    // was there runs afterwards only if it ran before.
    data.Add(L"start", (!state.installed || (state.state != SERVICE_STOPPED && state.state != 0)) ? L"1" : L"0");
    SaveParameters(service, os, data);
    const UINT rc = ::MsiSetPropertyW(install, kInstallAction, data.Pack().c_str());
    data.Wipe();
    return rc == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
}

extern "C" __declspec(dllexport) UINT WINAPI StopTandrelService(MSIHANDLE install) {
    StopAndWait(install, ServiceName());
    return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT WINAPI RemoveTandrelService(MSIHANDLE install) {
    InstallerServiceOs os(install, std::wstring());
    CMyService service(os);
    if (service.QueryInstalled()) {
        if (!service.RemoveService()) {
            const DWORD error = ::GetLastError();
            LogError(install, Text(L"Could not remove %s. Error %lu", service.serviceName, error));
            return ERROR_INSTALL_FAILURE;
        }
        LogInfo(install, std::wstring(service.serviceName) + L" removed.");
    }
    // Its messages live in the program file that goes now.
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, service.EventSourceKeyPath().c_str());
    return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT WINAPI InstallTandrelService(MSIHANDLE install) {
    std::wstring packed = SessionProperty(install, L"CustomActionData");
    ActionData data;
    const bool unpacked = ActionData::Unpack(packed, data);
    WipeText(packed);
    std::vector<std::wstring> args = data.All(L"arg");
    if (!unpacked || args.size() < 2) {
        LogError(install, L"Error: the installation's data for the service is damaged.");
        return ERROR_INSTALL_FAILURE;
    }
    if (data.Has(L"password")) {
        std::wstring password;
        if (!UnprotectText(data.First(L"password"), password)) {
            data.Wipe();
            LogError(install, L"Error: the password could not be read back (error " +
                                  std::to_wstring(::GetLastError()) + L").");
            return ERROR_INSTALL_FAILURE;
        }
        args.push_back(L"LOGON_PWD=" + password);
        WipeText(password);
    }

    InstallerServiceOs os(install, args[0]);
    CMyService service(os);
    // The package's own folder, whatever the arguments name.
    service.fixedControllerDir = ControllerDirOf(args[0]);
    RestoreParameters(install, service, os, data);
    std::vector<wchar_t*> argv;
    for (std::wstring& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    const int result = service.InstallOrUpdateService(static_cast<int>(args.size()), argv.data());
    WipeText(service.logonPassword);
    for (std::wstring& arg : args) WipeText(arg);
    const bool start = data.First(L"start") == L"1";
    data.Wipe();
    if (result != 0) return ERROR_INSTALL_FAILURE;
    if (start) Start(install, service.serviceName);
    return ERROR_SUCCESS;
}
