#include "BlockRequests.h"

namespace {

void SetLocal(ReplMemData& local, const RequestFlags& flags) {
    local.QuitRequested = flags.quit;
    local.StopRelay = flags.stopRelay;
    local.StopPushOrig = flags.stopPushOrig;
}

}  // namespace

bool BlockRequests::RequestQuit() {
    const RequestFlags all{1, 1, 1};
    if (!mem_.ExchangeRequestFlags([&](RequestFlags& block) { block = all; })) return false;
    SetLocal(mem_.Data(), all);
    return true;
}

bool BlockRequests::RequestRestart() {
    if (!mem_.ExchangeRequestFlags([](RequestFlags& block) { block.stopRelay = block.stopPushOrig = 1; })) return false;
    mem_.Data().StopRelay = 1;
    mem_.Data().StopPushOrig = 1;
    return true;
}

// A request's stop flags stay until it is done: cleared by a start that
// began before the request came, they would keep workers running that had
// not looked at them yet, and the request would be lost.
bool BlockRequests::ClearStopPushOrig() {
    bool stands = false;
    RequestFlags seen;
    if (!mem_.ExchangeRequestFlags([&](RequestFlags& block) {
            stands = block.quit != 0 || block.stopRelay != 0;
            seen = block;
            if (!stands) block.stopPushOrig = 0;
        }))
        return false;
    if (stands)
        SetLocal(mem_.Data(), seen);
    else
        mem_.Data().StopPushOrig = 0;
    return !stands;
}

bool BlockRequests::ClearStopRelay(bool restartSeen) {
    bool stands = false;
    RequestFlags seen;
    if (!mem_.ExchangeRequestFlags([&](RequestFlags& block) {
            stands = block.quit != 0 || (block.stopRelay != 0 && !restartSeen);
            seen = block;
            if (!stands) block.stopRelay = 0;
        }))
        return false;
    if (stands)
        SetLocal(mem_.Data(), seen);
    else
        mem_.Data().StopRelay = 0;
    return !stands;
}

bool BlockRequests::ClearStaleQuit() {
    bool stale = false;
    RequestFlags after;
    if (!mem_.ExchangeRequestFlags([&](RequestFlags& block) {
            stale = block.quit != 0;
            if (stale) block = RequestFlags{0, 1, 1};
            after = block;
        }))
        return false;
    if (stale) SetLocal(mem_.Data(), after);
    return stale;
}

bool BlockRequests::WriteKeepingQuit(bool& quitCarried) {
    quitCarried = false;
    return mem_.WriteAfter([&](const RequestFlags& block, ReplMemData& local) {
        if (!block.quit) return;
        quitCarried = true;
        SetLocal(local, RequestFlags{1, 1, 1});
    });
}
