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
    return ClearUnless([](const RequestFlags& block) { return block.quit != 0 || block.stopRelay != 0; },
                       &RequestFlags::stopPushOrig, &ReplMemData::StopPushOrig);
}

bool BlockRequests::ClearStopRelay(bool restartSeen) {
    return ClearUnless(
        [&](const RequestFlags& block) { return block.quit != 0 || (block.stopRelay != 0 && !restartSeen); },
        &RequestFlags::stopRelay, &ReplMemData::StopRelay);
}

bool BlockRequests::ClearUnless(const std::function<bool(const RequestFlags&)>& stands, int32_t RequestFlags::*inBlock,
                                int32_t ReplMemData::*inCopy) {
    bool standing = false;
    RequestFlags seen;
    if (!mem_.ExchangeRequestFlags([&](RequestFlags& block) {
            standing = stands(block);
            seen = block;
            if (!standing) block.*inBlock = 0;
        }))
        return false;
    // A request that stands shows in the copy as the block has it.
    if (standing)
        SetLocal(mem_.Data(), seen);
    else
        mem_.Data().*inCopy = 0;
    return !standing;
}

StaleQuit BlockRequests::ClearStaleQuit() {
    bool stale = false;
    RequestFlags after;
    if (!mem_.ExchangeRequestFlags([&](RequestFlags& block) {
            stale = block.quit != 0;
            if (stale) block = RequestFlags{0, 1, 1};
            after = block;
        }))
        return mem_.QuitWordSet() ? StaleQuit::Pending : StaleQuit::None;
    if (!stale) return StaleQuit::None;
    SetLocal(mem_.Data(), after);
    return StaleQuit::Cleared;
}

bool BlockRequests::WriteKeepingQuit(bool& quitCarried, bool staleQuitStands) {
    quitCarried = false;
    return mem_.WriteAfter([&](const RequestFlags& block, ReplMemData& local) {
        if (!block.quit || staleQuitStands) return;
        quitCarried = true;
        SetLocal(local, RequestFlags{1, 1, 1});
    });
}
