// The custom actions of the installer package. The service is installed,
// checked and stored by the service's own installation code, the one that
// "Tandrelsvc.exe -i" runs, so the package and the command line cannot differ
// in what they accept and store:
//
//   TandrelPrepare         immediate: turns the properties into the "-i"
//                          arguments for TandrelInstallService, notes whether
//                          the service runs now and what it has stored
//   TandrelStopService     deferred: stops the service before files change
//   TandrelRemoveService   deferred, at a removal that is no upgrade
//   TandrelInstallService  deferred, after the files: installs the service or
//                          updates the one there, and starts it
#include <cstdarg>
#include <cstdio>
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

}  // namespace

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
    for (const std::wstring& arg : InstallArguments(inputs)) data.Add(L"arg", arg);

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
