#include "NTService.h"

#include <cstdarg>
#include <cstdio>
#include <cstdint>

#include "TextUtil.h"

CNTService* CNTService::instance = nullptr;

namespace {
// Handles are traced as numbers, as the status trace has always shown them.
unsigned long HandleNumber(SERVICE_STATUS_HANDLE h) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h));
}
}  // namespace

CNTService::CNTService(const wchar_t* name, IServiceOs& osRef, ISleeper& sleeperRef)
    : versionMajor(1), versionMinor(0), statusHandle(nullptr), status{}, running(0), os(osRef), sleeper(sleeperRef) {
    CopyBounded(serviceName, kNameCapacity, name);
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = SERVICE_STOPPED;
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    instance = this;
}

CNTService::~CNTService() {
    TraceLine(L"CNTService::~CNTService()");
    eventSource.reset();
    if (instance == this) instance = nullptr;
}

bool CNTService::OnInstallParams(int, wchar_t**) {
    TraceLine(L"CNTService::OnInstallParams()");
    return true;
}

bool CNTService::OnInstallSucceeded(const wchar_t* path) {
    TraceLine(L"CNTService::OnInstallSucceeded()");
    WriteEventLog(EVENTLOG_INFORMATION_TYPE, MsgInstalled, serviceName, path);
    return true;
}

void CNTService::Run() {
    TraceLine(L"Entering CNTService::Run()");
    while (running) {
        TraceLine(L"Sleeping...");
        sleeper.Sleep(5000);
    }
    TraceLine(L"Leaving CNTService::Run()");
}

bool CNTService::OnInit() {
    TraceLine(L"CNTService::OnInit()");
    return true;
}

void CNTService::OnStop() { TraceLine(L"CNTService::OnStop()"); }
void CNTService::OnInterrogate() { TraceLine(L"CNTService::OnInterrogate()"); }
void CNTService::OnPause() { TraceLine(L"CNTService::OnPause()"); }
void CNTService::OnContinue() { TraceLine(L"CNTService::OnContinue()"); }
void CNTService::OnShutdown() { TraceLine(L"CNTService::OnShutdown()"); }

bool CNTService::OnUserControl(DWORD code) {
    TraceLine(L"CNTService::OnUserControl(%8.8lXH)", code);
    return false;
}

bool CNTService::QueryInstalled() {
    fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return false;
    fw::UniqueServiceHandle service(::OpenServiceW(manager.get(), serviceName, SERVICE_QUERY_CONFIG));
    return service.valid();
}

bool CNTService::RemoveService() {
    fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return false;
    DWORD error = 0;
    {
        fw::UniqueServiceHandle service(::OpenServiceW(manager.get(), serviceName, DELETE));
        if (!service) {
            error = ::GetLastError();
        } else if (::DeleteService(service.get())) {
            WriteEventLog(EVENTLOG_INFORMATION_TYPE, MsgRemoved, serviceName);
            return true;
        } else {
            error = ::GetLastError();
            WriteEventLog(EVENTLOG_ERROR_TYPE, MsgNotRemoved, serviceName);
        }
    }
    manager.reset();
    // The caller prints the error of the failing call, not of the clean-up.
    ::SetLastError(error);
    return false;
}

void CNTService::WriteEventLog(WORD type, DWORD id, const wchar_t* s1, const wchar_t* s2, const wchar_t* s3) {
    if (!eventSource) eventSource.reset(os.OpenEventSource(serviceName));
    if (!eventSource) return;
    const wchar_t* strings[3] = {s1, s2, s3};
    WORD count = 0;
    while (count < 3 && strings[count]) ++count;
    os.WriteEvent(eventSource.get(), type, id, count, count ? strings : nullptr);
}

void CNTService::TraceLine(const wchar_t* format, ...) {
    // Prefix and text take at most 1022 characters, the line end the 1023rd.
    constexpr int kText = static_cast<int>(kTraceCapacity) - 2;
    wchar_t line[kTraceCapacity];
    int n = _snwprintf(line, kText, L"[%s](%lu): ", serviceName, ::GetCurrentThreadId());
    if (n < 0 || n > kText) n = kText;
    if (n < kText) {
        va_list args;
        va_start(args, format);
        int m = _vsnwprintf(line + n, kText - n, format, args);
        va_end(args);
        if (m < 0 || m > kText - n) m = kText - n;
        n += m;
    }
    line[n] = L'\n';
    line[n + 1] = L'\0';
    os.DebugOutput(line);
}

void CNTService::SetStatus(DWORD state) {
    TraceLine(L"CNTService::SetStatus(%lu, %lu)", HandleNumber(statusHandle), state);
    fw::CriticalSection::Scope hold(statusLock);
    status.dwCurrentState = state;
    os.SetServiceStatus(statusHandle, status);
}

bool CNTService::Initialize() {
    TraceLine(L"Entering CNTService::Initialize()");
    SetStatus(SERVICE_START_PENDING);
    const bool ok = OnInit();
    const DWORD error = ::GetLastError();
    {
        fw::CriticalSection::Scope hold(statusLock);
        status.dwWin32ExitCode = error;
        status.dwCheckPoint = 0;
        status.dwWaitHint = 0;
    }
    if (!ok) {
        WriteEventLog(EVENTLOG_ERROR_TYPE, MsgFailedInit);
        SetStatus(SERVICE_STOPPED);
        return false;
    }
    WriteEventLog(EVENTLOG_INFORMATION_TYPE, MsgStarted);
    // Set before RUNNING is reported: a stop handled right after the report
    // clears it, and must not be overwritten.
    running = 1;
    SetStatus(SERVICE_RUNNING);
    TraceLine(L"Leaving CNTService::Initialize()");
    return true;
}

bool CNTService::RunDispatcher() {
    SERVICE_TABLE_ENTRYW table[] = {{serviceName, ServiceMain}, {nullptr, nullptr}};
    TraceLine(L"Calling StartServiceCtrlDispatcher()");
    const BOOL ok = os.StartDispatcher(table);
    TraceLine(L"Returned from StartServiceCtrlDispatcher()");
    return ok != FALSE;
}

void WINAPI CNTService::ServiceMain(DWORD, LPWSTR*) {
    CNTService* s = instance;
    if (!s) return;
    s->TraceLine(L"Entering CNTService::ServiceMain()");
    s->status.dwCurrentState = SERVICE_START_PENDING;
    s->statusHandle = s->os.RegisterHandler(s->serviceName, Handler);
    if (!s->statusHandle) {
        s->WriteEventLog(EVENTLOG_ERROR_TYPE, MsgCtrlHandlerNotInstalled);
        return;
    }
    if (s->Initialize()) {
        {
            fw::CriticalSection::Scope hold(s->statusLock);
            s->status.dwWin32ExitCode = 0;
            s->status.dwCheckPoint = 0;
            s->status.dwWaitHint = 0;
        }
        s->Run();
    }
    s->SetStatus(SERVICE_STOPPED);
    s->TraceLine(L"Leaving CNTService::ServiceMain()");
}

void WINAPI CNTService::Handler(DWORD control) {
    CNTService* s = instance;
    if (!s) return;
    s->TraceLine(L"CNTService::Handler(%lu)", control);
    switch (control) {
        case SERVICE_CONTROL_STOP:
            s->SetStatus(SERVICE_STOP_PENDING);
            s->OnStop();
            s->running = 0;
            s->WriteEventLog(EVENTLOG_INFORMATION_TYPE, MsgStopped);
            break;
        case SERVICE_CONTROL_PAUSE:
            s->OnPause();
            break;
        case SERVICE_CONTROL_CONTINUE:
            s->OnContinue();
            break;
        case SERVICE_CONTROL_INTERROGATE:
            s->OnInterrogate();
            break;
        case SERVICE_CONTROL_SHUTDOWN:
            s->OnShutdown();
            break;
        default:
            if (control < 128 || !s->OnUserControl(control))
                s->WriteEventLog(EVENTLOG_ERROR_TYPE, MsgBadRequest);
            break;
    }
    fw::CriticalSection::Scope hold(s->statusLock);
    // The service thread may have reported the service stopped meanwhile
    // (a stop with nothing to wait for): a later report would revive it.
    if (s->status.dwCurrentState == SERVICE_STOPPED) return;
    s->TraceLine(L"Updating status (%lu, %lu)", HandleNumber(s->statusHandle), s->status.dwCurrentState);
    s->os.SetServiceStatus(s->statusHandle, s->status);
}
