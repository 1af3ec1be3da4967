// The rules of the block's request words, over a real block: what each
// party's request or clear leaves in the block and in its own copy.
#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include "BlockRequests.h"
#include "RawBlockView.h"
#include "ReplMemManager.h"

using fakes::RawView;
const auto FreshName = fakes::FreshBlockName;

TEST(BlockRequests, RequestAndClearFlags) {
    const std::wstring name = FreshName(L"R");
    RawView raw(name);
    ReplMemManager m;
    ASSERT_TRUE(m.Attach(name.c_str()));

    ASSERT_TRUE(BlockRequests(m).RequestRestart());
    EXPECT_EQ(raw.data->QuitRequested, 0);
    EXPECT_EQ(raw.data->StopRelay, 1);
    EXPECT_EQ(raw.data->StopPushOrig, 1);
    EXPECT_EQ(m.Data().QuitRequested, 0);
    EXPECT_EQ(m.Data().StopRelay, 1);

    // A restart stands: StopPushOrig stays until StopRelay is cleared, and
    // StopRelay only by one who acts on the restart it has seen.
    EXPECT_FALSE(BlockRequests(m).ClearStopPushOrig());
    EXPECT_FALSE(BlockRequests(m).ClearStopRelay());
    EXPECT_EQ(raw.data->StopPushOrig, 1);
    EXPECT_EQ(raw.data->StopRelay, 1);
    ASSERT_TRUE(BlockRequests(m).ClearStopRelay(true));
    EXPECT_EQ(raw.data->StopRelay, 0);
    EXPECT_EQ(m.Data().StopRelay, 0);
    ASSERT_TRUE(BlockRequests(m).ClearStopPushOrig());
    EXPECT_EQ(raw.data->StopPushOrig, 0);
    EXPECT_EQ(m.Data().StopPushOrig, 0);

    ASSERT_TRUE(BlockRequests(m).RequestQuit());
    EXPECT_EQ(raw.data->QuitRequested, 1);
    EXPECT_EQ(raw.data->StopRelay, 1);
    EXPECT_EQ(raw.data->StopPushOrig, 1);
    EXPECT_EQ(m.Data().QuitRequested, 1);
    EXPECT_EQ(raw.data->LockWord, 0);

    // A clear after a quit (another party's, unseen in the copy) leaves the
    // quit's stop flags and shows the quit in the copy.
    ReplMemManager starter;
    ASSERT_TRUE(starter.Attach(name.c_str()));
    EXPECT_FALSE(BlockRequests(starter).ClearStopPushOrig());
    EXPECT_FALSE(BlockRequests(starter).ClearStopRelay());
    EXPECT_EQ(raw.data->StopPushOrig, 1);
    EXPECT_EQ(raw.data->StopRelay, 1);
    EXPECT_EQ(starter.Data().QuitRequested, 1);
    EXPECT_EQ(starter.Data().StopPushOrig, 1);
    EXPECT_EQ(raw.data->LockWord, 0);
    // Not even one who saw a restart clears the flags of a quit.
    EXPECT_FALSE(BlockRequests(starter).ClearStopRelay(true));
    EXPECT_EQ(raw.data->StopRelay, 1);
}

TEST(BlockRequests, AStaleQuitIsClearedAndANewOneCarriedOverAWholeWrite) {
    const std::wstring name = FreshName(L"Q");
    RawView raw(name);
    ReplMemManager supervisor, keeper;
    ASSERT_TRUE(supervisor.Attach(name.c_str()));
    ASSERT_TRUE(keeper.Attach(name.c_str()));

    // Nothing standing: nothing changes.
    EXPECT_EQ(BlockRequests(supervisor).ClearStaleQuit(), StaleQuit::None);
    EXPECT_EQ(raw.data->StopRelay, 0);
    ASSERT_TRUE(BlockRequests(keeper).RequestQuit());
    // A quit found at start-up: cleared, its stop flags kept for the old workers.
    EXPECT_EQ(BlockRequests(supervisor).ClearStaleQuit(), StaleQuit::Cleared);
    EXPECT_EQ(raw.data->QuitRequested, 0);
    EXPECT_EQ(raw.data->StopRelay, 1);
    EXPECT_EQ(raw.data->StopPushOrig, 1);

    bool carried = true;
    supervisor.Data() = ReplMemData{};
    supervisor.Data().Initialized = 1;
    ASSERT_TRUE(BlockRequests(supervisor).WriteKeepingQuit(carried));
    EXPECT_FALSE(carried);
    EXPECT_EQ(raw.data->Initialized, 1);
    EXPECT_EQ(raw.data->StopRelay, 0);

    ASSERT_TRUE(BlockRequests(keeper).RequestQuit());  // a new quit
    supervisor.Data() = ReplMemData{};
    supervisor.Data().Initialized = 1;
    ASSERT_TRUE(BlockRequests(supervisor).WriteKeepingQuit(carried));
    EXPECT_TRUE(carried);
    EXPECT_EQ(raw.data->Initialized, 1);
    EXPECT_EQ(raw.data->QuitRequested, 1);
    EXPECT_EQ(raw.data->StopRelay, 1);
    EXPECT_EQ(raw.data->StopPushOrig, 1);
    EXPECT_EQ(supervisor.Data().QuitRequested, 1);
    EXPECT_EQ(raw.data->LockWord, 0);
}

// A slow worker holds the word when the supervisor starts: the quit that
// stood then is still the stale one when the word is free again, is not
// carried over the first write, and a quit posted after that write is.
TEST(BlockRequests, AStaleQuitBehindAHeldWordIsJudgedByTheFirstLook) {
    const std::wstring name = FreshName(L"H");
    RawView raw(name);
    ReplMemManager supervisor, keeper;
    ASSERT_TRUE(supervisor.Attach(name.c_str()));
    ASSERT_TRUE(keeper.Attach(name.c_str()));
    supervisor.SetLockAttempts(1);

    // The word held without a quit: whatever comes later is new.
    raw.data->LockWord = 1;
    EXPECT_EQ(BlockRequests(supervisor).ClearStaleQuit(), StaleQuit::None);
    raw.data->LockWord = 0;

    ASSERT_TRUE(BlockRequests(keeper).RequestQuit());  // the predecessor's
    raw.data->LockWord = 1;
    EXPECT_EQ(BlockRequests(supervisor).ClearStaleQuit(), StaleQuit::Pending);
    EXPECT_EQ(raw.data->QuitRequested, 1);
    bool carried = true;
    EXPECT_FALSE(BlockRequests(supervisor).WriteKeepingQuit(carried, true));
    raw.data->LockWord = 0;

    // Free again: the whole write clears it instead of carrying it.
    supervisor.Data() = ReplMemData{};
    supervisor.Data().Initialized = 1;
    ASSERT_TRUE(BlockRequests(supervisor).WriteKeepingQuit(carried, true));
    EXPECT_FALSE(carried);
    EXPECT_EQ(raw.data->QuitRequested, 0);
    EXPECT_EQ(raw.data->StopRelay, 0);
    EXPECT_EQ(supervisor.Data().QuitRequested, 0);

    // Or cleared by a later try, its stop flags kept for the old workers.
    ASSERT_TRUE(BlockRequests(keeper).RequestQuit());
    EXPECT_EQ(BlockRequests(supervisor).ClearStaleQuit(), StaleQuit::Cleared);
    EXPECT_EQ(raw.data->QuitRequested, 0);
    EXPECT_EQ(raw.data->StopRelay, 1);

    ASSERT_TRUE(BlockRequests(keeper).RequestQuit());  // one for this supervisor
    supervisor.Data() = ReplMemData{};
    ASSERT_TRUE(BlockRequests(supervisor).WriteKeepingQuit(carried));
    EXPECT_TRUE(carried);
    EXPECT_EQ(raw.data->QuitRequested, 1);
    EXPECT_EQ(raw.data->LockWord, 0);
}
