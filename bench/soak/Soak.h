// The soak and fault-injection run: each phase drives the real programs of
// this build under the worker simulator and returns its figures and the
// invariants it saw broken. soak_runner prints them as one table; the short
// form in the test suite asserts only that nothing was broken.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

#include "ProcessUtil.h"

namespace soak {

struct Figure {
    std::string phase;
    std::string name;
    std::string value;
};

// What a phase found. `broken` holds one sentence per invariant that did not
// hold (a crash, a duplicate worker, a process left running, ...); figures
// are measurements, never judged here.
struct PhaseResult {
    std::vector<Figure> figures;
    std::vector<std::string> broken;

    void Add(const std::string& phase, const std::string& name, const std::string& value) {
        figures.push_back({phase, name, value});
    }
    void Broken(const std::string& what) { broken.push_back(what); }
};

struct EndsOptions {
    int ends = 5000;        // worker ends to handle
    int pushWorkers = 62;   // push locations beside relay and orig
    // Bounds for the short form: growth from the first to the last sample
    // counted as broken when larger (0: no bound, figures only).
    int maxHandleGrowth = 0;
    double maxWorkingSetGrowthMiB = 0;
};

struct FuzzOptions {
    int seconds = 180;
    unsigned seed = 0;  // 0: from the clock
    int intervalMs = 50;
};

struct KillOptions {
    int kills = 14;      // spread over the seven kinds of fault, in turn
    int locations = 8;   // push locations of the chain under the service
    unsigned seed = 0;   // 0: from the clock
    // The random pause before each fault.
    int minGapMs = 3000;
    int maxGapMs = 15000;
    // Workers that look at their stop flags only this often (the slow-polling
    // fault), and how long a live worker holds the lock (the slow holder).
    int slowPollSeconds = 120;
    int liveHoldSeconds = 50;
};

struct InstallOptions {};

PhaseResult RunEnds(const EndsOptions& options);
PhaseResult RunFuzz(const FuzzOptions& options);
PhaseResult RunKills(const KillOptions& options);
PhaseResult RunInstallInputs(const InstallOptions& options);

// ---- shared by the phases ----

// One progress line on standard error, with the seconds since the run began.
void Progress(const std::string& line);

// printf-style formatting into a std::string; the format is always ours.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

using testutil::ProcessEntry;
using testutil::Processes;

// Running processes whose file name is exe (letter case ignored); with a
// parent other than 0, only its children.
std::vector<DWORD> ProcessesNamed(const wchar_t* exe, DWORD parent = 0);

// Workers the simulator's record file shows started and not ended that
// still run.
std::vector<DWORD> RecordedWorkersRunning(const std::wstring& record);

// Terminates the processes named exe whose ids are given, after checking
// that each id still names such a process.
void TerminateNamed(const std::vector<DWORD>& pids, const wchar_t* exe);

// Handle count, private bytes and working set of a running process.
struct ProbeSample {
    bool ok = false;
    long handles = -1;
    uint64_t privateBytes = 0;
    uint64_t workingSet = 0;
};
ProbeSample Probe(DWORD pid);

// Total size of the files matching pattern (with wildcards) in dir.
uint64_t FilesSize(const std::wstring& dir, const wchar_t* pattern);

// The text of the files matching pattern in dir (UTF-16 log files), joined.
std::wstring FilesText(const std::wstring& dir, const wchar_t* pattern);

// The lines of a log text by kind (digits folded to '#', cut to 90
// characters), the most frequent first: "n x text; ...", or "none".
std::string LineKinds(const std::wstring& text, size_t most = 3);

// Writes text as UTF-8 to path, replacing it.
bool WriteTextFile(const std::wstring& path, const std::string& utf8);

std::string KiB(uint64_t bytes);
std::string MiB(uint64_t bytes);
std::string Seconds(double s);  // "2.0 s"

// The p-th percentile (0..100) of values, nearest rank; 0 when empty.
double Percentile(std::vector<double> values, double p);

// A small deterministic generator, so a run can be repeated from its seed.
class Random {
public:
    explicit Random(unsigned seed) : state_(seed ? seed : 0x9E3779B9u) {}
    uint32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    int Below(int n) { return n <= 0 ? 0 : static_cast<int>(Next() % static_cast<uint32_t>(n)); }

private:
    uint32_t state_;
};

unsigned SeedOrClock(unsigned seed);

}  // namespace soak
