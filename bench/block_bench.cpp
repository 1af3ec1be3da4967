// Times uncontended Read and Write of the shared state block: many single
// operations, each timed with the performance counter; prints the medians.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>

#include "ReplMemManager.h"

namespace {

template <typename Op>
double MedianMicroseconds(int rounds, Op op) {
    LARGE_INTEGER freq;
    ::QueryPerformanceFrequency(&freq);
    std::vector<double> us;
    us.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        LARGE_INTEGER a, b;
        ::QueryPerformanceCounter(&a);
        op();
        ::QueryPerformanceCounter(&b);
        us.push_back(static_cast<double>(b.QuadPart - a.QuadPart) * 1e6 / static_cast<double>(freq.QuadPart));
    }
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const int rounds = argc > 1 ? _wtoi(argv[1]) : 20000;
    const std::wstring name = L"TANDREL_BENCH_" + std::to_wstring(::GetCurrentProcessId());
    ReplMemManager block;
    if (!block.Attach(name.c_str())) return 1;
    block.SetPrgPath(L"C:\\BENCH");
    bool ok = true;
    const double read = MedianMicroseconds(rounds, [&] { ok &= block.Read(); });
    const double write = MedianMicroseconds(rounds, [&] { ok &= block.Write(); });
    std::printf("rounds %d: Read median %.2f us, Write median %.2f us%s\n", rounds, read, write,
                ok ? "" : " (some operation failed)");
    return ok ? 0 : 2;
}
