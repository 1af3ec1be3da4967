// The short form of the soak run: the same phases as scripts/soak.sh, small,
// asserting only invariants (nothing crashed, nothing left running, no
// duplicate worker, handles and working set flat within a bound); the
// figures are printed, never judged.
#include <gtest/gtest.h>

#include <cstdio>

#include "Soak.h"

namespace {

// Prints the figures (for the log of the run) and fails on every broken
// invariant.
void ExpectNothingBroken(const soak::PhaseResult& r) {
    for (const auto& f : r.figures)
        std::printf("[soak] %s: %s: %s\n", f.phase.c_str(), f.name.c_str(), f.value.c_str());
    std::string broken;
    for (const auto& b : r.broken) broken += b + "\n";
    EXPECT_TRUE(r.broken.empty()) << broken;
}

}  // namespace

// A few hundred ends of 64 workers: the supervisor's handle count and working
// set stay flat (bounds: 40 handles, 16 MiB; a handle leaked per end would
// cross its bound within the first hundred ends).
TEST(Soak, WorkerEndsKeepTheSupervisorsHandlesAndMemoryFlat) {
    soak::EndsOptions options;
    options.ends = 400;
    options.maxHandleGrowth = 40;
    options.maxWorkingSetGrowthMiB = 16;
    const auto result = soak::RunEnds(options);
    ExpectNothingBroken(result);
    EXPECT_FALSE(result.figures.empty());
}

TEST(Soak, AMinuteOfBlockFuzzingCrashesNothingAndAQuitStillEndsEverything) {
    soak::FuzzOptions options;
    options.seconds = 60;
    ExpectNothingBroken(soak::RunFuzz(options));
}

TEST(Soak, OneKillOfEachKindIsRecoveredWithoutDuplicateWorkers) {
    soak::KillOptions options;
    options.kills = 7;
    options.locations = 2;
    // Random moments still, but close together, and shorter slow phases:
    // the suite waits for them.
    options.minGapMs = 1000;
    options.maxGapMs = 3000;
    options.slowPollSeconds = 30;
    options.liveHoldSeconds = 30;
    ExpectNothingBroken(soak::RunKills(options));
}
