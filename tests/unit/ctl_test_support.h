// What Tandrelctl's unit tests share: a scratch working folder, a product
// path whose supervisor objects (mutex, block) are real kernel objects named
// for this test process, and the fixture that runs the program with a fake
// system, clock and sleeper. The block and the mutex are real; the service,
// the clock and the sleeper are fakes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <windows.h>

#include "Control.h"
#include "FakeClock.h"
#include "Files.h"
#include "Handles.h"
#include "JsonReader.h"
#include "ReplMemManager.h"
#include "SupervisorState.h"
#include "TextUtil.h"
#include "ctl_fakes.h"

namespace ctltest {

using fakes::JsonReader;
using fakes::JsonValue;

inline std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
    return s;
}

// UTF-8 as the console writer makes it; refuses unpaired surrogates.
inline bool ToUtf8(const std::wstring& text, std::string& out) {
    out.clear();
    if (text.empty()) return true;
    const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    out.assign(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), &out[0], n,
                          nullptr, nullptr);
    return true;
}

// A scratch folder, stands in for WSPATH; removed with its files.
struct ScratchDir {
    explicit ScratchDir(const wchar_t* tag) {
        static int counter = 0;
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        path = std::wstring(temp) + L"tandrel_" + tag + L"_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
               std::to_wstring(++counter);
        ::CreateDirectoryW(path.c_str(), nullptr);
    }
    ~ScratchDir() {
        WIN32_FIND_DATAW fd;
        fw::UniqueFind find(::FindFirstFileW((path + L"\\*").c_str(), &fd));
        if (find) {
            do {
                ::DeleteFileW((path + L"\\" + fd.cFileName).c_str());
            } while (::FindNextFileW(find.get(), &fd));
        }
        find.reset();
        ::RemoveDirectoryW(path.c_str());
    }
    // Writes bytes as a file of the folder; returns its full path.
    std::wstring Write(const wchar_t* name, const std::string& bytes) const {
        const std::wstring file = path + L"\\" + name;
        FILE* f = _wfopen(file.c_str(), L"wb");
        if (f) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        return file;
    }
    std::wstring path;
};

inline std::string Utf16Bytes(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// 2026-03-05 14:07:09 local (CET) in the fake clock.
inline const int64_t kNow = fakes::UtcSeconds(2026, 3, 5, 13, 7, 9);

// One product path with names of this test process, and what a supervisor
// for it would leave: its mutex and its block.
struct Installation {
    Installation() {
        static int counter = 0;
        prgPath = L"C:\\TANDREL_CTL\\" + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
        mutexName = MutexNameOf(prgPath);
    }

    void Mutex(const std::wstring& prefix = L"") {
        mutex.reset(::CreateMutexW(nullptr, FALSE, (prefix + mutexName).c_str()));
        ASSERT_TRUE(mutex.valid());
    }
    void Block(const std::wstring& prefix = L"") {
        ASSERT_TRUE(block.Attach((prefix + mutexName + L"_SHAREDMEM").c_str()));
    }
    // A running supervisor whose workers wrote their sections `age` seconds ago.
    void Supervisor(const std::wstring& prefix = L"", int64_t age = 3) {
        Mutex(prefix);
        Block(prefix);
        ReplMemData& d = block.Data();
        d.Initialized = 1;
        d.TextsValid = 1;
        block.SetPrgPath(ToUpper(prgPath).c_str());
        d.RelayStatus.StartTime = kNow - 3600;
        d.RelayStatus.LastTime = kNow - age;
        CopyBounded(d.RelayStatus.Files, kFilesUnits, L"REL1.xml\r\nREL2.xml");
        d.PushStatus.StartTime = kNow - 3600;
        d.PushStatus.LastTime = kNow - age;
        CopyBounded(d.PushStatus.Files, kFilesUnits, L"PSH1.xml");
        ASSERT_TRUE(block.Write());
    }
    void Change(const std::function<void(ReplMemData&)>& edit) {
        ASSERT_TRUE(block.Read());
        edit(block.Data());
        ASSERT_TRUE(block.Write());
    }

    std::wstring prgPath;
    std::wstring mutexName;
    fw::UniqueHandle mutex;
    ReplMemManager block;
};

class Control : public ::testing::Test {
protected:
    void SetUp() override { clock.Set(kNow); }

    int Run(std::vector<std::wstring> args) {
        os.out.clear();
        os.err.clear();
        ControlContext ctx{os, clock, sleeper};
        return RunControl(args, ctx);
    }

    // The output as parsed JSON.
    JsonValue ParsedOut() {
        std::string utf8;
        EXPECT_TRUE(ToUtf8(os.out, utf8)) << "unpaired surrogate in the output";
        JsonValue v;
        size_t at = 0;
        EXPECT_TRUE(JsonReader::Parse(utf8, v, &at)) << "not JSON at byte " << at << ": " << utf8;
        return v;
    }

    // The supervisor's record as it writes it, its heartbeat `beat` seconds
    // old on both clocks.
    SupervisorState Record(const Installation& inst, int64_t beat = 2, const std::wstring& prefix = L"") {
        SupervisorState s;
        s.supervisor.pid = 4242;
        s.supervisor.block = prefix + inst.mutexName + L"_SHAREDMEM";
        s.supervisor.started = kNow - 7200;
        s.supervisor.heartbeat = kNow - beat;
        s.supervisor.heartbeatTick = clock.MonotonicMs() - static_cast<uint64_t>(beat) * 1000;
        s.supervisor.state = SupervisorRunState::Running;
        return s;
    }
    static WorkerRecord Worker(WorkerKind kind, const std::wstring& location, WorkerState state, DWORD pid,
                               int64_t upFor, int64_t starts) {
        WorkerRecord w;
        w.kind = kind;
        w.location = location;
        w.state = state;
        w.pid = pid;
        w.created = pid ? 1000 + pid : 0;
        w.started = pid ? kNow - upFor : 0;
        w.starts = starts;
        return w;
    }
    static WorkerRecord Ended(WorkerRecord w, DWORD code, int64_t ago) {
        w.hasExit = true;
        w.exitCode = code;
        w.exitTime = kNow - ago;
        return w;
    }

    ctlfakes::FakeControlOs os;
    fakes::FakeClock clock;
    fakes::FakeSleeper sleeper;
};

// Where the test command collects metrics outputs for the format checker.
inline void KeepMetricsSample(const wchar_t* name, const std::string& text) {
    wchar_t dir[MAX_PATH];
    const DWORD n = ::GetEnvironmentVariableW(L"TANDREL_METRICS_SAMPLES", dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    DWORD error = 0;
    EXPECT_TRUE(fw::WriteFileAtomically(std::wstring(dir) + L"\\" + name, text, error)) << "error " << error;
}

}  // namespace ctltest
