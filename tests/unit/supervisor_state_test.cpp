// The supervisor's record: its text written and read back, records that are
// not whole, the bounds a reader keeps, and the file read by an onlooker while
// the supervisor may hold it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include <windows.h>

#include "FakeClock.h"
#include "Handles.h"
#include "SupervisorState.h"

namespace {

void ExpectSameWorker(const WorkerRecord& a, const WorkerRecord& b) {
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.location, b.location);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.pid, b.pid);
    EXPECT_EQ(a.created, b.created);
    EXPECT_EQ(a.started, b.started);
    EXPECT_EQ(a.starts, b.starts);
    EXPECT_EQ(a.hasExit, b.hasExit);
    EXPECT_EQ(a.exitCode, b.exitCode);
    EXPECT_EQ(a.exitTime, b.exitTime);
    EXPECT_EQ(a.overdue, b.overdue);
    EXPECT_EQ(a.notBefore, b.notBefore);
}

void ExpectSameState(const SupervisorState& a, const SupervisorState& b) {
    const SupervisorRecord& s = a.supervisor;
    const SupervisorRecord& t = b.supervisor;
    EXPECT_EQ(s.pid, t.pid);
    EXPECT_EQ(s.created, t.created);
    EXPECT_EQ(s.block, t.block);
    EXPECT_EQ(s.started, t.started);
    EXPECT_EQ(s.heartbeat, t.heartbeat);
    EXPECT_EQ(s.heartbeatTick, t.heartbeatTick);
    EXPECT_EQ(s.state, t.state);
    EXPECT_EQ(s.lockGiveUps, t.lockGiveUps);
    EXPECT_EQ(s.lockTakeovers, t.lockTakeovers);
    EXPECT_EQ(s.lockHeldSince, t.lockHeldSince);
    EXPECT_EQ(s.nextUpdate, t.nextUpdate);
    ASSERT_EQ(a.workers.size(), b.workers.size());
    for (size_t i = 0; i < a.workers.size(); ++i) {
        SCOPED_TRACE(i);
        ExpectSameWorker(a.workers[i], b.workers[i]);
    }
}

// Every field away from its default, texts with what the format must escape,
// numbers at the ends of their ranges.
SupervisorState FullState() {
    SupervisorState s;
    s.supervisor.pid = 0xFFFFFFF0u;
    s.supervisor.created = 0xFFFFFFFFFFFFFFFFull;
    s.supervisor.block = L"Global\\TANDREL_C__PRG%41\t\u00e4_SHAREDMEM";
    s.supervisor.started = INT64_MIN;
    s.supervisor.heartbeat = INT64_MAX;
    s.supervisor.heartbeatTick = 86400000;
    s.supervisor.state = SupervisorRunState::Restarting;
    s.supervisor.lockGiveUps = 7;
    s.supervisor.lockTakeovers = 2;
    s.supervisor.lockHeldSince = 1798000000;
    s.supervisor.nextUpdate = 1772716029;
    WorkerRecord relay;
    relay.state = WorkerState::Running;
    relay.pid = 100;
    relay.created = 133000000000000000ull;
    relay.started = 1772712429;
    relay.starts = 1;
    WorkerRecord push;
    push.kind = WorkerKind::Push;
    push.location = L"P\t1\r\n%\x01\U0001F600";
    push.state = WorkerState::Delayed;
    push.starts = 6;
    push.hasExit = true;
    push.exitCode = 3221225477u;
    push.exitTime = -5;
    push.overdue = 3;
    push.notBefore = 1772716100;
    WorkerRecord update;
    update.kind = WorkerKind::Update;
    update.state = WorkerState::Ending;
    update.pid = 108;
    update.hasExit = true;  // an end with code 0 is an end
    WorkerRecord orig;
    orig.kind = WorkerKind::Orig;
    orig.state = WorkerState::Stopped;
    s.workers = {relay, push, update, orig};
    return s;
}

// A scratch file, removed with the test.
struct ScratchFile {
    ScratchFile() {
        static int counter = 0;
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        path = std::wstring(temp) + L"tandrel_state_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
               std::to_wstring(++counter) + L".state";
    }
    ~ScratchFile() { ::DeleteFileW(path.c_str()); }
    void Write(const std::string& bytes) const {
        FILE* f = _wfopen(path.c_str(), L"wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    std::wstring path;
};

}  // namespace

TEST(SupervisorStateText, EveryFieldComesBackAsWritten) {
    const SupervisorState written = FullState();
    const std::string text = SerializeState(written);
    // One line per record, so no field may carry a line end or a tab raw.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, 1 + 1 + written.workers.size() + 1);

    SupervisorState read;
    ASSERT_TRUE(ParseState(text, read)) << text;
    ExpectSameState(written, read);
    // CR LF line ends, as an editor may leave them, read the same.
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    ASSERT_TRUE(ParseState(crlf, read));
    ExpectSameState(written, read);
}

TEST(SupervisorStateText, OnlyAWholeRecordIsRead) {
    const std::string text = SerializeState(FullState());
    // Every cut of a record being written is refused.
    for (size_t n = 0; n < text.size(); ++n) {
        SupervisorState read;
        EXPECT_FALSE(ParseState(text.substr(0, n), read)) << "cut at " << n;
    }
    const struct {
        const char* what;
        std::string text;
        bool whole;
    } cases[] = {
        {"another format", "tandrel-state 2\nsupervisor\tpid=1\nend\n", false},
        {"no supervisor line", "tandrel-state 1\nworker\tkind=relay\nend\n", false},
        {"a record type of a later version is skipped", "tandrel-state 1\nsupervisor\tpid=1\nlater\tx=1\nend\n", true},
        {"a worker of an unknown kind is skipped", "tandrel-state 1\nsupervisor\tpid=1\nworker\tkind=other\nend\n", true},
        {"what follows the end is not read", "tandrel-state 1\nsupervisor\tpid=1\nend\nworker\tkind=relay\n", true},
        {"larger than any whole record", SerializeState(FullState()) + std::string(kMaxStateBytes, '#'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SupervisorState read;
        EXPECT_EQ(ParseState(c.text, read), c.whole);
        if (c.whole) {
            EXPECT_TRUE(read.workers.empty());
        }
    }
}

TEST(SupervisorStateText, AReaderKeepsItsBounds) {
    std::string text = "tandrel-state 1\nsupervisor\tpid=1\tstarted=12x\ttick=-5\tblock=" + std::string(2000, 'B') + "\n";
    for (size_t i = 0; i < kMaxStateWorkers + 10; ++i)
        text += "worker\tkind=push\tlocation=" + std::string(40, 'L') + "\tpid=" + std::to_string(i) + "\n";
    text += "end\n";
    SupervisorState read;
    ASSERT_TRUE(ParseState(text, read));
    ASSERT_EQ(read.workers.size(), kMaxStateWorkers);
    EXPECT_EQ(read.workers.back().pid, kMaxStateWorkers - 1);  // the first ones are kept
    EXPECT_EQ(read.workers[0].location, std::wstring(15, L'L'));
    EXPECT_EQ(read.supervisor.block, std::wstring(1024, L'B'));
    // A number that is not one reads as 0.
    EXPECT_EQ(read.supervisor.started, 0);
    EXPECT_EQ(read.supervisor.heartbeatTick, 0u);
}

TEST(SupervisorStateFile, AnOnlookerReadsWhatTheSupervisorWrote) {
    const ScratchFile file;
    const SupervisorState written = FullState();
    const std::string text = SerializeState(written);
    ASSERT_NO_FATAL_FAILURE(file.Write(text));
    fakes::FakeSleeper sleeper;
    SupervisorState read;
    DWORD error = 0xdeadbeef;
    ASSERT_TRUE(ReadStateRecord(file.path, read, error, sleeper));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
    ExpectSameState(written, read);
    EXPECT_TRUE(sleeper.sleeps.empty());

    const struct {
        const char* what;
        std::string bytes;  // empty: no file
        DWORD error;
    } cases[] = {
        {"no record", "", ERROR_FILE_NOT_FOUND},
        {"a record cut short", text.substr(0, text.size() - 4), ERROR_INVALID_DATA},
        {"larger than any whole record", text + std::string(kMaxStateBytes, '#'), ERROR_INVALID_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::DeleteFileW(file.path.c_str());
        if (!c.bytes.empty()) {
            ASSERT_NO_FATAL_FAILURE(file.Write(c.bytes));
        }
        error = 0xdeadbeef;
        EXPECT_FALSE(ReadStateRecord(file.path, read, error, sleeper));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(sleeper.sleeps.empty()) << "only a file held by another party is tried again";
    }
}

// The supervisor moves each new record into place; a reader that meets the
// file held tries again a few times, then says why it gave up.
TEST(SupervisorStateFile, AHeldFileIsTriedAgainBriefly) {
    const ScratchFile file;
    const SupervisorState written = FullState();
    ASSERT_NO_FATAL_FAILURE(file.Write(SerializeState(written)));
    for (const size_t releaseAt : {size_t{2}, size_t{0}}) {
        SCOPED_TRACE(releaseAt);
        fw::UniqueFile held(::CreateFileW(file.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(held.valid());
        fakes::FakeSleeper sleeper;
        sleeper.onSleep = [&](size_t n) {
            if (n == releaseAt) held.reset();
        };
        SupervisorState read;
        DWORD error = 0xdeadbeef;
        if (releaseAt) {
            ASSERT_TRUE(ReadStateRecord(file.path, read, error, sleeper));
            ExpectSameState(written, read);
            EXPECT_EQ(sleeper.sleeps.size(), releaseAt);
        } else {
            EXPECT_FALSE(ReadStateRecord(file.path, read, error, sleeper));
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
            EXPECT_EQ(sleeper.sleeps.size(), 5u);
        }
        for (unsigned long ms : sleeper.sleeps) EXPECT_EQ(ms, 20u);
    }
}

// What decides whether the record must be written again: every field but the
// times that move with the clocks alone.
TEST(SupervisorStateText, OnlyTheClockTimesLeaveARecordTheSame) {
    struct Case {
        const char* tag;
        std::function<void(SupervisorState&)> change;
        bool same;
    };
    const Case cases[] = {
        {"heartbeat", [](SupervisorState& s) { s.supervisor.heartbeat += 5; }, true},
        {"heartbeat tick", [](SupervisorState& s) { s.supervisor.heartbeatTick += 5000; }, true},
        {"supervisor start on the calendar", [](SupervisorState& s) { s.supervisor.started -= 1; }, true},
        {"worker start on the calendar", [](SupervisorState& s) { s.workers[0].started -= 1; }, true},
        {"worker delay on the calendar", [](SupervisorState& s) { s.workers[0].notBefore += 1; }, true},
        {"held word's start on the calendar", [](SupervisorState& s) { s.supervisor.lockHeldSince -= 1; }, true},
        {"held word obtained", [](SupervisorState& s) { s.supervisor.lockHeldSince = 0; }, false},
        {"supervisor pid", [](SupervisorState& s) { s.supervisor.pid += 1; }, false},
        {"supervisor created", [](SupervisorState& s) { s.supervisor.created -= 1; }, false},
        {"block", [](SupervisorState& s) { s.supervisor.block += L"X"; }, false},
        {"run state", [](SupervisorState& s) { s.supervisor.state = SupervisorRunState::Quitting; }, false},
        {"lock give-ups", [](SupervisorState& s) { s.supervisor.lockGiveUps += 1; }, false},
        {"lock takeovers", [](SupervisorState& s) { s.supervisor.lockTakeovers += 1; }, false},
        {"next update", [](SupervisorState& s) { s.supervisor.nextUpdate += 1; }, false},
        {"a worker more", [](SupervisorState& s) { s.workers.push_back(WorkerRecord{}); }, false},
        {"worker kind", [](SupervisorState& s) { s.workers[0].kind = WorkerKind::Orig; }, false},
        {"worker location", [](SupervisorState& s) { s.workers[0].location = L"B2"; }, false},
        {"worker state", [](SupervisorState& s) { s.workers[0].state = WorkerState::Stopped; }, false},
        {"worker pid", [](SupervisorState& s) { s.workers[0].pid += 4; }, false},
        {"worker created", [](SupervisorState& s) { s.workers[0].created += 1; }, false},
        {"worker starts", [](SupervisorState& s) { s.workers[0].starts += 1; }, false},
        {"worker end seen", [](SupervisorState& s) { s.workers[0].hasExit = !s.workers[0].hasExit; }, false},
        {"worker exit code", [](SupervisorState& s) { s.workers[0].exitCode += 1; }, false},
        {"worker exit time", [](SupervisorState& s) { s.workers[0].exitTime += 1; }, false},
        {"worker overdue", [](SupervisorState& s) { s.workers[0].overdue += 1; }, false},
    };
    const SupervisorState base = FullState();
    ASSERT_FALSE(base.workers.empty());
    for (const Case& c : cases) {
        SupervisorState changed = base;
        c.change(changed);
        EXPECT_EQ(SameBesidesClockTimes(base, changed), c.same) << c.tag;
        EXPECT_EQ(SameBesidesClockTimes(changed, base), c.same) << c.tag;
    }
}
