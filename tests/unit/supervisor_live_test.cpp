// The live view's section: what a reader takes of it while its writer writes
// (never a torn copy), what it refuses (a writer inside, another format, a
// length beyond the section, a section it did not create), and a whole
// record and its later heartbeats read back through its name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include "SupervisorLive.h"

namespace {

std::wstring UniqueName(const wchar_t* tag) {
    static int counter = 0;
    return std::wstring(L"TANDREL_LIVE_TEST_") + tag + L"_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
           std::to_wstring(++counter);
}

// A text of one letter throughout: a copy of two writes mixes letters.
bool Uniform(const std::string& text) {
    return !text.empty() && text.find_first_not_of(text[0]) == std::string::npos;
}

struct Race {
    LiveSectionWriter* writer = nullptr;
    size_t size = 0;
    volatile LONG stop = 0;
    volatile LONG writes = 0;
};

DWORD WINAPI WriteAlternately(LPVOID parameter) {
    Race& race = *static_cast<Race*>(parameter);
    const std::string a(race.size, 'a'), b(race.size, 'b');
    for (LONG n = 0; !race.stop; ++n) {
        race.writer->Write(n % 2 ? b : a, n, static_cast<uint64_t>(n));
        ::InterlockedIncrement(&race.writes);
        // Bursts of writes with pauses between, as the supervisor's: the
        // reader meets both.
        if (n % 16 == 15) ::Sleep(1);
    }
    return 0;
}

}  // namespace

TEST(LiveSection, AReaderNeverTakesATornCopyWhileTheWriterWrites) {
    LiveSectionWriter writer;
    DWORD error = 0;
    const std::wstring name = UniqueName(L"RACE");
    ASSERT_TRUE(writer.Create(name, error)) << error;
    GlobalMemManager mapping;
    ASSERT_TRUE(mapping.OpenExisting(name.c_str(), FILE_MAP_READ, static_cast<DWORD>(kLiveSectionBytes), 1, &error));
    const auto* view = static_cast<const LiveSectionHeader*>(mapping.MapView(0, FILE_MAP_READ));
    ASSERT_NE(view, nullptr);

    Race race;
    race.writer = &writer;
    race.size = kLiveTextBytes;
    ASSERT_TRUE(writer.Write(std::string(race.size, 'a'), 0, 0));
    HANDLE thread = ::CreateThread(nullptr, 0, WriteAlternately, &race, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    int taken = 0, refused = 0, takenTorn = 0, rawTorn = 0;
    const ULONGLONG giveUp = ::GetTickCount64() + 20000;
    LiveView copy;
    while (::GetTickCount64() < giveUp && (taken < 200 || refused < 200 || rawTorn < 1)) {
        const LiveCopy result = CopyLiveView(*view, copy);
        if (result == LiveCopy::Taken) {
            ++taken;
            // The text and the heartbeat of one write: 'b' for the odd ones.
            if (!Uniform(copy.text) || copy.text.size() != race.size ||
                copy.heartbeat != static_cast<int64_t>(copy.heartbeatTick) ||
                (copy.text[0] == 'b') != (copy.heartbeat % 2 == 1))
                ++takenTorn;
        } else if (result == LiveCopy::WriterInside) {
            ++refused;
        }
        // The control: the same copy without the sequence does tear, so the
        // reader's checks are what keeps the copies whole.
        const std::string raw(reinterpret_cast<const char*>(view + 1), race.size);
        if (!Uniform(raw)) ++rawTorn;
    }
    race.stop = 1;
    ::WaitForSingleObject(thread, 10000);
    ::CloseHandle(thread);
    EXPECT_EQ(takenTorn, 0) << taken << " copies taken";
    std::printf("[figure] %d copies taken, %d refused, %d raw copies torn, %ld writes\n", taken, refused, rawTorn,
                static_cast<long>(race.writes));
    EXPECT_GT(taken, 0);
    EXPECT_GT(refused, 0) << "no copy met the writer";
    EXPECT_GT(rawTorn, 0) << "the race was never met: the test shows nothing";
    EXPECT_GT(race.writes, 0);
}

TEST(LiveSection, ACopyIsRefusedWhileTheWriterIsInsideOrTheHeaderIsNotOurs) {
    struct Case {
        const char* tag;
        LONG sequence;
        uint32_t format;
        uint32_t length;
        LiveCopy result;
    };
    const Case cases[] = {
        {"even sequence, whole header", 4, kLiveFormat, 5, LiveCopy::Taken},
        {"odd sequence: the writer is inside", 5, kLiveFormat, 5, LiveCopy::WriterInside},
        {"never written", 0, 0, 0, LiveCopy::NotOurs},
        {"another format", 4, kLiveFormat + 1, 5, LiveCopy::NotOurs},
        {"a length beyond the section", 4, kLiveFormat, static_cast<uint32_t>(kLiveTextBytes + 1), LiveCopy::NotOurs},
        {"the whole section", 4, kLiveFormat, static_cast<uint32_t>(kLiveTextBytes), LiveCopy::Taken},
    };
    std::vector<char> memory(kLiveSectionBytes, 'x');
    auto* header = reinterpret_cast<LiveSectionHeader*>(memory.data());
    for (const Case& c : cases) {
        header->sequence = c.sequence;
        header->format = c.format;
        header->length = c.length;
        header->heartbeat = 1780000000;
        header->heartbeatTick = 987654321;
        LiveView view;
        EXPECT_EQ(CopyLiveView(*header, view), c.result) << c.tag;
        if (c.result == LiveCopy::Taken) {
            EXPECT_EQ(view.text, std::string(c.length, 'x')) << c.tag;
            EXPECT_EQ(view.heartbeat, 1780000000) << c.tag;
            EXPECT_EQ(view.heartbeatTick, 987654321u) << c.tag;
        }
    }
}

TEST(LiveSection, AWholeRecordIsReadBackByNameAndWhatIsNotOursIsRefused) {
    SupervisorState state;
    state.supervisor.pid = 4242;
    state.supervisor.block = L"BLOCK_SHAREDMEM";
    state.supervisor.heartbeat = 1780000000;
    state.supervisor.heartbeatTick = 123456789;
    WorkerRecord w;
    w.kind = WorkerKind::Push;
    w.location = L"A1";
    w.pid = 77;
    state.workers.push_back(w);

    const std::wstring name = UniqueName(L"READ");
    SupervisorState read;
    DWORD error = 0;
    EXPECT_FALSE(ReadLiveState(name, read, error)) << "no section yet: an older supervisor";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    LiveSectionWriter writer;
    ASSERT_TRUE(writer.Create(name, error)) << error;
    EXPECT_FALSE(ReadLiveState(name, read, error)) << "created, never written";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_FALSE(writer.WriteHeartbeat(1, 1)) << "a heartbeat without a record";
    ASSERT_TRUE(writer.Write(SerializeState(state), state.supervisor.heartbeat, state.supervisor.heartbeatTick));
    ASSERT_TRUE(ReadLiveState(name, read, error)) << error;
    EXPECT_EQ(read.supervisor.pid, 4242u);
    EXPECT_EQ(read.supervisor.heartbeatTick, 123456789u);
    // A later pass renews the heartbeat beside the same text.
    ASSERT_TRUE(writer.WriteHeartbeat(1780000005, 123461789));
    ASSERT_TRUE(ReadLiveState(name, read, error)) << error;
    EXPECT_EQ(read.supervisor.heartbeat, 1780000005);
    EXPECT_EQ(read.supervisor.heartbeatTick, 123461789u);
    EXPECT_EQ(read.supervisor.pid, 4242u);
    ASSERT_EQ(read.workers.size(), 1u);
    EXPECT_EQ(read.workers[0].location, L"A1");
    // A record beyond the section leaves none in it (its heartbeat would
    // stand still): readers take the file, which carries it then.
    EXPECT_FALSE(writer.Write(std::string(kLiveTextBytes + 1, 'x'), 0, 0));
    EXPECT_FALSE(ReadLiveState(name, read, error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_FALSE(writer.WriteHeartbeat(1780000010, 123471789));
    ASSERT_TRUE(writer.Write(SerializeState(state), 1780000010, 123471789));
    EXPECT_TRUE(ReadLiveState(name, read, error)) << error;

    // A second writer of that name would share a section someone else made.
    LiveSectionWriter second;
    EXPECT_FALSE(second.Create(name, error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(second.Ready());

    // A section of that name smaller than the layout is not read past its end.
    const std::wstring small = UniqueName(L"SMALL");
    GlobalMemManager other;
    ASSERT_TRUE(other.CreateNew(small.c_str(), 64, 1, &error));
    EXPECT_FALSE(ReadLiveState(small, read, error));
    EXPECT_NE(error, static_cast<DWORD>(ERROR_SUCCESS));
}
