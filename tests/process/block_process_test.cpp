// Two real processes share the block by name and count under its lock.
#include <gtest/gtest.h>

#include <string>

#include "ProcessUtil.h"
#include "ReplMemManager.h"

namespace {

struct HammerRun {
    int32_t count = -1;
    bool ok = false;
};

// Runs two hammer children on a fresh block and reads the count back as a
// third party before the children's handles are gone.
HammerRun Hammer(const std::wstring& name, long iterations, const wchar_t* mode) {
    HammerRun run;
    fw::UniqueHandle go(::CreateEventW(nullptr, TRUE, FALSE, (name + L"_GO").c_str()));
    ReplMemManager observer;
    if (!go || !observer.Attach(name.c_str())) return run;

    const std::wstring cmd = L"\"" + testutil::BinDir() + L"block_hammer.exe\" " + name + L" " +
                             std::to_wstring(iterations) + L" " + mode;
    testutil::Child a, b;
    if (!testutil::Start(cmd, L"", a) || !testutil::Start(cmd, L"", b)) return run;
    ::Sleep(300);  // both attached and waiting at the barrier
    ::SetEvent(go.get());
    const bool ended = a.Wait(120000) && b.Wait(120000);
    if (!ended) {
        a.Kill();
        b.Kill();
        return run;
    }
    run.ok = a.ExitCode() == 0 && b.ExitCode() == 0;
    if (observer.Read()) run.count = observer.Data().Reserved;
    return run;
}

std::wstring FreshName(const wchar_t* tag) {
    return std::wstring(L"TANDREL_PROC_") + tag + L"_" + std::to_wstring(::GetCurrentProcessId());
}

}  // namespace

TEST(BlockAcrossProcesses, CountUnderTheLockIsExact) {
    const long iterations = 300000;
    const std::wstring name = FreshName(L"LOCK");
    HammerRun run = Hammer(name, iterations, L"lock");
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.count, 2 * iterations);

    // Everyone has closed the block: the next creator gets a new, zeroed one.
    ReplMemManager again;
    ASSERT_TRUE(again.Attach(name.c_str()));
    ASSERT_TRUE(again.Read());
    EXPECT_EQ(again.Data().Reserved, 0);
}

TEST(BlockAcrossProcesses, WithoutTheLockUpdatesAreLost) {
    // The control that shows the count above can fail: the same work without
    // the lock loses increments when the two processes overlap.
    bool lost = false;
    for (int attempt = 0; attempt < 5 && !lost; ++attempt) {
        HammerRun run = Hammer(FreshName(L"NOLOCK") + std::to_wstring(attempt), 1000000, L"nolock");
        ASSERT_TRUE(run.ok);
        lost = run.count < 2 * 1000000;
    }
    EXPECT_TRUE(lost);
}
