// Child of the cross-process lock test: attaches to the named block, waits for
// the start barrier and increments a counter in the record.
//   block_hammer.exe NAME ITERATIONS lock|nolock
#include <cstdlib>
#include <string>

#include <windows.h>

#include "ReplMemManager.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) return 2;
    const std::wstring name = argv[1];
    const long iterations = std::wcstol(argv[2], nullptr, 10);
    const bool useLock = std::wstring(argv[3]) == L"lock";

    ReplMemManager block;
    if (!block.Attach(name.c_str())) return 3;
    GlobalMemManager raw;  // a second view, to touch the record in place
    if (!raw.OpenOrCreate(name.c_str(), kFullMapAccess, kReplMemSize, 1)) return 3;
    auto* data = static_cast<ReplMemData*>(raw.MapView(0, kFullMapAccess));
    if (!data) return 3;
    volatile int32_t* counter = &data->Reserved;

    fw::UniqueHandle go(::OpenEventW(SYNCHRONIZE, FALSE, (name + L"_GO").c_str()));
    if (!go || ::WaitForSingleObject(go.get(), 30000) != WAIT_OBJECT_0) return 4;
    // Second barrier in the record itself: both start counting together, so
    // their loops overlap even when one wakes late.
    auto* arrived = reinterpret_cast<volatile LONG*>(&data->Initialized);
    ::InterlockedIncrement(arrived);
    const ULONGLONG giveUp = ::GetTickCount64() + 30000;
    while (*arrived < 2)
        if (::GetTickCount64() > giveUp) return 6;

    for (long i = 0; i < iterations; ++i) {
        if (useLock && !block.Lock()) return 5;
        const int32_t v = *counter;
        // Widens the window between read and write, so that two unguarded
        // loops lose updates even when a busy machine interleaves them on
        // one core.
        for (volatile int k = 0; k < 20; ++k) {
        }
        *counter = v + 1;
        if (useLock) block.Unlock();
    }
    return 0;
}
