// Phase 1, worker ends: the supervisor with relay, orig and push workers that
// end by themselves after 2 to 3 s, until the requested number of ends has
// been handled. Restart delays come from the simulator's record (end line to
// the next start line of the same kind and location); the supervisor's
// handles, memory and log sizes are sampled at the start, the middle and the
// end.
#include <algorithm>
#include <map>

#include "ProcessUtil.h"
#include "BlockRequests.h"
#include "ReplMemManager.h"
#include "SimRecord.h"
#include "TextUtil.h"
#include "Soak.h"

namespace soak {

namespace {

const char kPhase[] = "worker ends";

struct Sample {
    ProbeSample probe;
    uint64_t errorBytes = 0;
    uint64_t traceBytes = 0;
};

Sample TakeSample(DWORD pid, const std::wstring& ws) {
    return {Probe(pid), FilesSize(ws, L"Tandrel_*.err"), FilesSize(ws, L"Tandrel_*.trace")};
}

std::string Three(const Sample s[3], std::string (*show)(const Sample&)) {
    return show(s[0]) + " / " + show(s[1]) + " / " + show(s[2]);
}

}  // namespace

PhaseResult RunEnds(const EndsOptions& options) {
    PhaseResult result;
    const std::wstring ws = testutil::MakeTempDir(L"soakends");
    const std::wstring record = ws + L"\\record.txt";
    const std::wstring prgPath = L"C:\\SOAKENDS" + std::to_wstring(::GetCurrentProcessId());
    std::wstring ids;
    for (int i = 0; i < options.pushWorkers; ++i) ids += L"P" + std::to_wstring(i) + L" ";
    ::SetEnvironmentVariableW(L"KORVEX_SIM_RECORD", record.c_str());
    ::SetEnvironmentVariableW(L"KORVEX_SIM_LOCATIONS", ids.c_str());
    ::SetEnvironmentVariableW(L"KORVEX_SIM_REPL_RESTART_REPLICATOR", L"0");
    ::SetEnvironmentVariableW(L"KORVEX_SIM_EXIT_AFTER", L"2-3 relay orig push");

    ReplMemManager block;  // held here too, so the block outlives the supervisor
    block.Attach(SharedMemoryNameOf(prgPath).c_str());
    testutil::Child supervisor;
    const std::wstring cmd =
        L"\"" + testutil::BinDir() + L"Tandrel.exe\" PRGPATH=\"" + prgPath + L"\" -NoDialogRepl -TraceRepl";
    const int workers = options.pushWorkers + 2;
    if (!testutil::Start(cmd, ws, supervisor)) {
        result.Broken("worker ends: the supervisor could not be started");
        return result;
    }
    Progress(Format("worker ends: supervisor %lu started, %d workers, %d ends to handle", supervisor.pid, workers,
                    options.ends));

    const ULONGLONG startTick = ::GetTickCount64();
    testutil::SimRecordTail tail(record);
    std::map<std::string, long long> endedAt;   // kind and location -> end time not yet followed by a start
    std::map<std::string, int> handledPer;      // kind and location -> ends followed by a new start
    std::vector<double> delays;
    Sample samples[3];
    int sampled = 0;
    double longest = -1;
    std::string where;  // the kind and location of the longest delay
    int handled = 0;
    ULONGLONG lastProgress = ::GetTickCount64(), lastLine = 0;
    bool died = false;
    while (handled < options.ends) {
        ::Sleep(200);
        for (auto& e : tail.Next()) {
            const std::string key = e.mode + " " + e.location;
            if (e.kind == "end") {
                endedAt[key] = e.timeMs;
            } else if (e.kind == "start") {
                auto it = endedAt.find(key);
                if (it != endedAt.end()) {
                    delays.push_back(static_cast<double>(e.timeMs - it->second) / 1000.0);
                    if (delays.back() > longest) {
                        longest = delays.back();
                        where = key;
                    }
                    ++handledPer[key];
                    ++handled;
                    endedAt.erase(it);
                    lastProgress = ::GetTickCount64();
                }
            }
        }
        // The first sample once every worker has been started and ended once
        // or so: the table is then whole and the logs open.
        if (sampled == 0 && handled >= std::min(workers, options.ends / 4)) {
            samples[sampled++] = TakeSample(supervisor.pid, ws);
            Progress(Format("worker ends: first sample after %d ends", handled));
        } else if (sampled == 1 && handled >= options.ends / 2) {
            samples[sampled++] = TakeSample(supervisor.pid, ws);
        }
        if (supervisor.Wait(0)) {
            died = true;
            result.Broken(Format("worker ends: the supervisor ended by itself (exit code 0x%08lX) after %d ends",
                                 supervisor.ExitCode(), handled));
            break;
        }
        if (::GetTickCount64() - lastProgress > 120000) {
            result.Broken(Format("worker ends: no end handled for 120 s after %d ends", handled));
            break;
        }
        if (::GetTickCount64() - lastLine > 30000) {
            lastLine = ::GetTickCount64();
            Progress(Format("worker ends: %d of %d handled", handled, options.ends));
        }
    }
    if (!died) {
        if (sampled == 1) samples[sampled++] = samples[0];
        samples[sampled++] = TakeSample(supervisor.pid, ws);
    }
    const double seconds = static_cast<double>(::GetTickCount64() - startTick) / 1000.0;

    // The end: a quit through the block, then nothing of this run may remain.
    block.Read();
    BlockRequests(block).RequestQuit();
    const bool ended = supervisor.Wait(60000);
    const DWORD exitCode = ended ? supervisor.ExitCode() : 0xFFFFFFFF;
    if (!ended) supervisor.Kill();
    testutil::WaitUntil([&] { return RecordedWorkersRunning(record).empty(); }, 40000);
    const std::vector<DWORD> running = RecordedWorkersRunning(record);
    const int left = static_cast<int>(running.size());
    TerminateNamed(running, L"Korvex.exe");

    result.Add(kPhase, "ends handled", Format("%d (%d workers) in %.0f s", handled, workers, seconds));
    result.Add(kPhase, "restart delay median / p99 / max",
               Format("%.1f / %.1f / %.1f s (max at %s)", Percentile(delays, 50), Percentile(delays, 99),
                      Percentile(delays, 100), where.c_str()));
    if (!handledPer.empty()) {
        auto fewest = std::min_element(handledPer.begin(), handledPer.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        auto most = std::max_element(handledPer.begin(), handledPer.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
        result.Add(kPhase, "ends per worker: fewest / most",
                   Format("%d (%s) / %d (%s); %d of %d workers restarted", fewest->second, fewest->first.c_str(),
                          most->second, most->first.c_str(), static_cast<int>(handledPer.size()), workers));
        if (static_cast<int>(static_cast<int>(handledPer.size())) < workers && handled >= options.ends)
            result.Broken(Format("worker ends: only %d of %d workers were started again", static_cast<int>(handledPer.size()), workers));
    }
    if (sampled == 3) {
        result.Add(kPhase, "supervisor handles (start / middle / end)",
                   Three(samples, [](const Sample& s) { return Format("%ld", s.probe.handles); }));
        result.Add(kPhase, "supervisor private bytes",
                   Three(samples, [](const Sample& s) { return KiB(s.probe.privateBytes); }));
        result.Add(kPhase, "supervisor working set",
                   Three(samples, [](const Sample& s) { return MiB(s.probe.workingSet); }));
        result.Add(kPhase, "error log size", Three(samples, [](const Sample& s) { return KiB(s.errorBytes); }));
        result.Add(kPhase, "trace log size", Three(samples, [](const Sample& s) { return KiB(s.traceBytes); }));
        const long handleGrowth = samples[2].probe.handles - samples[0].probe.handles;
        const double wsGrowth =
            (static_cast<double>(samples[2].probe.workingSet) - static_cast<double>(samples[0].probe.workingSet)) /
            (1024.0 * 1024.0);
        if (options.maxHandleGrowth > 0 && handleGrowth > options.maxHandleGrowth)
            result.Broken(Format("worker ends: the handle count grew by %ld (bound %d)", handleGrowth,
                                 options.maxHandleGrowth));
        if (options.maxWorkingSetGrowthMiB > 0 && wsGrowth > options.maxWorkingSetGrowthMiB)
            result.Broken(Format("worker ends: the working set grew by %.1f MiB (bound %.1f MiB)", wsGrowth,
                                 options.maxWorkingSetGrowthMiB));
        if (!samples[0].probe.ok || !samples[2].probe.ok || samples[0].probe.handles < 0)
            result.Broken("worker ends: the supervisor could not be probed");
    }
    result.Add(kPhase, "supervisor exit code after the quit", Format("%lu", exitCode));
    result.Add(kPhase, "error log lines by kind", LineKinds(FilesText(ws, L"Tandrel_*.err")));
    result.Add(kPhase, "workers left after the quit", Format("%d", left));
    if (!died && exitCode != 0) result.Broken(Format("worker ends: the supervisor's exit code was 0x%08lX", exitCode));
    if (left) result.Broken(Format("worker ends: %d workers still ran 40 s after the quit", left));

    for (const wchar_t* name : {L"KORVEX_SIM_RECORD", L"KORVEX_SIM_LOCATIONS", L"KORVEX_SIM_REPL_RESTART_REPLICATOR",
                                L"KORVEX_SIM_EXIT_AFTER"})
        ::SetEnvironmentVariableW(name, nullptr);
    testutil::RemoveTree(ws);
    return result;
}

}  // namespace soak
