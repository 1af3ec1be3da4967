// The supervision loop driven with a fake operating system: the fixture of
// the loop's tests. A hook runs before every wait, so a test plays the worker
// side through the block and ends processes at chosen ticks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "BlockRequests.h"
#include "FakeClock.h"
#include "FakeControllerOs.h"
#include "LogCapture.h"
#include "SupervisorState.h"
#include "TandrelApp.h"

namespace looptest {

// Calls a hook before every wait, so a test can play the other parties; a
// wait that times out lets its time pass on the clock.
class HookedOs : public fakes::FakeControllerOs {
public:
    DWORD WaitOne(HANDLE process, DWORD ms) override {
        if (onWait && ms != 0) onWait();
        return Passed(FakeControllerOs::WaitOne(process, ms), ms);
    }
    DWORD WaitAnyOrSentMessage(DWORD count, const HANDLE* handles, DWORD ms) override {
        if (onWait && ms != 0) onWait();
        // A loop that waits 0 ms pass after pass never reaches a test's
        // steps: it is ended here, and counted.
        if (ms == 0 && ++zeroWaits > 2000 && onSpin) onSpin();
        return Passed(FakeControllerOs::WaitAnyOrSentMessage(count, handles, ms), ms);
    }
    DWORD Passed(DWORD result, DWORD ms) {
        if (result == WAIT_TIMEOUT && clock) {
            carryMs += ms;
            clock->Advance(carryMs / 1000);
            carryMs %= 1000;
        }
        return result;
    }
    BOOL CreateWorkerProcess(const std::wstring& application, const std::wstring& commandLine,
                             const std::wstring& cwd, PROCESS_INFORMATION& pi, DWORD& error) override {
        if (commandLine.find(L"-repl=relay") != std::wstring::npos) {
            ++relayAttempts;
            if (clock) relayTimes.push_back(clock->Now());
        }
        if (onCreate) onCreate();
        return FakeControllerOs::CreateWorkerProcess(application, commandLine, cwd, pi, error);
    }
    BOOL Terminate(HANDLE process, UINT exitCode, DWORD& error) override {
        terminatedAtTick.push_back(ticks ? *ticks : -1);
        return FakeControllerOs::Terminate(process, exitCode, error);
    }
    bool ResumeWorker(HANDLE thread, DWORD& error) override {
        if (onResume) onResume();
        return FakeControllerOs::ResumeWorker(thread, error);
    }
    std::function<void()> onResume;
    std::function<void()> onWait;
    std::function<void()> onCreate;
    std::function<void()> onSpin;
    int zeroWaits = 0;
    fakes::FakeClock* clock = nullptr;
    unsigned long carryMs = 0;
    int relayAttempts = 0;
    std::vector<int64_t> relayTimes;
    const int* ticks = nullptr;
    std::vector<int> terminatedAtTick;
};

class HookedSleeper : public fakes::FakeSleeper {
public:
    using FakeSleeper::FakeSleeper;
    void Sleep(unsigned long ms) override {
        FakeSleeper::Sleep(ms);
        if (onSleep) onSleep(ms);
    }
    std::function<void(unsigned long)> onSleep;
};

class SupervisionLoop : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        name = L"TANDREL_LOOP_" + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
        clock.Set(fakes::UtcSeconds(2026, 12, 16, 10));
        ASSERT_TRUE(app.ReplMem().Attach(name.c_str()));
        ASSERT_TRUE(other.Attach(name.c_str()));
        app.SetSupervisor(true);
        // The worker side has answered: no update frame, no kill limit.
        other.Data().TextsValid = 1;
        other.SetText(TextRestartReplicator, L"0");
        other.SetText(TextLocations, L"<<<<LOCATIONS>>>>");
        ASSERT_TRUE(other.Write());
        app.ReplMem().Data() = other.Data();
        os.onWait = [this] { OnWait(); };
        os.onSpin = [this] {
            BlockRequests(other).RequestQuit();
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
        };
        os.ticks = &waits;
        os.clock = &clock;
        // An idle pass sleeps instead of waiting: it counts as a tick too.
        sleeper.onSleep = [this](unsigned long ms) {
            if (ms == 500) OnWait();
            if (onSleep) onSleep(ms);
        };
    }
    // Plays the worker side: answers the locations request again after every
    // relay start, then runs the test's own step.
    void OnWait() {
        ++waits;
        if (other.Read() && std::wstring(other.Data().Texts[TextLocations]).rfind(L"<<<<LOCATI", 0) == 0) {
            other.SetText(TextLocations, locations.c_str());
            other.WriteTexts();
        }
        if (step) step(waits);
        if (waits > 200) {  // a loop that never ends fails, it does not hang
            ADD_FAILURE() << "the loop did not end";
            BlockRequests(other).RequestQuit();
            for (size_t i = 0; i < os.processes.size(); ++i) os.EndProcess(i);
        }
    }

    int Starts(const wchar_t* mode) const {
        int n = 0;
        for (const auto& p : os.processes)
            if (p.commandLine.find(mode) != std::wstring::npos) ++n;
        return n;
    }

    fakes::LogCapture logs{L"loop"};  // the loop's log lines go here
    fakes::FakeClock clock;
    HookedSleeper sleeper{&clock};
    HookedOs os;
    CTandrelApp app{clock, sleeper, os};
    ReplMemManager other;
    std::wstring name;
    std::wstring locations = L"A1 B2";
    std::function<void(int)> step;
    std::function<void(unsigned long)> onSleep;
    int waits = 0;  // ticks: waits and idle pauses
};


}  // namespace looptest

using looptest::SupervisionLoop;
