// Figures of the real supervisor with the worker simulator under Wine:
//   supervisor_bench restart [N]   restart latency: a push worker that ends at
//                                  once is started again N times; time from its
//                                  end line to its successor's start line
//   supervisor_bench bare [N]      a bare process start and exit, for comparison
//   supervisor_bench idle [S] [EXE] [TAG]
//                                  64 workers running: the supervisor's CPU time
//                                  over S idle seconds and its peak working set;
//                                  EXE is the controller to measure (default:
//                                  this build's), TAG names its product path, so
//                                  that bench/idle.sh can run several side by
//                                  side and count their file writes from Linux
//   supervisor_bench restartwait [S] [EXE] [relay]
//                                  a restart that lasts (relay and orig
//                                  ignore their flags) while a crash-looping push
//                                  worker's delay passes: the supervisor's CPU
//                                  time and trace growth over S seconds; with
//                                  "relay", the relay crash-loops and orig and
//                                  push look at their flags every 90 s, so the
//                                  relay's delay passes while its start waits
//                                  for them
//   supervisor_bench publish [N]   the supervisor's record of itself and 64
//                                  workers written N times as its loop writes
//                                  it (text, temporary file, replacing move):
//                                  time per write and per hour at one write
//                                  every 2 s (the heartbeat's rate, where the
//                                  file carries it: no live view)
//   supervisor_bench loggrowth crash|missing S [EXE]
//                                  log growth with -TraceRepl over S seconds of
//                                  a push worker that crashes at once, or of a
//                                  worker program that is missing; EXE is the
//                                  controller to measure (default: this build's)
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>
#include <psapi.h>

#include "Handles.h"
#include "ProcessUtil.h"
#include "BlockRequests.h"
#include "ReplMemManager.h"
#include "ControllerOs.h"
#include "SimRecord.h"
#include "SupervisorState.h"
#include "TextUtil.h"

namespace {

double NowMs() {
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER c;
    ::QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) * 1000.0 / static_cast<double>(freq.QuadPart);
}

void PrintStats(const char* what, std::vector<double> v) {
    if (v.empty()) {
        std::printf("%s: no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    std::printf("%s: n=%u min %.1f ms, median %.1f ms, max %.1f ms\n", what, static_cast<unsigned>(v.size()), v.front(),
                v[v.size() / 2], v.back());
}

struct Session {
    std::wstring dir, record, prgPath;
    ReplMemManager block;
    testutil::Child supervisor;

    bool Start(const wchar_t* locations, const wchar_t* exitAfter, const std::wstring& controller = std::wstring(),
               const std::wstring& tag = L"BENCH") {
        dir = testutil::MakeTempDir(L"bench");
        record = dir + L"\\record.txt";
        prgPath = L"C:\\TANDREL_" + tag + L"_" + std::to_wstring(::GetCurrentProcessId());
        ::SetEnvironmentVariableW(L"KORVEX_SIM_RECORD", record.c_str());
        ::SetEnvironmentVariableW(L"KORVEX_SIM_LOCATIONS", locations);
        ::SetEnvironmentVariableW(L"KORVEX_SIM_EXIT_AFTER", exitAfter);
        ::SetEnvironmentVariableW(L"KORVEX_SIM_REPL_RESTART_REPLICATOR", L"0");
        if (!block.Attach(SharedMemoryNameOf(prgPath).c_str())) return false;
        const std::wstring exe = controller.empty() ? testutil::BinDir() + L"Tandrel.exe" : controller;
        return testutil::Start(L"\"" + exe + L"\" PRGPATH=\"" + prgPath + L"\" -NoDialogRepl", dir, supervisor);
    }

    void Stop() {
        BlockRequests(block).RequestQuit();
        if (!supervisor.Wait(60000)) supervisor.Kill();
        testutil::WaitUntil(
            [&] {
                int running = 0;
                for (const auto& e : testutil::ReadSimRecord(record)) running += e.kind == "start" ? 1 : -1;
                return running <= 0;
            },
            30000);
        testutil::RemoveTree(dir);
    }
};

int Restart(int rounds) {
    Session s;
    // Two seconds of work: a quicker end would be delayed as a crash loop.
    if (!s.Start(L"R1", L"2 push:R1")) return 1;
    std::vector<double> latencies;
    size_t seen = 0, offset = 0;
    double lastEnd = -1;
    const double giveUp = NowMs() + 120000 + rounds * 2000.0;
    std::string pending;
    while (static_cast<int>(latencies.size()) < rounds && NowMs() < giveUp) {
        const std::string bytes = testutil::ReadBytes(s.record);
        const double t = NowMs();
        if (bytes.size() > offset) {
            pending += bytes.substr(offset);
            offset = bytes.size();
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                ++seen;
                const bool r1 = line.find("\tpush\tR1") != std::string::npos;
                if (!r1) continue;
                if (line.rfind("end\t", 0) == 0) lastEnd = t;
                if (line.rfind("start\t", 0) == 0 && lastEnd >= 0) {
                    latencies.push_back(t - lastEnd);
                    lastEnd = -1;
                }
            }
        }
        ::Sleep(1);
    }
    s.Stop();
    PrintStats("restart latency (worker end line to successor start line)", latencies);
    return latencies.empty() ? 2 : 0;
}

int Bare(int rounds) {
    std::vector<double> v;
    const std::wstring cmd = L"\"" + testutil::BinDir() + L"Korvex.exe\"";  // no mode: ends at once
    for (int i = 0; i < rounds; ++i) {
        const double a = NowMs();
        testutil::Run(cmd, L"", 30000);
        v.push_back(NowMs() - a);
    }
    PrintStats("bare process start and exit (create + wait)", v);
    return 0;
}

// Kernel and user time of a process, in milliseconds.
double CpuMs(HANDLE process) {
    FILETIME c, e, k, u;
    ::GetProcessTimes(process, &c, &e, &k, &u);
    auto v = [](FILETIME f) { return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    return static_cast<double>(v(k) + v(u)) / 10000.0;
}

int Idle(int seconds, const std::wstring& exe, const std::wstring& tag) {
    std::wstring ids;
    for (int i = 0; i < 62; ++i) ids += L"P" + std::to_wstring(i) + L" ";
    // Another controller runs from a folder of its own, with the simulator
    // beside it.
    std::wstring bin;
    if (!exe.empty()) {
        bin = testutil::MakeTempDir(L"idle_bin");
        ::CopyFileW(exe.c_str(), (bin + L"\\Tandrel.exe").c_str(), FALSE);
        ::CopyFileW((testutil::BinDir() + L"Korvex.exe").c_str(), (bin + L"\\Korvex.exe").c_str(), FALSE);
    }
    Session s;
    if (!s.Start(ids.c_str(), nullptr, bin.empty() ? bin : bin + L"\\Tandrel.exe", L"IDLE_" + tag)) return 1;
    const bool up = testutil::WaitUntil(
        [&] {
            int running = 0;
            for (const auto& e : testutil::ReadSimRecord(s.record)) running += e.kind == "start" ? 1 : -1;
            return running == 64;
        },
        180000);
    if (!up) {
        std::printf("the 64 workers did not all start\n");
        s.Stop();
        return 2;
    }
    ::Sleep(6000);  // past the first starts and the first passes
    // Wine reports little of another process's times, and nothing of its
    // file writes: the lines around the window let bench/idle.sh take both
    // from Linux.
    std::printf("window begins, supervisor pid %lu, folder %ls\n", s.supervisor.pid, s.dir.c_str());
    std::fflush(stdout);
    const double before = CpuMs(s.supervisor.process.get());
    ::Sleep(static_cast<DWORD>(seconds) * 1000);
    const double after = CpuMs(s.supervisor.process.get());
    std::printf("window ends\n");
    std::fflush(stdout);
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    const BOOL mem = ::GetProcessMemoryInfo(s.supervisor.process.get(), &pmc, sizeof pmc);
    std::printf("64 workers: supervisor CPU over %d idle s: %.0f ms; peak working set %s%.1f MiB; pid %lu\n", seconds,
                after - before, mem ? "" : "(unavailable) ", static_cast<double>(pmc.PeakWorkingSetSize) / 1048576.0,
                s.supervisor.pid);
    std::fflush(stdout);
    if (const wchar_t* hold = _wgetenv(L"BENCH_HOLD_SECONDS")) ::Sleep(static_cast<DWORD>(_wtoi(hold)) * 1000);
    ::Sleep(2000);  // the script reads the times before the supervisor ends
    s.Stop();
    if (!bin.empty()) testutil::RemoveTree(bin);
    return 0;
}

// Bytes of the trace and error files in dir.
std::pair<long long, long long> LogBytes(const std::wstring& dir) {
    std::pair<long long, long long> bytes{0, 0};
    for (const wchar_t* pattern : {L"\\Tandrel_*.trace", L"\\Tandrel_*.err"}) {
        WIN32_FIND_DATAW fd;
        fw::UniqueFind find(::FindFirstFileW((dir + pattern).c_str(), &fd));
        if (!find) continue;
        do {
            const long long size = (static_cast<long long>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
            (pattern[11] == L't' ? bytes.first : bytes.second) += size;
        } while (::FindNextFileW(find.get(), &fd));
    }
    return bytes;
}

int LogGrowth(const std::wstring& kind, int seconds, const std::wstring& exe) {
    const bool missing = kind == L"missing";
    if (!missing && kind != L"crash") return 2;
    // The controller in a folder of its own: with the simulator beside it, or
    // without (the worker program is missing).
    const std::wstring bin = testutil::MakeTempDir(L"loggrowth_bin");
    const std::wstring controller = bin + L"\\Tandrel.exe";
    ::CopyFileW(exe.empty() ? (testutil::BinDir() + L"Tandrel.exe").c_str() : exe.c_str(), controller.c_str(), FALSE);
    if (!missing) ::CopyFileW((testutil::BinDir() + L"Korvex.exe").c_str(), (bin + L"\\Korvex.exe").c_str(), FALSE);
    const std::wstring dir = testutil::MakeTempDir(L"loggrowth");
    const std::wstring prgPath = L"C:\\TANDREL_LOGGROWTH_" + std::to_wstring(::GetCurrentProcessId());
    ::SetEnvironmentVariableW(L"KORVEX_SIM_LOCATIONS", L"A1 B2");
    ::SetEnvironmentVariableW(L"KORVEX_SIM_CRASH", missing ? nullptr : L"push:B2");
    ::SetEnvironmentVariableW(L"KORVEX_SIM_REPL_RESTART_REPLICATOR", L"0");
    ReplMemManager block;
    block.Attach(SharedMemoryNameOf(prgPath).c_str());
    testutil::Child supervisor;
    if (!testutil::Start(L"\"" + controller + L"\" PRGPATH=\"" + prgPath + L"\" -NoDialogRepl -TraceRepl", dir,
                         supervisor))
        return 1;
    std::printf("%s, %d s: seconds, trace bytes, error bytes\n", missing ? "missing worker program" : "crash loop",
                seconds);
    std::vector<std::pair<long long, long long>> samples;
    const int step = 10;
    for (int t = 0; t <= seconds; t += step) {
        samples.push_back(LogBytes(dir));
        std::printf("%4d %10lld %10lld\n", t, samples.back().first, samples.back().second);
        std::fflush(stdout);
        if (t < seconds) ::Sleep(step * 1000);
    }
    // The rate over the second half, scaled to a day.
    const size_t half = samples.size() / 2;
    const double span = static_cast<double>((samples.size() - 1 - half) * step);
    const double traceDay = (samples.back().first - samples[half].first) / span * 86400.0;
    const double errDay = (samples.back().second - samples[half].second) / span * 86400.0;
    std::printf("per day at the rate of the second half: trace %.1f MB, errors %.1f MB\n", traceDay / 1e6,
                errDay / 1e6);
    BlockRequests(block).RequestQuit();
    if (!supervisor.Wait(60000)) supervisor.Kill();
    ::Sleep(3000);
    testutil::RemoveTree(dir);
    testutil::RemoveTree(bin);
    return 0;
}

int RestartWait(int seconds, const std::wstring& exe, bool relayCrashLoop) {
    const std::wstring bin = testutil::MakeTempDir(L"restartwait_bin");
    const std::wstring controller = bin + L"\\Tandrel.exe";
    ::CopyFileW(exe.empty() ? (testutil::BinDir() + L"Tandrel.exe").c_str() : exe.c_str(), controller.c_str(), FALSE);
    ::CopyFileW((testutil::BinDir() + L"Korvex.exe").c_str(), (bin + L"\\Korvex.exe").c_str(), FALSE);
    const std::wstring dir = testutil::MakeTempDir(L"restartwait");
    const std::wstring record = dir + L"\\record.txt";
    const std::wstring prgPath = L"C:\\TANDREL_RESTARTWAIT_" + std::to_wstring(::GetCurrentProcessId());
    ::SetEnvironmentVariableW(L"KORVEX_SIM_RECORD", record.c_str());
    ::SetEnvironmentVariableW(L"KORVEX_SIM_LOCATIONS", L"A1 B2");
    if (relayCrashLoop) {
        ::SetEnvironmentVariableW(L"KORVEX_SIM_CRASH", L"relay");
        ::SetEnvironmentVariableW(L"KORVEX_SIM_FLAG_EVERY", L"90 orig push");
    } else {
        ::SetEnvironmentVariableW(L"KORVEX_SIM_CRASH", L"push:B2");
        // The relay ignores its flag too, so nothing ends the restart.
        ::SetEnvironmentVariableW(L"KORVEX_SIM_HANG", L"relay orig");
    }
    ::SetEnvironmentVariableW(L"KORVEX_SIM_REPL_RESTART_REPLICATOR", L"0");
    ReplMemManager block;
    block.Attach(SharedMemoryNameOf(prgPath).c_str());
    testutil::Child supervisor;
    if (!testutil::Start(L"\"" + controller + L"\" PRGPATH=\"" + prgPath + L"\" -NoDialogRepl -TraceRepl=2", dir,
                         supervisor))
        return 1;
    // B2 in its crash loop, then the restart: relay and orig never end.
    // Its fourth start: the next one is 8 s away, so its delay runs out while
    // the restart lasts.
    // (Or the relay's third start: its next is 4 s away.)
    testutil::WaitUntil(
        [&] {
            const auto events = testutil::ReadSimRecord(record);
            return relayCrashLoop ? testutil::CountSim(events, "start", "relay") >= 3
                                  : testutil::CountSim(events, "start", "push", "B2") >= 4;
        },
        60000);
    BlockRequests(block).RequestRestart();
    ::Sleep(1000);
    // Wine reports little of another process's times: the lines around the
    // window let bench/restartwait.sh read the process's times from Linux.
    std::printf("window begins, supervisor pid %lu\n", supervisor.pid);
    std::fflush(stdout);
    const double cpuBefore = CpuMs(supervisor.process.get());
    const long long traceBefore = LogBytes(dir).first;
    ::Sleep(static_cast<DWORD>(seconds) * 1000);
    const double cpu = CpuMs(supervisor.process.get()) - cpuBefore;
    const long long trace = LogBytes(dir).first - traceBefore;
    std::printf("window ends\n");
    std::printf("restart under way for %d s, a worker ignoring its flag: supervisor CPU %.0f ms as Windows reports it, "
                "trace +%lld bytes\n",
                seconds, cpu, trace);
    std::fflush(stdout);
    ::Sleep(2000);  // the script reads the times before the supervisor ends
    BlockRequests(block).RequestQuit();
    if (!supervisor.Wait(60000)) supervisor.Kill();
    testutil::EndLeftoverWorkers(record);
    for (const wchar_t* n : {L"KORVEX_SIM_CRASH", L"KORVEX_SIM_HANG", L"KORVEX_SIM_FLAG_EVERY", L"KORVEX_SIM_RECORD"})
        ::SetEnvironmentVariableW(n, nullptr);
    ::Sleep(2000);
    testutil::RemoveTree(dir);
    testutil::RemoveTree(bin);
    return 0;
}

}  // namespace

int Publish(int count) {
    SupervisorState state;
    state.supervisor.pid = ::GetCurrentProcessId();
    state.supervisor.block = L"Global\\TANDREL_BENCH_SHAREDMEM";
    for (int i = 0; i < 64; ++i) {
        WorkerRecord w;
        w.kind = i == 0 ? WorkerKind::Relay : i == 1 ? WorkerKind::Orig : WorkerKind::Push;
        if (i > 1) w.location = L"P" + std::to_wstring(i);
        w.state = WorkerState::Running;
        w.pid = 1000 + 4 * static_cast<DWORD>(i);
        w.created = 134000000000000000ULL + static_cast<uint64_t>(i);
        w.started = 1780000000;
        w.starts = 3;
        state.workers.push_back(w);
    }
    const std::wstring dir = testutil::MakeTempDir(L"publish");
    const std::wstring path = dir + L"\\" + kStateFileName;
    IControllerOs& os = SystemControllerOs();
    std::vector<double> times;
    size_t bytes = 0;
    for (int n = 0; n < count; ++n) {
        const double start = NowMs();
        state.supervisor.heartbeat = 1780000000 + n;
        state.supervisor.heartbeatTick = ::GetTickCount64();
        const std::string text = SerializeState(state);
        if (!os.WriteWholeFile(path, text)) {
            std::printf("the record could not be written\n");
            return 1;
        }
        times.push_back(NowMs() - start);
        bytes = text.size();
    }
    testutil::RemoveTree(dir);
    double sum = 0;
    for (double t : times) sum += t;
    const double mean = sum / static_cast<double>(times.size());
    std::printf("record of 64 workers: %u bytes\n", static_cast<unsigned>(bytes));
    PrintStats("one write of the record (wall time)", times);
    std::printf("mean %.3f ms per write; at one write every 2 s: %.0f ms per hour, %.4f %% of a core\n", mean,
                mean * 1800, mean / 2000 * 100);
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    const int n = argc > 2 ? _wtoi(argv[2]) : 0;
    if (mode == L"restart") return Restart(n > 0 ? n : 30);
    if (mode == L"bare") return Bare(n > 0 ? n : 30);
    if (mode == L"idle") return Idle(n > 0 ? n : 60, argc > 3 ? argv[3] : L"", argc > 4 ? argv[4] : L"THIS");
    if (mode == L"loggrowth" && argc > 3) return LogGrowth(argv[2], _wtoi(argv[3]), argc > 4 ? argv[4] : L"");
    if (mode == L"restartwait")
        return RestartWait(n > 0 ? n : 10, argc > 3 ? argv[3] : L"", argc > 4 && std::wstring(argv[4]) == L"relay");
    if (mode == L"publish") return Publish(n > 0 ? n : 2000);
    std::printf("usage: supervisor_bench restart|bare|publish [N] | idle [SECONDS [EXE [TAG]]] | restartwait [SECONDS "
                "[EXE [relay]]] | loggrowth crash|missing SECONDS [EXE]\n");
    return 2;
}
