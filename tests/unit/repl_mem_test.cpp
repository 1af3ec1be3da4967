#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include <windows.h>

#include "BlockRequests.h"
#include "RawBlockView.h"
#include "ReplMemManager.h"

namespace {

using fakes::RawView;
const auto FreshName = fakes::FreshBlockName;

class CountingSleeper : public ISleeper {
public:
    void Sleep(unsigned long ms) override {
        ++sleeps;
        total += ms;
        if (onSleep) onSleep(sleeps);
    }
    int sleeps = 0;
    unsigned long total = 0;
    std::function<void(int)> onSleep;
};

}  // namespace

TEST(GlobalMemManager, CreatesZeroFilledAndOpensExisting) {
    const std::wstring name = FreshName(L"G");
    GlobalMemManager first;
    ASSERT_TRUE(first.OpenOrCreate(name.c_str(), kFullMapAccess, 4096, 2));
    auto* bytes = static_cast<unsigned char*>(first.MapView(0, kFullMapAccess));
    ASSERT_NE(bytes, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(bytes[i], 0) << i;
    bytes[10] = 0x5A;

    GlobalMemManager second;  // a different size changes nothing in the existing object
    ASSERT_TRUE(second.OpenOrCreate(name.c_str(), kFullMapAccess, 16, 1));
    auto* other = static_cast<unsigned char*>(second.MapView(0, kFullMapAccess));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other[10], 0x5A);
    EXPECT_EQ(second.ElementSize(), 16u);
}

TEST(GlobalMemManager, MapViewWithoutHandleAndBadOffset) {
    GlobalMemManager empty;
    EXPECT_EQ(empty.MapView(0, kFullMapAccess), nullptr);
    EXPECT_EQ(empty.ViewCount(), 0u);

    GlobalMemManager mem;
    ASSERT_TRUE(mem.OpenOrCreate(FreshName(L"O").c_str(), kFullMapAccess, 100, 3));
    EXPECT_EQ(mem.MapView(1, kFullMapAccess), nullptr);  // offset 100 is not on the granularity
    EXPECT_EQ(mem.ViewCount(), 1u);                       // the null result is recorded too
    EXPECT_NE(mem.MapView(0, kFullMapAccess), nullptr);
    EXPECT_EQ(mem.ViewCount(), 2u);
}

TEST(GlobalMemManager, ObjectGoneWithLastHandle) {
    const std::wstring name = FreshName(L"L");
    {
        GlobalMemManager mem;
        ASSERT_TRUE(mem.OpenOrCreate(name.c_str(), kFullMapAccess, 64, 1));
        static_cast<char*>(mem.MapView(0, kFullMapAccess))[0] = 7;
    }
    GlobalMemManager again;
    ASSERT_TRUE(again.OpenOrCreate(name.c_str(), kFullMapAccess, 64, 1));
    EXPECT_EQ(static_cast<char*>(again.MapView(0, kFullMapAccess))[0], 0);
}

TEST(ReplMemManager, FreshBlockReadsZerosAndDefaults) {
    ReplMemManager m;
    ASSERT_TRUE(m.Attach(FreshName(L"F").c_str()));
    ASSERT_TRUE(m.Read());
    const ReplMemData zero{};
    EXPECT_EQ(std::memcmp(&m.Data(), &zero, sizeof zero), 0);
    EXPECT_EQ(m.TextsValid(), 0);
    struct Case {
        int index;
        const wchar_t* text;
    } cases[] = {
        {0, L"Close"},
        {1, L"Quit"},
        {2, L"Restart"},
        {3, L" running time (Starttime - LastTime): "},
        {4, L"Tandrel is waiting while Workerprograms terminate..."},
        {5, L"Tandrel will restart Workerprograms ..."},
        {6, L"Push Files"},
        {7, L"Relay Files"},
        {8, L""},
        {9, L""},
        {10, L"Timeout"},
        {11, L"<<<<LOCATIONS>>>>"},
        {12, L"unknown text!"},
        {19, L"unknown text!"},
        {20, L"unknown text!"},
        {-1, L"unknown text!"},
    };
    for (const auto& c : cases) EXPECT_STREQ(m.TextOf(c.index), c.text) << c.index;
    EXPECT_STREQ(m.TextClose(), L"Close");
    EXPECT_STREQ(m.TextLocations(), L"<<<<LOCATIONS>>>>");
    EXPECT_STREQ(m.TextKeepLogFileDays(), L"");
}

TEST(ReplMemManager, AnswersOnceTextsValid) {
    ReplMemManager m;
    m.SetText(0, L"Schliessen");
    m.SetText(8, L"22:00 23:00");
    m.Data().TextsValid = 1;
    EXPECT_STREQ(m.TextOf(0), L"Schliessen");
    EXPECT_STREQ(m.TextUpdateFileData(), L"22:00 23:00");
    EXPECT_STREQ(m.TextOf(12), L"");
    EXPECT_STREQ(m.TextOf(20), L"unknown text!");
    EXPECT_STREQ(m.TextOf(-1), L"unknown text!");
}

TEST(ReplMemManager, NotAttachedFailsAtOnce) {
    CountingSleeper sleeper;
    ReplMemManager m(sleeper);
    EXPECT_FALSE(m.Read());
    EXPECT_FALSE(m.Write());
    EXPECT_FALSE(m.WriteTexts());
    EXPECT_FALSE(BlockRequests(m).RequestQuit());
    EXPECT_FALSE(BlockRequests(m).ClearStopRelay());
    EXPECT_EQ(sleeper.sleeps, 0);
    EXPECT_EQ(m.Data().QuitRequested, 0);
    EXPECT_STREQ(m.TextQuit(), L"Quit");
}

TEST(ReplMemManager, AttachTwiceMapsNothingMore) {
    ReplMemManager m;
    const std::wstring name = FreshName(L"A");
    ASSERT_TRUE(m.Attach(name.c_str()));
    EXPECT_TRUE(m.Attach(L"ANOTHER_NAME_IGNORED"));
    EXPECT_EQ(m.ViewCount(), 1u);
    EXPECT_EQ(m.Name(), name);
}

TEST(ReplMemManager, WriteCopiesWholeAndFreesTheLock) {
    const std::wstring name = FreshName(L"W");
    RawView raw(name);
    ReplMemManager m;
    ASSERT_TRUE(m.Attach(name.c_str()));
    m.SetPrgPath(L"C:\\DATA");
    m.Data().Initialized = 1;
    m.Data().RelayStatus.Files[0] = L'r';
    ASSERT_TRUE(m.Write());
    EXPECT_EQ(raw.data->LockWord, 0);
    EXPECT_EQ(m.Data().LockWord, 0);
    EXPECT_EQ(raw.data->Initialized, 1);
    EXPECT_STREQ(raw.data->PrgPath, L"C:\\DATA");
    EXPECT_EQ(raw.data->RelayStatus.Files[0], L'r');
}

TEST(ReplMemManager, SectionWritesLeaveTheHeaderAlone) {
    const std::wstring name = FreshName(L"S");
    RawView raw(name);
    std::memset(raw.data, 0xAB, kReplMemSize);
    raw.data->LockWord = 0;
    unsigned char header[544];
    std::memcpy(header, raw.data, sizeof header);

    ReplMemManager m;
    ASSERT_TRUE(m.Attach(name.c_str()));
    m.Data().RelayStatus.StartTime = 11;
    m.Data().PushStatus.LastTime = 22;
    m.Data().TextsValid = 3;
    m.SetText(19, L"last");
    ASSERT_TRUE(m.WriteRelay());
    ASSERT_TRUE(m.WritePush());
    ASSERT_TRUE(m.WriteTexts());
    EXPECT_EQ(std::memcmp(raw.data, header, sizeof header), 0);
    EXPECT_EQ(raw.data->RelayStatus.StartTime, 11);
    EXPECT_EQ(raw.data->PushStatus.LastTime, 22);
    EXPECT_EQ(raw.data->TextsValid, 3);
    EXPECT_STREQ(raw.data->Texts[19], L"last");
    EXPECT_EQ(raw.data->Reserved, static_cast<int32_t>(0xABABABAB));  // the trailing word is not part of any section
}

TEST(ReplMemManager, LockGivesUpAfter101Sleeps) {
    const std::wstring name = FreshName(L"K");
    RawView raw(name);
    CountingSleeper sleeper;
    ReplMemManager m(sleeper);
    ASSERT_TRUE(m.Attach(name.c_str()));
    m.Data().Initialized = 42;  // must survive the failed read
    raw.data->Initialized = 7;
    raw.data->LockWord = 1;  // held by nobody

    EXPECT_FALSE(m.Read());
    EXPECT_EQ(sleeper.sleeps, 101);
    EXPECT_EQ(sleeper.total, 10100u);
    EXPECT_EQ(m.Data().Initialized, 42);
    EXPECT_EQ(raw.data->LockWord, 1);

    sleeper.sleeps = 0;
    EXPECT_FALSE(BlockRequests(m).RequestQuit());
    EXPECT_EQ(raw.data->QuitRequested, 0);
    EXPECT_EQ(m.Data().QuitRequested, 0);
}

TEST(ReplMemManager, LockFreedBeforeTheLastAttemptIsTaken) {
    const std::wstring name = FreshName(L"T");
    RawView raw(name);
    CountingSleeper sleeper;
    sleeper.onSleep = [&](int n) {
        if (n == 101) raw.data->LockWord = 0;
    };
    ReplMemManager m(sleeper);
    ASSERT_TRUE(m.Attach(name.c_str()));
    raw.data->Initialized = 7;
    raw.data->LockWord = 1;
    EXPECT_TRUE(m.Read());
    EXPECT_EQ(sleeper.sleeps, 101);
    EXPECT_EQ(m.Data().Initialized, 7);
    EXPECT_EQ(m.Data().LockWord, 0);
    EXPECT_EQ(raw.data->LockWord, 0);
}

TEST(ReplMemManager, WriteWaitsForAHeldLock) {
    const std::wstring name = FreshName(L"H");
    RawView raw(name);
    CountingSleeper sleeper;
    ReplMemManager m(sleeper);
    ASSERT_TRUE(m.Attach(name.c_str()));
    ASSERT_TRUE(m.Lock());
    EXPECT_EQ(raw.data->LockWord, 1);
    ReplMemManager other(sleeper);
    ASSERT_TRUE(other.Attach(name.c_str()));
    sleeper.onSleep = [&](int n) {
        if (n == 3) m.Unlock();
    };
    EXPECT_TRUE(other.Write());
    EXPECT_EQ(sleeper.sleeps, 3);
    EXPECT_EQ(raw.data->LockWord, 0);
}

TEST(ReplMemManager, TextsFromTheBlockAreBounded) {
    const std::wstring name = FreshName(L"B");
    RawView raw(name);
    for (auto& slot : raw.data->Texts)
        for (auto& unit : slot) unit = L'x';  // no terminator anywhere
    for (auto& unit : raw.data->PrgPath) unit = L'p';
    for (auto& unit : raw.data->PushStatus.Files) unit = L'f';
    raw.data->TextsValid = 1;

    ReplMemManager m;
    ASSERT_TRUE(m.Attach(name.c_str()));
    ASSERT_TRUE(m.Read());
    EXPECT_EQ(std::wstring(m.TextOf(0)), std::wstring(255, L'x'));
    EXPECT_EQ(std::wstring(m.TextOf(19)), std::wstring(255, L'x'));
    EXPECT_EQ(std::wstring(m.Data().PrgPath), std::wstring(259, L'p'));
    EXPECT_EQ(std::wstring(m.Data().PushStatus.Files), std::wstring(4095, L'f'));
}

TEST(ReplMemManager, LongPrgPathIsCut) {
    ReplMemManager m;
    const std::wstring longPath(300, L'Q');
    m.SetPrgPath(longPath.c_str());
    EXPECT_EQ(std::wstring(m.Data().PrgPath), std::wstring(259, L'Q'));
    EXPECT_EQ(m.Data().PrgPath[259], L'\0');
}
