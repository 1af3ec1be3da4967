// The service framework: one object per process that connects the program to
// the service control manager, answers control requests, reports status,
// writes events from the program's message table and traces to the debugger.
#pragma once

#include <atomic>
#include <cstdint>

#include <windows.h>

#include "Clock.h"
#include "Handles.h"
#include "ServiceOs.h"

// Ids of the message table (Tandrelsvc.mc); no severity or facility bits.
enum ServiceMessage : DWORD {
    MsgInstalled = 100,
    MsgRemoved = 101,
    MsgNotRemoved = 102,
    MsgCtrlHandlerNotInstalled = 103,
    MsgFailedInit = 104,
    MsgStarted = 105,
    MsgBadRequest = 106,
    MsgInfo = 107,
    MsgStopped = 108,
};

class CNTService {
public:
    static constexpr size_t kNameCapacity = 64;
    static constexpr size_t kTraceCapacity = 1024;  // 1023 characters and the terminator

    explicit CNTService(const wchar_t* name, IServiceOs& os = SystemServiceOs(),
                        ISleeper& sleeper = SystemSleeper());
    CNTService(const CNTService&) = delete;
    CNTService& operator=(const CNTService&) = delete;

    virtual ~CNTService();
    virtual bool OnInstallParams(int argc, wchar_t** argv);
    virtual bool OnInstallSucceeded(const wchar_t* path);
    virtual void Run();
    virtual bool OnInit();
    virtual void OnStop();
    virtual void OnInterrogate();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnShutdown();
    virtual bool OnUserControl(DWORD code);

    bool QueryInstalled();
    // On failure the thread's last error is the one of the failing call.
    bool RemoveService();
    // Insertion strings count up to the first null one.
    void WriteEventLog(WORD type, DWORD id, const wchar_t* s1 = nullptr, const wchar_t* s2 = nullptr,
                       const wchar_t* s3 = nullptr);
    void TraceLine(const wchar_t* format, ...);
    void SetStatus(DWORD state);
    bool Initialize();
    bool RunDispatcher();

    static void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
    static void WINAPI Handler(DWORD control);

    // The process's service object, set by the constructor.
    static CNTService* Instance() { return instance; }

    wchar_t serviceName[kNameCapacity];
    int32_t versionMajor;
    int32_t versionMinor;
    SERVICE_STATUS_HANDLE statusHandle;
    SERVICE_STATUS status;
    // The status record is reported from both threads: one report at a
    // time, and none after the stopped one.
    fw::CriticalSection statusLock;
    // Written by the handler thread, polled by Run on the service thread.
    std::atomic<int> running;
    fw::UniqueEventSource eventSource;

protected:
    IServiceOs& os;
    ISleeper& sleeper;

private:
    static CNTService* instance;
};
