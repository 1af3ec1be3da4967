// Tandrel.exe with a clock that runs 120 times as fast as the real one, so
// process tests can reach rules measured in minutes (the restart limit of
// overdue workers) in seconds. Everything else is the real program; this
// build is for tests only and is never delivered.
#include <windows.h>

#include "Clock.h"
#include "TandrelApp.h"

namespace {

class FastClock : public IClock {
public:
    static constexpr int64_t kSpeed = 120;

    FastClock() : start_(SystemClock().Now()), startTick_(::GetTickCount64()) {}
    int64_t Now() override {
        return start_ + static_cast<int64_t>(::GetTickCount64() - startTick_) * kSpeed / 1000;
    }
    uint64_t MonotonicMs() override { return startTick_ + (::GetTickCount64() - startTick_) * kSpeed; }
    bool ToLocal(int64_t t, struct tm& out) override { return SystemClock().ToLocal(t, out); }
    int64_t FromLocal(struct tm& local) override { return SystemClock().FromLocal(local); }

private:
    int64_t start_;
    ULONGLONG startTick_;
};

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR argumentText, int) {
    static FastClock clock;
    CTandrelApp app(clock);
    return app.Main(instance, argumentText);
}
