// The service framework: control handler table, status sequence of a start,
// the event and trace writers and the command-line options that need no
// service manager.
#include <gtest/gtest.h>

#include "MyService.h"
#include "service_fakes.h"

using svcfakes::FakeServiceOs;
using svcfakes::HookSleeper;

namespace {

const wchar_t kServiceName[] = L"Velmora Orvanta Professional Replicator Service 2009";
const std::wstring kParams = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + kServiceName + L"\\Parameters";

// A service whose run loop only records what it found, so that the start
// sequence is seen without the keeper.
class RecordingService : public CMyService {
public:
    using CMyService::CMyService;
    void Run() override {
        ++runs;
        runningAtRun = running;
        exitCodeAtRun = status.dwWin32ExitCode;
        statusesAtRun = static_cast<int>(static_cast<FakeServiceOs&>(os).statuses.size());
    }
    int runs = 0;
    int runningAtRun = -1;
    DWORD exitCodeAtRun = 0xFFFFFFFF;
    int statusesAtRun = -1;
};

void StoreUsableParameters(FakeServiceOs& os) {
    os.SetString(kParams, L"PRGPATH", L"c:\\data\\prg");
    os.SetString(kParams, L"WSPATH", L"C:\\WORK");
}

TEST(ServiceObject, ConstructedStateAndName) {
    FakeServiceOs os;
    CMyService service(os);
    EXPECT_STREQ(kServiceName, service.serviceName);
    EXPECT_EQ(5, service.versionMajor);
    EXPECT_EQ(50, service.versionMinor);
    EXPECT_EQ(nullptr, service.statusHandle);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), service.status.dwServiceType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), service.status.dwCurrentState);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN), service.status.dwControlsAccepted);
    EXPECT_EQ(0, service.running);
    EXPECT_FALSE(service.eventSource.valid());
    EXPECT_TRUE(os.statuses.empty());  // the constructed state is not reported
    EXPECT_EQ(0u, service.loopCount);
    EXPECT_EQ(1u, service.loopStep);

    FakeServiceOs baseOs;
    CNTService base(L"0123456789012345678901234567890123456789012345678901234567890123456789", baseOs);
    EXPECT_EQ(std::wstring(L"012345678901234567890123456789012345678901234567890123456789012"), base.serviceName);
    EXPECT_EQ(1, base.versionMajor);
    EXPECT_EQ(0, base.versionMinor);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ACCEPT_STOP), base.status.dwControlsAccepted);
}

struct HandlerCase {
    DWORD code;
    std::vector<DWORD> states;       // every status report
    std::vector<DWORD> eventIds;
    WORD eventType;
    int runningAfter;
    const wchar_t* traced;           // a hook trace that must appear, or null
    const wchar_t* notTraced;        // a trace that must not appear, or null
};

TEST(ServiceHandler, EveryControlCodeActsAndReportsTheWholeRecord) {
    const DWORD R = SERVICE_RUNNING, SP = SERVICE_STOP_PENDING;
    const HandlerCase cases[] = {
        {SERVICE_CONTROL_STOP, {SP, SP}, {MsgStopped}, EVENTLOG_INFORMATION_TYPE, 0, L"CNTService::OnStop()", nullptr},
        {SERVICE_CONTROL_PAUSE, {R}, {}, 0, 1, L"CNTService::OnPause()", nullptr},
        {SERVICE_CONTROL_CONTINUE, {R}, {}, 0, 1, L"CNTService::OnContinue()", nullptr},
        {SERVICE_CONTROL_INTERROGATE, {R}, {}, 0, 1, L"CNTService::OnInterrogate()", nullptr},
        // The shutdown ends the service like a stop, without an event.
        {SERVICE_CONTROL_SHUTDOWN, {SP, SP}, {}, 0, 0, L"CNTService::OnStop()", L"CNTService::OnShutdown()"},
        {0, {R}, {MsgBadRequest}, EVENTLOG_ERROR_TYPE, 1, nullptr, nullptr},
        {6, {R}, {MsgBadRequest}, EVENTLOG_ERROR_TYPE, 1, nullptr, nullptr},
        {127, {R}, {MsgBadRequest}, EVENTLOG_ERROR_TYPE, 1, nullptr, nullptr},
        {128, {R}, {MsgBadRequest}, EVENTLOG_ERROR_TYPE, 1, nullptr, L"OnUserControl"},
        {200, {R}, {MsgBadRequest}, EVENTLOG_ERROR_TYPE, 1, nullptr, L"OnUserControl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        FakeServiceOs os;
        CMyService service(os);
        service.statusHandle = FakeServiceOs::kStatusHandle;
        service.status.dwCurrentState = SERVICE_RUNNING;
        service.running = 1;

        CNTService::Handler(c.code);

        EXPECT_EQ(c.states, os.States());
        for (const auto& r : os.statuses) {
            EXPECT_EQ(FakeServiceOs::kStatusHandle, r.handle);
            EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), r.status.dwServiceType);
            EXPECT_EQ(static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN), r.status.dwControlsAccepted);
            EXPECT_EQ(0u, r.status.dwCheckPoint);
            EXPECT_EQ(0u, r.status.dwWaitHint);
        }
        std::vector<DWORD> ids;
        for (const auto& e : os.events) {
            ids.push_back(e.id);
            EXPECT_EQ(c.eventType, e.type);
            EXPECT_TRUE(e.strings.empty());
        }
        EXPECT_EQ(c.eventIds, ids);
        EXPECT_EQ(c.runningAfter, service.running);
        EXPECT_TRUE(svcfakes::AnyContains(os.trace, L"CNTService::Handler(" + std::to_wstring(c.code) + L")"));
        EXPECT_TRUE(svcfakes::AnyContains(os.trace, L"Updating status (16962, " +
                                                        std::to_wstring(os.statuses.back().status.dwCurrentState) + L")"));
        if (c.traced) {
            EXPECT_TRUE(svcfakes::AnyContains(os.trace, c.traced));
        }
        if (c.notTraced) {
            EXPECT_FALSE(svcfakes::AnyContains(os.trace, c.notTraced));
        }
    }
}

TEST(ServiceHandler, BaseUserControlIsTracedAndUnsupported) {
    FakeServiceOs os;
    CNTService base(L"Base", os);
    base.statusHandle = FakeServiceOs::kStatusHandle;
    CNTService::Handler(200);
    EXPECT_TRUE(svcfakes::AnyContains(os.trace, L"CNTService::OnUserControl(000000C8H)"));
    ASSERT_EQ(1u, os.events.size());
    EXPECT_EQ(static_cast<DWORD>(MsgBadRequest), os.events[0].id);
    CNTService::Handler(SERVICE_CONTROL_SHUTDOWN);
    EXPECT_TRUE(svcfakes::AnyContains(os.trace, L"CNTService::OnShutdown()"));
}

TEST(ServiceMainSequence, StartRunsBetweenRunningAndStopped) {
    FakeServiceOs os;
    StoreUsableParameters(os);
    RecordingService service(os);

    CNTService::ServiceMain(0, nullptr);

    EXPECT_EQ(reinterpret_cast<LPHANDLER_FUNCTION>(&CNTService::Handler), os.registeredHandler);
    const std::vector<DWORD> expected = {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOPPED};
    EXPECT_EQ(expected, os.States());
    EXPECT_EQ(1, service.runs);
    EXPECT_EQ(1, service.runningAtRun);
    EXPECT_EQ(0u, service.exitCodeAtRun);
    EXPECT_EQ(2, service.statusesAtRun);  // Run comes after the running report
    ASSERT_EQ(1u, os.events.size());
    EXPECT_EQ(static_cast<DWORD>(MsgStarted), os.events[0].id);
    EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, os.events[0].type);
    EXPECT_EQ(L"C:\\DATA\\PRG", service.prgPath);
    EXPECT_TRUE(svcfakes::AnyContains(os.trace, L"Leaving CNTService::ServiceMain()"));
}

TEST(ServiceMainSequence, StopHandledRightAfterTheRunningReportIsNotLost) {
    // The control handler runs on another thread: a stop can be handled the
    // moment RUNNING has been reported, before Run begins.
    class StopAtRunningOs : public FakeServiceOs {
    public:
        BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) override {
            const BOOL ok = FakeServiceOs::SetServiceStatus(handle, status);
            if (status.dwCurrentState == SERVICE_RUNNING && !stopSent) {
                stopSent = true;
                CNTService::Handler(SERVICE_CONTROL_STOP);
            }
            return ok;
        }
        bool stopSent = false;
    } os;
    StoreUsableParameters(os);
    RecordingService service(os);

    CNTService::ServiceMain(0, nullptr);

    ASSERT_TRUE(os.stopSent);
    EXPECT_EQ(1, service.runs);
    EXPECT_EQ(0, service.runningAtRun) << "Run must see the stop";
    EXPECT_EQ(SERVICE_STOPPED, os.States().back());
}

TEST(ServiceHandler, NoStatusIsReportedAfterTheStoppedOne) {
    // The service thread reports the service stopped while the handler of a
    // stop is still on its way (its event is written after it let Run end);
    // a later control (an interrogation) comes after the stop too.
    class StoppedMidHandlerOs : public FakeServiceOs {
    public:
        BOOL WriteEvent(HANDLE source, WORD type, DWORD id, WORD count, const wchar_t** strings) override {
            if (id == MsgStopped && service) service->SetStatus(SERVICE_STOPPED);
            return FakeServiceOs::WriteEvent(source, type, id, count, strings);
        }
        CNTService* service = nullptr;
    } os;
    RecordingService service(os);
    os.service = &service;
    service.statusHandle = FakeServiceOs::kStatusHandle;
    service.SetStatus(SERVICE_RUNNING);

    CNTService::Handler(SERVICE_CONTROL_STOP);
    CNTService::Handler(SERVICE_CONTROL_INTERROGATE);

    const std::vector<DWORD> expected = {SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED};
    EXPECT_EQ(expected, os.States());
}

TEST(ServiceMainSequence, FailedInitializationStopsWithItsCause) {
    FakeServiceOs os;  // no Parameters key
    RecordingService service(os);

    CNTService::ServiceMain(0, nullptr);

    // Initialize reports the stop, and ServiceMain reports it once more.
    const std::vector<DWORD> expected = {SERVICE_START_PENDING, SERVICE_STOPPED, SERVICE_STOPPED};
    ASSERT_EQ(expected, os.States());
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), os.statuses[1].status.dwWin32ExitCode);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), os.statuses[2].status.dwWin32ExitCode);
    EXPECT_EQ(0, service.runs);
    EXPECT_EQ(0, service.running);
    ASSERT_EQ(1u, os.events.size());
    EXPECT_EQ(static_cast<DWORD>(MsgFailedInit), os.events[0].id);
    EXPECT_EQ(EVENTLOG_ERROR_TYPE, os.events[0].type);
}

TEST(ServiceMainSequence, UnregisteredHandlerReportsNothing) {
    FakeServiceOs os;
    StoreUsableParameters(os);
    os.handlerFails = true;
    RecordingService service(os);

    CNTService::ServiceMain(0, nullptr);

    EXPECT_TRUE(os.statuses.empty());
    EXPECT_EQ(0, service.runs);
    ASSERT_EQ(1u, os.events.size());
    EXPECT_EQ(static_cast<DWORD>(MsgCtrlHandlerNotInstalled), os.events[0].id);
    EXPECT_EQ(EVENTLOG_ERROR_TYPE, os.events[0].type);
    EXPECT_FALSE(svcfakes::AnyContains(os.trace, L"Leaving CNTService::ServiceMain()"));
}

TEST(ServiceRun, BaseLoopSleepsUntilRunningIsCleared) {
    FakeServiceOs os;
    fakes::FakeClock clock;
    HookSleeper sleeper(&clock);
    CNTService base(L"Base", os, sleeper);
    base.running = 1;
    sleeper.after = [&](unsigned long) {
        if (sleeper.Sleeps().size() == 3) base.running = 0;
    };
    base.Run();
    EXPECT_EQ(std::vector<unsigned long>({5000, 5000, 5000}), sleeper.Sleeps());
    size_t sleeping = 0;
    for (const auto& line : os.trace) sleeping += line.find(L"Sleeping...") != std::wstring::npos;
    EXPECT_EQ(3u, sleeping);
    EXPECT_NE(std::wstring::npos, os.trace.front().find(L"Entering CNTService::Run()"));
    EXPECT_NE(std::wstring::npos, os.trace.back().find(L"Leaving CNTService::Run()"));
}

TEST(ServiceEvents, InsertionStringsCountUpToTheFirstNullAndTheSourceIsOpenedOnce) {
    FakeServiceOs os;
    CNTService service(L"Events", os);
    struct Case {
        const wchar_t* s1;
        const wchar_t* s2;
        const wchar_t* s3;
        std::vector<std::wstring> expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, {}},
        {L"a", nullptr, nullptr, {L"a"}},
        {L"a", L"b", nullptr, {L"a", L"b"}},
        {L"a", L"b", L"c", {L"a", L"b", L"c"}},
        {L"a", nullptr, L"c", {L"a"}},
    };
    DWORD id = 100;
    for (const auto& c : cases) {
        service.WriteEventLog(EVENTLOG_ERROR_TYPE, id, c.s1, c.s2, c.s3);
        ASSERT_FALSE(os.events.empty());
        EXPECT_EQ(c.expected, os.events.back().strings);
        EXPECT_EQ(id, os.events.back().id);
        EXPECT_EQ(EVENTLOG_ERROR_TYPE, os.events.back().type);
        ++id;
    }
    EXPECT_EQ(1, os.sourceOpens);
    EXPECT_EQ(L"Events", os.SourceName());
    EXPECT_TRUE(service.eventSource.valid());
}

TEST(ServiceEvents, UnregisteredSourceDropsEvents) {
    FakeServiceOs os;
    os.sourceFails = true;
    CNTService service(L"Events", os);
    service.WriteEventLog(EVENTLOG_INFORMATION_TYPE, MsgInfo, L"x");
    service.OnInstallSucceeded(L"C:\\x.exe");
    EXPECT_TRUE(os.events.empty());
    EXPECT_FALSE(service.eventSource.valid());
}

TEST(ServiceEvents, BaseInstallReportNamesServiceAndPath) {
    FakeServiceOs os;
    CNTService service(L"Svc", os);
    EXPECT_TRUE(service.OnInstallSucceeded(L"C:\\bin\\Svc.exe"));
    ASSERT_EQ(1u, os.events.size());
    EXPECT_EQ(static_cast<DWORD>(MsgInstalled), os.events[0].id);
    EXPECT_EQ(std::vector<std::wstring>({L"Svc", L"C:\\bin\\Svc.exe"}), os.events[0].strings);
}

TEST(ServiceTrace, LineFormatAndLimit) {
    FakeServiceOs os;
    CNTService service(L"Svc", os);
    const std::wstring prefix = L"[Svc](" + std::to_wstring(::GetCurrentThreadId()) + L"): ";

    service.TraceLine(L"value %lu of %s", 42ul, L"100% %s");
    ASSERT_FALSE(os.trace.empty());
    EXPECT_EQ(prefix + L"value 42 of 100% %s\n", os.trace.back());

    const std::wstring longText(3000, L'x');
    service.TraceLine(L"%s", longText.c_str());
    const std::wstring& line = os.trace.back();
    EXPECT_EQ(1023u, line.size());
    EXPECT_EQ(L'\n', line.back());
    EXPECT_EQ(prefix, line.substr(0, prefix.size()));
    EXPECT_EQ(std::wstring(1023 - 1 - prefix.size(), L'x'), line.substr(prefix.size(), 1023 - 1 - prefix.size()));

    // Exactly filling the room is not cut.
    const std::wstring fits(1022 - prefix.size(), L'y');
    service.TraceLine(L"%s", fits.c_str());
    EXPECT_EQ(prefix + fits + L"\n", os.trace.back());
}

TEST(ServiceTrace, SetStatusTracesHandleAndState) {
    FakeServiceOs os;
    CNTService service(L"Svc", os);
    service.statusHandle = FakeServiceOs::kStatusHandle;
    service.SetStatus(SERVICE_RUNNING);
    EXPECT_TRUE(svcfakes::AnyContains(os.trace, L"CNTService::SetStatus(16962, 4)"));
    ASSERT_EQ(1u, os.statuses.size());
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), os.statuses[0].status.dwCurrentState);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), service.status.dwCurrentState);
}

TEST(ServiceDispatcher, TableHoldsTheServiceAndAnEndEntry) {
    FakeServiceOs os;
    CMyService service(os);
    EXPECT_FALSE(service.RunDispatcher());
    EXPECT_EQ(kServiceName, os.dispatcherName);
    EXPECT_TRUE(os.dispatcherEnd);
    EXPECT_TRUE(svcfakes::AnyContains(os.trace, L"Calling StartServiceCtrlDispatcher()"));
    EXPECT_TRUE(svcfakes::AnyContains(os.trace, L"Returned from StartServiceCtrlDispatcher()"));
    EXPECT_EQ(0u, service.status.dwWin32ExitCode);
    EXPECT_TRUE(os.out.empty());
}

TEST(ServiceCommandLine, UnknownOptionsFailWithAMessageOnStandardErrorOnly) {
    const wchar_t* const options[] = {L"-vv", L"/v", L"-x", L"v", L"", L"-i2", L"--u"};
    for (const wchar_t* option : options) {
        SCOPED_TRACE(option);
        FakeServiceOs os;
        CMyService service(os);
        wchar_t program[] = L"Tandrelsvc.exe";
        std::wstring arg = option;
        wchar_t* argv[] = {program, &arg[0], nullptr};
        EXPECT_EQ(-1, service.ProcessCommandLine(2, argv));
        EXPECT_TRUE(os.out.empty());
        EXPECT_EQ(L"Unknown option \"" + arg + L"\". Options: -i (install), -u (remove), -v (version and state).\n",
                  os.err);
    }
}

TEST(ServiceCommandLine, VersionOptionInAnyCase) {
    for (const wchar_t* option : {L"-v", L"-V"}) {
        FakeServiceOs os;
        CMyService service(os);
        wchar_t program[] = L"Tandrelsvc.exe";
        std::wstring arg = option;
        wchar_t* argv[] = {program, &arg[0], nullptr};
        EXPECT_EQ(0, service.ProcessCommandLine(2, argv));
        const std::wstring first = std::wstring(kServiceName) + L" Version 5.50\n";
        ASSERT_GE(os.out.size(), first.size());
        EXPECT_EQ(first, os.out.substr(0, first.size()));
        const std::wstring rest = os.out.substr(first.size());
        EXPECT_TRUE(rest == L"The service is not installed\n" || rest == L"The service is currently installed\n")
            << std::string(rest.begin(), rest.end());
    }
}

TEST(ServiceCommandLine, InstallListQuotesArgumentsAndHidesThePassword) {
    struct Case {
        std::vector<std::wstring> args;  // after "-i"
        std::wstring expected;
    };
    const Case cases[] = {
        {{}, L""},
        {{L"PRGPATH=C:\\P", L"-x y"}, L"\"PRGPATH=C:\\P\" \"-x y\" "},
        {{L"LOGON_USER=me", L"LOGON_PWD=Secret1", L"a"}, L"\"LOGON_USER=me\" \"a\" "},
        {{L"logon_pwd=Secret2", L"LoGoN_PwD=Secret3", L"LOGON_PWD="}, L""},
        {{L"LOGON_PW=x"}, L"\"LOGON_PW=x\" "},
    };
    for (const auto& c : cases) {
        std::vector<std::wstring> storage = {L"Tandrelsvc.exe", L"-i"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<wchar_t*> argv;
        for (auto& s : storage) argv.push_back(&s[0]);
        EXPECT_EQ(c.expected, CMyService::InstallArgumentList(static_cast<int>(argv.size()), argv.data()));
    }

    // A list that would pass 4095 characters ends before the argument that does not fit.
    std::vector<std::wstring> storage = {L"Tandrelsvc.exe", L"-i", std::wstring(2000, L'a'), std::wstring(2000, L'b'),
                                         std::wstring(200, L'c')};
    std::vector<wchar_t*> argv;
    for (auto& s : storage) argv.push_back(&s[0]);
    const std::wstring list = CMyService::InstallArgumentList(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(4006u, list.size());
    EXPECT_EQ(std::wstring::npos, list.find(L'c'));
}

}  // namespace
