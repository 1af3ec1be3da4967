// The evidence a held lock word is judged on: who holds it (the id a party
// of this system took it with, or 1 from the worker program), whether that
// process still runs, and whether the process of that id now is the holder,
// by its creation time against the exact moment the word was first seen
// held and against the stamp the holder noted.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "FakeClock.h"
#include "FakeControllerOs.h"
#include "LockArbiter.h"
#include "LogCapture.h"
#include "RawBlockView.h"

namespace {

// FILETIME units.
constexpr int64_t kSecond = 10000000;
constexpr int64_t kSleep = kSecond / 10;  // one pause between attempts

struct EvidenceCase {
    const char* tag;
    enum Holder { Worker, Party, Ended, Self } holder;
    int64_t created;    // the process of the noted id now, against the first sighting
    bool stampMatches;  // the noted stamp is that process's (false: another one's)
    bool stamped;       // the holder noted its stamp (false: killed right after taking the word)
    bool denied;        // that process may not be looked at
    bool workersMayRun;
    int changesAt;       // the word passes to a second holder after this many pauses; 0 never
    int64_t newCreated;  // that holder's creation, against the first sighting
    bool takenOver;
    const wchar_t* line;
};

void PrintTo(const EvidenceCase& c, std::ostream* os) { *os << c.tag; }

class HeldWordEvidence : public ::testing::TestWithParam<EvidenceCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(block.Attach(name.c_str()));
        ASSERT_NE(raw.data, nullptr);
        block.NoteHolderIdentity();
        block.SetLockArbiter(&arbiter);
        arbiter.SetBlockName(name);
        // The system's clock runs with the pauses, to the 100 ns, from a
        // moment 0.9 s past a whole second of the calendar.
        os.systemTime = [this] { return FirstSighting() + static_cast<uint64_t>(sleeper.sleeps.size()) * kSleep; };
    }
    uint64_t FirstSighting() const { return FiletimeOfCalendar(start) + 9 * kSleep; }
    // A process that has the id now, created at offset from the first sighting.
    DWORD AddProcess(int64_t offset) {
        const size_t n = os.AddForeignProcess(L"Tandrelctl.exe status", FirstSighting() + offset,
                                              L"C:\\PRG\\BIN\\Tandrelctl.exe");
        return os.processes[n].pid;
    }

    const int64_t start = fakes::UtcSeconds(2026, 12, 16, 10);
    fakes::LogCapture logs{L"lock"};
    fakes::FakeClock clock{start};
    fakes::FakeSleeper sleeper{&clock};
    fakes::FakeControllerOs os;
    ControllerLog log{clock};
    std::wstring name = fakes::FreshBlockName(L"LOCK");
    ReplMemManager block{sleeper};
    fakes::RawView raw{name};
    StateRecorder recorder{clock, os, log, block};
    bool workersMayRun = true;
    LockArbiter arbiter{clock, os, block, log, recorder, [this] { return workersMayRun; }};
};

TEST_P(HeldWordEvidence, DecidesWhetherTheHolderHasEnded) {
    const EvidenceCase& c = GetParam();
    workersMayRun = c.workersMayRun;
    LONG word = 1;
    uint32_t stamp = 0;
    if (c.holder == EvidenceCase::Self) {
        word = static_cast<LONG>(::GetCurrentProcessId());
        stamp = 0x1234;
    } else if (c.holder == EvidenceCase::Ended) {
        word = 4444;  // no process has it
        stamp = c.stamped ? 0x1234 : 0;
    } else if (c.holder == EvidenceCase::Party) {
        word = static_cast<LONG>(AddProcess(c.created));
        if (c.denied) os.deniedProcesses.insert(static_cast<DWORD>(word));
        const uint32_t own = static_cast<uint32_t>(FirstSighting() + c.created);
        stamp = !c.stamped ? 0 : c.stampMatches ? own : own + 1;
    }
    raw.data->LockWord = word;
    raw.data->Reserved = static_cast<int32_t>(stamp);
    if (c.changesAt) {
        const DWORD next = AddProcess(c.newCreated);
        sleeper.onSleep = [&, next](size_t n) {
            if (static_cast<int>(n) != c.changesAt) return;
            // Seen before it noted its stamp: only its own sighting tells.
            raw.data->LockWord = static_cast<LONG>(next);
            raw.data->Reserved = 0;
            word = static_cast<LONG>(next);
        };
    }

    EXPECT_EQ(block.Lock(), c.takenOver);
    EXPECT_EQ(sleeper.sleeps.size(), 101u);
    EXPECT_EQ(arbiter.Takeovers(), c.takenOver ? 1 : 0);
    if (c.takenOver) {
        EXPECT_EQ(raw.data->LockWord, static_cast<LONG>(::GetCurrentProcessId())) << "passed to the supervisor";
        block.Unlock();
        EXPECT_EQ(raw.data->LockWord, 0);
    } else {
        EXPECT_EQ(raw.data->LockWord, word) << "a live holder keeps its word";
    }
    const std::wstring errors = logs.TakeErrors();
    EXPECT_NE(errors.find(c.line), std::wstring::npos) << std::string(errors.begin(), errors.end());
}

// Creation times against the first sighting (at 0): the holder must have
// been created before it took the word, and so before it was first seen
// holding it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeldWordEvidence,
    ::testing::Values(
        // Created half a second before the wait began and seen before it
        // noted its stamp: a whole-second bound ten seconds back from the
        // give-up would lie before its creation.
        EvidenceCase{"LiveHolderCreatedJustBefore", EvidenceCase::Party, -5 * kSleep, false, false, false, true, 0, 0,
                     false, L"held for 10 s by process 100 (Tandrelctl.exe) of this system, which still runs"},
        // The word changed hands during the wait, to a party created after
        // the wait began: its own sighting counts.
        EvidenceCase{"LiveHolderTookItDuringTheWait", EvidenceCase::Party, -3600 * kSecond, true, true, false, true,
                     30, 29 * kSleep, false, L"by process 101 (Tandrelctl.exe) of this system, which still runs"},
        EvidenceCase{"HolderEnded", EvidenceCase::Ended, 0, false, true, false, true, 0, 0, true,
                     L"held for 10 s: its holder, process 4444 of this system, has ended; the lock was taken over."},
        // Killed between taking the word and noting its stamp: the id is in
        // the word all the same.
        EvidenceCase{"KilledBeforeItsStamp", EvidenceCase::Ended, 0, false, false, false, true, 0, 0, true,
                     L"its holder, process 4444 of this system, has ended; the lock was taken over."},
        EvidenceCase{"IdNowAYoungerProcess", EvidenceCase::Party, 2 * kSecond, false, true, false, true, 0, 0, true,
                     L"its holder, process 100 of this system, has ended (the process of its id now was created at "
                     L"another time)"},
        EvidenceCase{"IdNowAYoungerProcessNoStamp", EvidenceCase::Party, 2 * kSecond, false, false, false, true, 0, 0,
                     true,
                     L"its holder, process 100 of this system, has ended (the process of its id now was created "
                     L"after the lock was found held)"},
        // Its creation was stamped an hour later than the calendar now says
        // (the clock was set back since): its note still names it.
        EvidenceCase{"LiveHolderAfterTheClockWentBack", EvidenceCase::Party, 3600 * kSecond, true, true, false, true, 0,
                     0, false, L"by process 100 (Tandrelctl.exe) of this system, which still runs"},
        EvidenceCase{"IdNowAnOlderProcess", EvidenceCase::Party, -3600 * kSecond, false, true, false, true, 0, 0, true,
                     L"its holder, process 100 of this system, has ended (the process of its id now was created at "
                     L"another time)"},
        EvidenceCase{"IdNowThisSupervisors", EvidenceCase::Self, 0, false, true, false, true, 0, 0, true,
                     L"of this system, has ended (this supervisor has its id now); the lock was taken over."},
        EvidenceCase{"HolderNotToBeLookedAt", EvidenceCase::Party, 2 * kSecond, false, true, true, true, 0, 0, false,
                     L"by process 100 of this system, which still runs"},
        EvidenceCase{"WorkerMayHoldIt", EvidenceCase::Worker, 0, false, false, false, true, 0, 0, false,
                     L"by a worker or another process that is not a party of this system, which may be slow"},
        EvidenceCase{"NoWorkerRuns", EvidenceCase::Worker, 0, false, false, false, false, 0, 0, true,
                     L"no worker and no party of this system that could hold it runs any more; the lock was taken "
                     L"over."}),
    [](const ::testing::TestParamInfo<EvidenceCase>& info) { return std::string(info.param.tag); });

// A party takes the word with its id in the one interlocked step and notes
// its stamp; both are gone when it lets go, and the worker program's 1 is
// not taken for a party's id.
TEST(LockWord, CarriesTheHoldersIdAndStampWhileHeld) {
    const std::wstring name = fakes::FreshBlockName(L"WORD");
    fakes::RawView raw(name);
    fakes::FakeSleeper sleeper;
    ReplMemManager party(sleeper), worker(sleeper);
    ASSERT_TRUE(party.Attach(name.c_str()));
    ASSERT_TRUE(worker.Attach(name.c_str()));
    party.NoteHolderIdentity(4242, 0xABCD);
    ASSERT_TRUE(party.Lock());
    EXPECT_EQ(raw.data->LockWord, 4242);
    EXPECT_EQ(raw.data->Reserved, 0xABCD);
    EXPECT_EQ(worker.NotedHolder(), 4242u);
    party.Unlock();
    EXPECT_EQ(raw.data->LockWord, 0);
    EXPECT_EQ(raw.data->Reserved, 0);
    // A whole write keeps the word the party's while it copies.
    party.Data().Initialized = 1;
    ASSERT_TRUE(party.Write());
    EXPECT_EQ(raw.data->LockWord, 0);
    EXPECT_EQ(raw.data->Initialized, 1);
    ASSERT_TRUE(worker.Lock());
    EXPECT_EQ(raw.data->LockWord, 1);
    EXPECT_EQ(party.NotedHolder(), 0u);
    worker.SetLockAttempts(1);
    party.SetLockAttempts(1);
    EXPECT_FALSE(party.Lock());
    worker.Unlock();
    EXPECT_NE(ReplMemManager::OwnCreationStamp(), 0u);
}

}  // namespace
