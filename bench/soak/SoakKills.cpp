// Phase 3: faults against the chain under the service, at random moments, in
// turn: the supervisor is terminated; a worker; a worker inside its locked
// section; a worker holds the lock for a long time and lives; the supervisor
// is terminated while its workers look at their stop flags only now and then;
// the relay is terminated during a restart, before it has ended it; the
// supervisor is terminated and the one that takes its place is killed
// between creating its first worker and recording it, leaving a suspended
// worker that no record names (the next supervisor must end it).
// Each time the chain must come back to one supervisor and one worker per kind
// and location (within the keeper's pause plus 15 s, plus the workers' look
// interval for the slow ones), no kind or location may ever run twice, and a
// live holder keeps its lock word.
#include "Soak.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include "GlobalMemManager.h"
#include "Handles.h"
#include "BlockRequests.h"
#include "ProcessUtil.h"
#include "ReplMemData.h"
#include "ReplMemManager.h"
#include "ServiceTestUtil.h"
#include "SimRecord.h"
#include "SupervisorNames.h"
#include "TextUtil.h"

namespace soak {

namespace {

const char kPhase[] = "kills";
constexpr DWORD kKeeperPauseMs = 20000;
// 20 s of pause plus 15 s to start the workers: 35 s for the chain to be complete again.
constexpr DWORD kRecoverMs = kKeeperPauseMs + 15000;
constexpr DWORD kFirstStartMs = 120000;  // service start to the first full chain
constexpr DWORD kPollMs = 250;
// Watched on after the recovery, because a second worker may appear only after the set first
// looked complete.
constexpr DWORD kDuplicateWatchMs = 2000;
constexpr DWORD kLockHeldWaitMs = 15000;
constexpr DWORD kLockFreeWaitMs = 60000;  // after the kill, before giving up on the word
constexpr DWORD kSwitchMs = 60000;        // workers replaced with other settings

// RunKills turns a running number into one of these and uses them as index into its counters, and
// the summary prints the counters by position. A new kind goes at the end, with kFaultKinds and
// the summary extended.
enum class Fault { Supervisor, Worker, LockHolder, LiveHolder, SlowPollers, RelayInRestart, KilledBeforeRecord };
constexpr int kFaultKinds = 7;

const char* FaultName(Fault f) {
    switch (f) {
        case Fault::Supervisor: return "supervisor";
        case Fault::Worker: return "worker";
        case Fault::LockHolder: return "lock holder";
        case Fault::LiveHolder: return "live slow holder";
        case Fault::SlowPollers: return "supervisor of slow-polling workers";
        case Fault::RelayInRestart: return "relay during a restart";
        case Fault::KilledBeforeRecord: return "supervisor killed between creating and recording a worker";
    }
    return "?";
}

// Milliseconds since 1970, the clock of the simulator's record.
long long EpochMs() {
    FILETIME ft;
    ::GetSystemTimeAsFileTime(&ft);
    // FILETIME counts units of 100 ns from 1601. The constant below is the distance to 1970, and
    // 10000 such units make a millisecond: a tick count 10000000 past 1970 gives 1000.
    const unsigned long long ticks = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<long long>((ticks - 116444736000000000ULL) / 10000);
}

// A key seen running twice, with the ids, so a report can be traced in the logs.
std::string Twice(const std::string& key, const std::vector<DWORD>& pids) {
    // Gives for example "push:L03 (processes 1200 1348)". The callers collect these texts in a
    // set, so the same pair seen in several looks counts once, and another pair of ids for the
    // same key counts anew.
    std::string text = key + " (processes";
    for (DWORD pid : pids) text += Format(" %lu", static_cast<unsigned long>(pid));
    return text + ")";
}

double SecondsSince(ULONGLONG tick) { return static_cast<double>(::GetTickCount64() - tick) / 1000.0; }

// One look at the processes: the service's supervisors and the workers the
// record names, by kind and location ("relay", "orig", "push:<ID>").
struct Snapshot {
    std::vector<DWORD> supervisors;
    std::map<std::string, std::vector<DWORD>> alive;     // every running worker of a key
    // Filled only while exactly one supervisor runs. With none or two of them no worker counts as
    // attached.
    std::map<std::string, std::vector<DWORD>> attached;  // those whose parent is the one supervisor
    std::set<DWORD> allWorkers;

    // A chain in order reads "1 supervisor(s), relay 1/1, orig 1/1, ...". A worker left from a
    // dead supervisor beside its replacement shows as 2/1, and a missing one as 0/0.
    std::string Describe(const std::vector<std::string>& expected) const {
        std::string text = Format("%d supervisor(s)", static_cast<int>(supervisors.size()));
        for (const auto& key : expected) {
            const auto a = alive.find(key);
            const auto o = attached.find(key);
            text += Format(", %s %d/%d", key.c_str(), a == alive.end() ? 0 : static_cast<int>(a->second.size()),
                           o == attached.end() ? 0 : static_cast<int>(o->second.size()));
        }
        return text + " (alive/under the supervisor)";
    }
};

// Brings together two sources: the record tells which kind and location a process id stands for,
// the process list tells what still runs and under which parent. The maps are carried from look to
// look, so one object has to see the whole phase.
class Chain {
public:
    Chain(std::wstring recordPath, std::vector<std::string> expected)
        : tail_(std::move(recordPath)), expected_(std::move(expected)) {}

    void SetServicePid(DWORD pid) { servicePid_ = pid; }
    // Workers this harness killed write no end: forgotten, so that a later
    // process that reuses one of their ids is not taken for them.
    void Forget(const std::vector<DWORD>& pids) {
        // The start time stays behind in startMs_, which does no harm: it is consulted for running
        // workers only, and a new start of the same id overwrites it.
        for (DWORD pid : pids) started_.erase(pid);
    }
    DWORD ServicePid() const { return servicePid_; }
    const std::vector<std::string>& Expected() const { return expected_; }
    const std::set<DWORD>& SupervisorsSeen() const { return supervisorsSeen_; }

    // The record is read before the processes are listed. A worker that ends in between is missing
    // from the list, and one that starts in between is taken up by the next look.
    Snapshot Take() {
        for (const auto& e : tail_.Next()) {
            const DWORD pid = static_cast<DWORD>(std::strtoul(e.pid.c_str(), nullptr, 10));
            if (e.kind == "start") {
                // A reused id belongs to the latest start.
                started_[pid] = e.mode == "push" ? "push:" + e.location : e.mode;
                startMs_[pid] = e.timeMs;
                everStarted_.insert(pid);
            } else if (e.kind == "end") {
                // From its end line on a worker counts as gone, even if its process takes a moment
                // longer to disappear.
                started_.erase(pid);
            }
        }
        Snapshot s;
        // One list serves both passes, so supervisors and workers are judged at the same moment.
        const auto list = Processes();
        // A supervisor counts only as a direct child of the service process. Before
        // SetServicePid() the id is 0 and none is found.
        for (const auto& p : list)
            if (servicePid_ && p.parent == servicePid_ && _wcsicmp(p.exe.c_str(), L"Tandrel.exe") == 0) {
                s.supervisors.push_back(p.pid);
                supervisorsSeen_.insert(p.pid);
            }
        // A second pass, because whether a worker is attached can be told only after the
        // supervisors have been counted.
        for (const auto& p : list) {
            if (_wcsicmp(p.exe.c_str(), L"Korvex.exe") != 0) continue;
            const auto it = started_.find(p.pid);
            // Leaves out workers without a start line: those of another run, and one still
            // suspended, which has had no chance to write its line.
            if (it == started_.end()) continue;
            s.alive[it->second].push_back(p.pid);
            s.allWorkers.insert(p.pid);
            if (s.supervisors.size() == 1 && p.parent == s.supervisors[0]) s.attached[it->second].push_back(p.pid);
        }
        return s;
    }

    // Every running worker was started at or after the given time.
    bool AllStartedSince(const Snapshot& s, long long epochMs) const {
        // Shows that no worker from before a change of settings is left. With no workers at all
        // the answer is true, so it says something only together with Recovered().
        for (DWORD pid : s.allWorkers) {
            const auto it = startMs_.find(pid);
            if (it == startMs_.end() || it->second < epochMs) return false;
        }
        return true;
    }

    // Both counts must be exactly one for each expected key. An old relay beside the new one gives
    // two alive and one attached, and that is not recovered.
    bool Recovered(const Snapshot& s) const {
        if (s.supervisors.size() != 1) return false;
        for (const auto& key : expected_) {
            const auto a = s.alive.find(key);
            const auto o = s.attached.find(key);
            if (a == s.alive.end() || a->second.size() != 1 || o == s.attached.end() || o->second.size() != 1)
                return false;
        }
        return true;
    }

    // Supervisors of the service and workers of this run still running.
    std::vector<DWORD> LeftSupervisors() const {
        // Goes by the ids collected in Take(), so a supervisor that no look has met is not found
        // here. The file name is compared as well, in case an id now belongs to another program.
        std::vector<DWORD> left;
        for (const auto& p : Processes())
            if (_wcsicmp(p.exe.c_str(), L"Tandrel.exe") == 0 && supervisorsSeen_.count(p.pid)) left.push_back(p.pid);
        return left;
    }
    std::vector<DWORD> LeftWorkers() {
        // Brings started_ up to date first, or workers that have written their end since the last
        // look could still be taken for running ones.
        Take();
        std::vector<DWORD> left;
        // The parent is checked besides the record so that a worker without a start line, such as
        // a suspended one, is found too.
        for (const auto& p : Processes())
            if (_wcsicmp(p.exe.c_str(), L"Korvex.exe") == 0 &&
                (started_.count(p.pid) || supervisorsSeen_.count(p.parent)))
                left.push_back(p.pid);
        return left;
    }

private:
    testutil::SimRecordTail tail_;
    std::vector<std::string> expected_;
    DWORD servicePid_ = 0;
    std::map<DWORD, std::string> started_;
    // Milliseconds since 1970 from the record, the same clock as EpochMs(), so both can be
    // compared directly.
    std::map<DWORD, long long> startMs_;
    std::set<DWORD> everStarted_;
    std::set<DWORD> supervisorsSeen_;
};

// Reads the block's lock word through a view of its own; never takes it.
class LockWatch {
public:
    bool Open(const std::wstring& prgPath) {
        const std::wstring name = SharedMemoryNameOf(prgPath);
        // The service runs in a session of its own, and a plain name is visible only inside one
        // session, so the global name is tried first and the plain one after it.
        for (const std::wstring& candidate : {std::wstring(kGlobalPrefix) + name, name}) {
            auto block = std::make_unique<GlobalMemManager>();
            if (!block->OpenExisting(candidate.c_str(), FILE_MAP_READ, kReplMemSize, 1)) continue;
            void* view = block->MapView(0, FILE_MAP_READ);
            if (!view) continue;
            // The members are set only once both opening and mapping have worked. After a failed
            // Open() the watch stays closed, and Held() answers false.
            block_ = std::move(block);
            data_ = static_cast<const ReplMemData*>(view);
            name_ = candidate;
            return true;
        }
        return false;
    }
    // Read as volatile because other processes change the word and each call must fetch it anew. A
    // closed watch answers the same as a free lock.
    bool Held() const { return data_ && *static_cast<const volatile LONG*>(&data_->LockWord) != 0; }
    // A party of this system holds it: it took the word with its process id
    // (the worker program takes it with 1).
    bool HeldByParty() const {
        // Read once into a local, so that both comparisons see the same value even if the word
        // changes meanwhile.
        const LONG word = data_ ? *static_cast<const volatile LONG*>(&data_->LockWord) : 0;
        return word != 0 && word != 1;
    }
    // The name under which the block was really found, so that another object can be attached to
    // the same one.
    const std::wstring& Name() const { return name_; }

private:
    std::unique_ptr<GlobalMemManager> block_;
    const ReplMemData* data_ = nullptr;
    std::wstring name_;
};

// "push:L03" becomes push_L03 below ws, since a colon cannot stand in a folder name; relay and
// orig keep theirs. The keys are plain ASCII, so widening them character by character is enough.
std::wstring WorkerFolder(const std::wstring& ws, const std::string& key) {
    if (key.compare(0, 5, "push:") == 0) {
        std::wstring id(key.begin() + 5, key.end());
        return ws + L"\\push_" + id;
    }
    return ws + L"\\" + std::wstring(key.begin(), key.end());
}

std::string ReadSmallText(const std::wstring& path) {
    std::string bytes = testutil::ReadBytes(path);
    while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n' || bytes.back() == ' ')) bytes.pop_back();
    return bytes;
}

// True means that the request was accepted, not that the service has stopped: the caller has to
// wait for the state.
bool ControlStop() {
    fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    fw::UniqueServiceHandle service(::OpenServiceW(manager.get(), testutil::kServiceName.c_str(), SERVICE_STOP));
    SERVICE_STATUS status{};
    return service && ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
}

// error is written only on failure. It is fetched directly after the failed call, before the
// handles are closed on leaving and could change it.
bool StartTheService(DWORD& error) {
    fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    fw::UniqueServiceHandle service(::OpenServiceW(manager.get(), testutil::kServiceName.c_str(), SERVICE_START));
    if (service && ::StartServiceW(service.get(), 0, nullptr)) return true;
    error = ::GetLastError();
    return false;
}

// Whatever happens inside the phase, the service and its keys go, what this
// run started is ended and the folders are removed.
struct Cleanup {
    // Owned here: the clean-up still looks at the chain after everything
    // else of the phase is gone.
    std::unique_ptr<Chain> chain;
    // Filled right after the folders are made, so that they are removed on every way out of the
    // phase.
    std::vector<std::wstring> dirs;
    ~Cleanup() {
        // The order matters. While the service exists its keeper would replace a supervisor ended
        // here, and a living supervisor would replace its workers. The folders come last, because
        // running processes may keep files in them open.
        testutil::RemoveServiceAndKeys();
        if (chain) {
            TerminateNamed(chain->LeftSupervisors(), L"Tandrel.exe");
            TerminateNamed(chain->LeftWorkers(), L"Korvex.exe");
        }
        for (const auto& d : dirs) testutil::RemoveTree(d);
    }
};

// What is known about one fault. The branch that injects it fills in the first part, waitRecovered
// adds duplicates and the moment the lock word became free, and the rest of the loop body turns it
// into totals.
struct FaultOutcome {
    std::set<std::string> twiceDuring;  // kinds seen running twice while recovering
    bool injected = false;
    bool recovered = false;
    double recoverySeconds = 0;
    bool lockFault = false;
    bool lockHeldAfterKill = false;
    bool lockFreed = false;
    double lockHeldSeconds = 0;
    int duplicates = 0;
};

}  // namespace

PhaseResult RunKills(const KillOptions& options) {
    PhaseResult r;
    const unsigned seed = SeedOrClock(options.seed);
    Random random(seed);
    Progress(Format("kills: %d faults, %d push locations, seed %u", options.kills, options.locations, seed));

    // A service left by an earlier run would still point at that run's folders, so the phase
    // begins without one or not at all.
    testutil::RemoveServiceAndKeys();
    if (testutil::ServiceInstalled()) {
        r.Broken("kills: a service left from before could not be removed");
        return r;
    }

    Cleanup cleanup;
    const std::wstring ws = testutil::MakeTempDir(L"soakkill");
    const std::wstring recordDir = testutil::MakeTempDir(L"soakkillrec");
    cleanup.dirs = {ws, recordDir};
    const std::wstring recordPath = recordDir + L"\\record.txt";
    const std::wstring prgPath = L"C:\\SOAKKILL" + std::to_wstring(::GetCurrentProcessId());

    // Spelled exactly as Chain::Take() forms its keys, "relay", "orig" and "push:" with the id, or
    // the workers would not be matched with what is expected.
    std::vector<std::string> expected = {"relay", "orig"};
    std::string locations;
    for (int i = 1; i <= options.locations; ++i) {
        const std::string id = Format("L%02d", i);
        expected.push_back("push:" + id);
        locations += (locations.empty() ? "" : " ") + id;
    }
    // The settings go through a file in the workspace because the chain runs under the service,
    // which is started by the system and does not inherit this program's environment.
    const std::string env = "# workers of the kills phase\nKORVEX_SIM_LOCATIONS=" + locations +
                            "\nKORVEX_SIM_RECORD=" + ToUtf8(recordPath) + "\nKORVEX_SIM_REPL_RESTART_REPLICATOR=0\n";
    const std::string slowEnv = env + Format("KORVEX_SIM_FLAG_EVERY=%d\n", options.slowPollSeconds);
    if (!WriteTextFile(ws + L"\\korvex-sim.env", env)) {
        r.Broken("kills: the settings file could not be written");
        return r;
    }

    // Handed to the clean-up before anything is started, so from here on each return ends what is
    // running.
    cleanup.chain = std::make_unique<Chain>(recordPath, expected);
    Chain& chain = *cleanup.chain;

    // BinDir() ends with a backslash. Before the closing quote of the argument it would escape
    // that quote and run the rest of the command line into the path, so it is cut off.
    const std::wstring bin = testutil::BinDir().substr(0, testutil::BinDir().size() - 1);
    const std::wstring install = L"\"" + testutil::ServiceProgram() + L"\" -i PRGPATH=" + prgPath + L" \"WSPATH=" +
                                 ws + L"\" \"" + bin + L"\" -TraceRepl";
    // Captured, so its report stays out of the table on standard output.
    const DWORD installCode = testutil::RunCaptured(install, L"", 60000).code;
    if (installCode != 0 || !testutil::ServiceInstalled()) {
        r.Broken(Format("kills: the service was not installed (exit code %lu)", static_cast<unsigned long>(installCode)));
        return r;
    }
    DWORD startError = 0;
    if (!StartTheService(startError)) {
        r.Broken(Format("kills: the service did not start (error %lu)", static_cast<unsigned long>(startError)));
        return r;
    }
    const ULONGLONG startTick = ::GetTickCount64();
    if (!testutil::WaitUntil([] { return testutil::QueryService().state == SERVICE_RUNNING; }, 30000)) {
        r.Broken(Format("kills: the service is not running 30 s after its start (state %lu)",
                        static_cast<unsigned long>(testutil::QueryService().state)));
        return r;
    }
    // Asked for only when the service is running, since the id must be that of its live process.
    // Until then no supervisor can be recognised.
    chain.SetServicePid(testutil::QueryService().pid);

    int mostSupervisors = 0;
    // The looks of this function go through this wrapper, so that the highest number of
    // supervisors covers the waits as well as the single looks.
    auto take = [&] {
        Snapshot s = chain.Take();
        mostSupervisors = std::max(mostSupervisors, static_cast<int>(s.supervisors.size()));
        return s;
    };
    // Polls until the chain is complete or the time is up; the last look in last.
    auto waitRecovered = [&](DWORD timeoutMs, Snapshot& last, LockWatch* lock, ULONGLONG killTick,
                             FaultOutcome* outcome) {
        // The chain is looked at before the time is checked, so even a timeout of 0 gives one
        // look. lock and outcome may be null when only the recovery matters.
        const ULONGLONG end = ::GetTickCount64() + timeoutMs;
        for (;;) {
            last = take();
            if (outcome)
                for (const auto& entry : last.alive)
                    if (entry.second.size() > 1) outcome->twiceDuring.insert(Twice(entry.first, entry.second));
            if (chain.Recovered(last)) return true;
            if (::GetTickCount64() >= end) return false;
            // Splits the 250 ms between two looks into five steps of 50 ms. Listing processes is
            // the costlier part, and the lock word is thus timed more finely than the chain. Only
            // the first moment it is seen free is kept.
            for (DWORD slept = 0; slept < kPollMs; slept += 50) {
                if (lock && outcome && outcome->lockHeldAfterKill && !outcome->lockFreed && !lock->Held()) {
                    outcome->lockFreed = true;
                    outcome->lockHeldSeconds = SecondsSince(killTick);
                }
                ::Sleep(50);
            }
        }
    };

    Snapshot now;
    // Nothing has been injected yet, so there is no outcome to fill, and a chain that does not
    // come up makes the rest of the phase pointless.
    if (!waitRecovered(kFirstStartMs, now, nullptr, 0, nullptr)) {
        r.Broken("kills: the chain did not come up within 120 s of the service start: " + now.Describe(expected));
        return r;
    }
    Progress(Format("kills: chain running %.1f s after the service start: %s", SecondsSince(startTick),
                    now.Describe(expected).c_str()));
    r.Add(kPhase, "service start to full chain", Seconds(SecondsSince(startTick)));

    int injected[kFaultKinds] = {};
    int recovered = 0, faults = 0;
    double longestRecovery = 0;
    int lockKills = 0, lockHeld = 0, lockFreed = 0;
    double longestLockHeld = 0;
    int liveHolds = 0, liveHoldsKept = 0;
    int slowKills = 0, slowRecovered = 0;
    int relayKills = 0, relayRecovered = 0;
    double longestRelayRecovery = 0;
    int orphansLeft = 0, orphansEnded = 0;
    double longestSlowRecovery = 0;
    int duplicates = 0;

    // The workers are ended by hand and come back from the supervisor with
    // the settings of the file (read at each worker's start).
    auto replaceWorkers = [&](const std::string& settings, const char* why) {
        if (!WriteTextFile(ws + L"\\korvex-sim.env", settings)) {
            r.Broken(Format("kills: the settings file could not be written (%s)", why));
            return false;
        }
        // Taken before the workers are ended, so that every replacement starts after it and
        // everything older is recognised by its start time.
        const long long since = EpochMs();
        Snapshot s = take();
        const std::vector<DWORD> killed(s.allWorkers.begin(), s.allWorkers.end());
        TerminateNamed(killed, L"Korvex.exe");
        // They were terminated and write no end line, so without this their ids would stay on the
        // list of started workers.
        chain.Forget(killed);
        if (testutil::WaitUntil(
                [&] {
                    s = take();
                    // A full set alone is not enough: a worker that outlived the termination would
                    // complete it while still using the old settings.
                    return chain.Recovered(s) && chain.AllStartedSince(s, since);
                },
                kSwitchMs))
            return true;
        r.Broken(Format("kills: the workers did not come back within %lu s (%s): %s",
                        static_cast<unsigned long>(kSwitchMs / 1000), why, s.Describe(expected).c_str()));
        return false;
    };

    for (int n = 0; n < options.kills; ++n) {
        // Fault 1 is the supervisor, fault 7 the one killed before recording, fault 8 the
        // supervisor again. With the default of 14 each kind comes twice.
        const Fault kind = static_cast<Fault>(n % kFaultKinds);
        // The defaults give 3000 + (0 to 12000), both ends included. A maximum below the minimum
        // leaves just the minimum.
        const int waitMs = options.minGapMs + random.Below(std::max(0, options.maxGapMs - options.minGapMs) + 1);
        Progress(Format("kills: fault %d/%d (%s) in %.1f s", n + 1, options.kills, FaultName(kind), waitMs / 1000.0));
        ::Sleep(static_cast<DWORD>(waitMs));

        FaultOutcome outcome;
        // New for each fault. The kinds that do not open it leave it closed, and the waiting code
        // then sees a free word.
        LockWatch lock;
        // An open handle stays tied to this one process, so the check further down cannot be
        // fooled by another process that has been given the same id.
        fw::UniqueHandle orphanProcess;
        DWORD recoverMs = kRecoverMs;
        if (kind == Fault::SlowPollers) {
            if (!replaceWorkers(slowEnv, "looking at their flags rarely")) break;
            // Workers left without their supervisor notice a stop flag only at their next look, so
            // that interval is added: 35 + 120 = 155 s by default.
            recoverMs += static_cast<DWORD>(options.slowPollSeconds) * 1000;
        }
        // Looked at after the pause and after any change of settings, so the ids used below are
        // those of the present workers.
        now = take();
        std::string what;
        if (kind == Fault::Supervisor || kind == Fault::SlowPollers) {
            // With none or several supervisors there is no clear target. The fault is then not
            // injected and is reported below.
            if (now.supervisors.size() == 1) {
                what = Format("supervisor %lu%s", static_cast<unsigned long>(now.supervisors[0]),
                              kind == Fault::SlowPollers ? " (its workers look at their flags rarely)" : "");
                TerminateNamed(now.supervisors, L"Tandrel.exe");
                outcome.injected = true;
            }
        } else if (kind == Fault::RelayInRestart) {
            // The relay waits for the others before it clears StopRelay:
            // killed at once, it never does, and the supervisor must end the
            // restart itself.
            ReplMemManager requester;
            const std::vector<DWORD> relays = now.alive["relay"];
            if (relays.size() == 1) {
                what = Format("relay pid %lu right after a restart request", static_cast<unsigned long>(relays[0]));
                // The name comes from the watch, so the request goes into the very block the chain
                // uses. It is attached to and never created here; a new block would take the
                // request and nobody would read it.
                if (!lock.Open(prgPath) || !requester.AttachExisting(lock.Name().c_str()) ||
                    !BlockRequests(requester).RequestRestart()) {
                    r.Broken(Format("kills: fault %d: the restart could not be requested", n + 1));
                } else {
                    // Follows the request directly: any work put between the two gives the relay
                    // time to get on with the restart, and the fault would no longer be the one
                    // intended.
                    TerminateNamed(relays, L"Korvex.exe");
                    chain.Forget(relays);
                    outcome.injected = true;
                }
            }
        } else if (kind == Fault::KilledBeforeRecord) {
            // The supervisor that takes the killed one's place (before the
            // keeper's pause is over) ends itself the moment its first
            // worker exists, suspended and not recorded.
            if (now.supervisors.size() == 1) {
                // The substitute has to be started within the 20 s before the keeper acts, or it
                // would meet a supervisor that is already there.
                TerminateNamed(now.supervisors, L"Tandrel.exe");
                testutil::Child dying;
                const std::wstring command = L"\"" + testutil::BinDir() + L"TandrelDiesBeforeRecord.exe\" " +
                                             PrgPathToken(prgPath) + L" -TraceRepl -NoDialogRepl";
                DWORD orphan = 0;
                if (testutil::Start(command, ws, dying) && dying.Wait(kRecoverMs)) {
                    // The worker has written no start line, so it is found by its parent. Windows
                    // keeps the parent's id in the process list even after that parent has ended.
                    for (const auto& p : Processes())
                        if (p.parent == dying.pid && _wcsicmp(p.exe.c_str(), L"Korvex.exe") == 0) orphan = p.pid;
                }
                if (!orphan) {
                    r.Broken(Format("kills: fault %d: the supervisor in place of %lu left no suspended worker", n + 1,
                                    static_cast<unsigned long>(now.supervisors[0])));
                } else {
                    what = Format("supervisor %lu, then supervisor %lu between creating worker %lu and recording it",
                                  static_cast<unsigned long>(now.supervisors[0]), static_cast<unsigned long>(dying.pid),
                                  static_cast<unsigned long>(orphan));
                    // The right to wait is all that is needed. The handle is opened now, while the
                    // id is known to be that of the suspended worker.
                    orphanProcess.reset(::OpenProcess(SYNCHRONIZE, FALSE, orphan));
                    outcome.injected = true;
                    ++orphansLeft;
                }
            }
        } else if (kind == Fault::Worker) {
            // A flat list of processes, so the random pick falls on a worker that is running at
            // this moment and not on a key without one.
            std::vector<std::pair<std::string, DWORD>> candidates;
            for (const auto& key : expected)
                for (DWORD pid : now.alive[key]) candidates.push_back({key, pid});
            if (!candidates.empty()) {
                const auto& pick = candidates[static_cast<size_t>(random.Below(static_cast<int>(candidates.size())))];
                what = Format("worker %s pid %lu", pick.first.c_str(), static_cast<unsigned long>(pick.second));
                TerminateNamed({pick.second}, L"Korvex.exe");
                chain.Forget({pick.second});
                outcome.injected = true;
            }
        } else {
            // Shared by the killed and the living holder; the two differ only in how long the
            // worker is told to hold the lock and in what is done to it.
            const std::string key = expected[static_cast<size_t>(random.Below(static_cast<int>(expected.size())))];
            const std::wstring folder = WorkerFolder(ws, key);
            // The worker is steered by two files in its folder: hold-lock.now asks it to take the
            // lock, lock.held appears with its process id once it has. An old lock.held is deleted
            // first, or its id would be taken for the new holder.
            const std::wstring held = folder + L"\\lock.held";
            if (!lock.Open(prgPath)) {
                r.Broken(Format("kills: fault %d: the block of the chain could not be opened", n + 1));
            } else {
                ::DeleteFileW(held.c_str());
                // Killed inside it, or let go after a long hold.
                const std::string hold = kind == Fault::LockHolder
                                             ? std::string("forever")
                                             : Format("%d", options.liveHoldSeconds * 1000);
                WriteTextFile(folder + L"\\hold-lock.now", hold);
                DWORD holder = 0;
                testutil::WaitUntil(
                    [&] {
                        // Gives 0 as long as the file holds no number, which keeps the wait going.
                        holder = static_cast<DWORD>(std::strtoul(ReadSmallText(held).c_str(), nullptr, 10));
                        return holder != 0;
                    },
                    kLockHeldWaitMs);
                // The unanswered request is withdrawn, so that the worker does not take the lock
                // later, in the middle of another fault.
                if (!holder) {
                    ::DeleteFileW((folder + L"\\hold-lock.now").c_str());
                    r.Broken(Format("kills: fault %d: the %s worker did not take the lock within %lu s", n + 1,
                                    key.c_str(), static_cast<unsigned long>(kLockHeldWaitMs / 1000)));
                } else if (kind == Fault::LockHolder) {
                    what = Format("%s worker pid %lu holding the lock", key.c_str(), static_cast<unsigned long>(holder));
                    TerminateNamed({holder}, L"Korvex.exe");
                    chain.Forget({holder});
                    outcome.injected = true;
                    outcome.lockFault = true;
                    // Read straight after the kill. Only if the dead worker really left the word
                    // taken is there something to take over, and only such cases enter the
                    // take-over figures.
                    outcome.lockHeldAfterKill = lock.Held();
                } else {
                    // Nobody may take the word while its holder lives.
                    what = Format("%s worker pid %lu holding the lock for %d s", key.c_str(),
                                  static_cast<unsigned long>(holder), options.liveHoldSeconds);
                    outcome.injected = true;
                    ++liveHolds;
                    int taken = 0;
                    // The hold plus 15 s, 65 s by default, so the loop ends even if the worker
                    // does not remove its file.
                    const ULONGLONG holdEnd = ::GetTickCount64() + (options.liveHoldSeconds + 15) * 1000ULL;
                    while (::GetTickCount64() < holdEnd &&
                           ::GetFileAttributesW(held.c_str()) != INVALID_FILE_ATTRIBUTES) {
                        // While lock.held exists the word must be the worker's own 1. A free word
                        // or the process id of another party means that it was taken away.
                        if (!lock.Held() || lock.HeldByParty()) ++taken;
                        ::Sleep(100);
                    }
                    if (taken == 0) {
                        ++liveHoldsKept;
                    } else {
                        r.Broken(Format("kills: fault %d (%s): the word was taken from its live holder", n + 1,
                                        what.c_str()));
                    }
                }
            }
        }
        // The two lock kinds have already reported their own reason. For the others an empty what
        // means that no target was found.
        if (!outcome.injected) {
            if (what.empty() && kind != Fault::LockHolder && kind != Fault::LiveHolder)
                r.Broken(Format("kills: fault %d (%s): nothing to kill: %s", n + 1, FaultName(kind),
                                now.Describe(expected).c_str()));
            continue;
        }
        ++injected[static_cast<int>(kind)];
        ++faults;
        // For the living holder this comes after its hold, so the recovery time measured there
        // does not include the hold itself.
        const ULONGLONG killTick = ::GetTickCount64();
        Progress(Format("kills: fault %d: %s %s%s", n + 1, kind == Fault::LiveHolder ? "held" : "killed", what.c_str(),
                        outcome.lockFault ? (outcome.lockHeldAfterKill ? ", lock word held" : ", lock word free") : ""));

        // Also run for the living holder, where nothing was killed: the chain must still be
        // complete after a long hold.
        outcome.recovered = waitRecovered(recoverMs, now, &lock, killTick, &outcome);
        outcome.recoverySeconds = SecondsSince(killTick);
        if (outcome.recovered) {
            ++recovered;
            longestRecovery = std::max(longestRecovery, outcome.recoverySeconds);
            if (kind == Fault::SlowPollers) {
                ++slowRecovered;
                longestSlowRecovery = std::max(longestSlowRecovery, outcome.recoverySeconds);
            }
            if (kind == Fault::RelayInRestart) {
                ++relayRecovered;
                longestRelayRecovery = std::max(longestRelayRecovery, outcome.recoverySeconds);
            }
            Progress(Format("kills: fault %d: recovered in %.1f s", n + 1, outcome.recoverySeconds));
        } else {
            // what names the process ids concerned, so the report can be matched with the logs,
            // and the last look shows which worker is missing or doubled.
            r.Broken(Format("kills: fault %d (%s) not recovered within %lu s: %s", n + 1, what.c_str(),
                            static_cast<unsigned long>(recoverMs / 1000), now.Describe(expected).c_str()));
            Progress(Format("kills: fault %d: not recovered: %s", n + 1, now.Describe(expected).c_str()));
        }
        if (kind == Fault::SlowPollers) ++slowKills;
        if (kind == Fault::RelayInRestart) ++relayKills;
        // A process handle is signalled when its process has ended. After a recovery it is only
        // tested, with no waiting; otherwise the worker gets another 35 s.
        if (orphanProcess) {
            // Recovered means a full set: by then the suspended one is gone.
            if (::WaitForSingleObject(orphanProcess.get(), outcome.recovered ? 0 : kRecoverMs) == WAIT_OBJECT_0) {
                ++orphansEnded;
            } else {
                r.Broken(Format("kills: fault %d (%s): the suspended worker still runs", n + 1, what.c_str()));
            }
        }

        // A kind or location running twice shows while the chain recovers
        // (old workers beside new ones) or right after it.
        std::set<std::string> twice = outcome.twiceDuring;
        // A chain that did not recover is not watched further; it keeps the duplicates seen while
        // waiting for it.
        const ULONGLONG watchEnd = ::GetTickCount64() + kDuplicateWatchMs;
        while (outcome.recovered && ::GetTickCount64() < watchEnd) {
            ::Sleep(kPollMs);
            const Snapshot s = take();
            // Two supervisors belong here as well, because each of them would start workers of its
            // own.
            if (s.supervisors.size() > 1) twice.insert("supervisor");
            for (const auto& entry : s.alive)
                if (entry.second.size() > 1) twice.insert(Twice(entry.first, entry.second));
        }
        if (!twice.empty()) {
            std::string list;
            for (const auto& t : twice) list += (list.empty() ? "" : ", ") + t;
            // Counts different findings, not looks: a pair seen in five looks in a row is one.
            outcome.duplicates = static_cast<int>(twice.size());
            duplicates += outcome.duplicates;
            r.Broken(Format("kills: fault %d (%s): running twice: %s", n + 1, what.c_str(), list.c_str()));
        }

        if (outcome.lockFault) {
            ++lockKills;
            // The chain may be complete before the word is free. waitRecovered then returns
            // without having seen that, so the watch goes on here, and whichever of the two sees
            // it first sets the time.
            if (outcome.lockHeldAfterKill) {
                ++lockHeld;
                testutil::WaitUntil(
                    [&] {
                        if (!outcome.lockFreed && !lock.Held()) {
                            outcome.lockFreed = true;
                            outcome.lockHeldSeconds = SecondsSince(killTick);
                        }
                        // The limit runs from the kill and not from here: after a recovery of 30 s
                        // only another 30 s are allowed.
                        return outcome.lockFreed || SecondsSince(killTick) * 1000 > kLockFreeWaitMs;
                    },
                    kLockFreeWaitMs);
                if (outcome.lockFreed) {
                    ++lockFreed;
                    longestLockHeld = std::max(longestLockHeld, outcome.lockHeldSeconds);
                    Progress(Format("kills: fault %d: lock word free %.1f s after the kill", n + 1,
                                    outcome.lockHeldSeconds));
                } else {
                    r.Broken(Format("kills: fault %d (%s): the lock word is still held %lu s after the kill", n + 1,
                                    what.c_str(), static_cast<unsigned long>(kLockFreeWaitMs / 1000)));
                }
            }
        }

        // Back to the usual interval, or the next faults would be measured against workers that
        // react too slowly for their time limit.
        if (kind == Fault::SlowPollers && !replaceWorkers(env, "looking at their flags often again")) break;
        // The second wait passes no outcome: a late recovery lets the run continue but does not
        // count as recovered in time.
        if (!outcome.recovered) {
            // One more chance before the next fault; a chain that stays
            // broken makes every later figure meaningless.
            if (!waitRecovered(recoverMs, now, nullptr, 0, nullptr)) {
                // Leaving at the fifth of 14 faults (n = 4) gives 14 - 4 - 1 = 9 that were not
                // injected.
                r.Broken(Format("kills: the chain stayed broken, %d fault(s) not injected: %s", options.kills - n - 1,
                                now.Describe(expected).c_str()));
                break;
            }
        }
    }

    r.Add(kPhase, "faults injected",
          Format("%d (supervisor %d, worker %d, lock holder %d, live slow holder %d, supervisor of slow-polling "
                 "workers %d, relay during a restart %d, supervisor killed between creating and recording a "
                 "worker %d), seed %u",
                 faults, injected[0], injected[1], injected[2], injected[3], injected[4], injected[5], injected[6],
                 seed));
    // Both numbers cover only faults that were really injected, so a fault without a target does
    // not look like a failed recovery.
    r.Add(kPhase, "recovered in time", Format("%d of %d", recovered, faults));
    r.Add(kPhase, "longest recovery", Seconds(longestRecovery));
    r.Add(kPhase, "lock held after holder kills", Format("%d of %d", lockHeld, lockKills));
    // Measured against the words that were still held after the kill, since a word that was free
    // needed no take-over.
    r.Add(kPhase, "lock taken over after holder kills", Format("%d of %d", lockFreed, lockHeld));
    r.Add(kPhase, "longest lock held after a kill", Seconds(longestLockHeld));
    r.Add(kPhase, "live slow holders that kept the word", Format("%d of %d (%d s each)", liveHoldsKept, liveHolds,
                                                                  options.liveHoldSeconds));
    r.Add(kPhase, "slow-polling workers: recovered after the supervisor kill",
          Format("%d of %d (workers look every %d s)", slowRecovered, slowKills, options.slowPollSeconds));
    r.Add(kPhase, "slow-polling workers: longest recovery", Seconds(longestSlowRecovery));
    r.Add(kPhase, "relay killed during a restart: recovered in time", Format("%d of %d", relayRecovered, relayKills));
    r.Add(kPhase, "relay killed during a restart: longest recovery", Seconds(longestRelayRecovery));
    // The number is taken from the handles opened at the fault, so it also holds when the worker
    // never appears in the record.
    r.Add(kPhase, "killed between creating and recording: suspended workers ended by the next supervisor",
          Format("%d of %d", orphansEnded, orphansLeft));
    r.Add(kPhase, "duplicate workers seen", Format("%d", duplicates));
    r.Add(kPhase, "most supervisors at once", Format("%d", mostSupervisors));

    // The stop ends the supervisor through the block; its workers end on
    // their stop flags.
    const ULONGLONG stopTick = ::GetTickCount64();
    // A failed request does not end the phase. The checks below still count what runs, and the
    // clean-up removes the service in any case.
    if (!ControlStop()) r.Broken(Format("kills: the stop request failed (error %lu)", ::GetLastError()));
    if (!testutil::WaitUntil([] { return testutil::QueryService().state == SERVICE_STOPPED; }, 90000))
        r.Broken(Format("kills: the service is not stopped 90 s after the stop request (state %lu)",
                        static_cast<unsigned long>(testutil::QueryService().state)));
    Progress(Format("kills: service stopped %.1f s after the stop request", SecondsSince(stopTick)));
    // One more look, so that a supervisor started since the last one is known to LeftSupervisors()
    // before it is asked.
    take();
    testutil::WaitUntil([&] { return chain.LeftSupervisors().empty() && chain.LeftWorkers().empty(); }, 40000);
    // Listed again after the wait, whose result is not used. What is found here is what is
    // counted, reported and ended.
    const auto leftSupervisors = chain.LeftSupervisors();
    const auto leftWorkers = chain.LeftWorkers();
    const size_t left = leftSupervisors.size() + leftWorkers.size();
    r.Add(kPhase, "processes left after the final stop", Format("%d", static_cast<int>(left)));
    if (left) {
        r.Broken(Format("kills: %d supervisor(s) and %d worker(s) still run 40 s after the service stopped",
                        static_cast<int>(leftSupervisors.size()), static_cast<int>(leftWorkers.size())));
        // Supervisors first, so that none of them is left to replace the workers ended next.
        TerminateNamed(leftSupervisors, L"Tandrel.exe");
        TerminateNamed(leftWorkers, L"Korvex.exe");
    }
    return r;
}

}  // namespace soak
