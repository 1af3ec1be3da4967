// The rules of the block's request words: posting a quit or a restart, and
// when a stop flag may be cleared. ReplMemManager only moves the bytes under
// the lock; what is written is decided here.
#pragma once

#include <cstdint>
#include <functional>

#include "ReplMemManager.h"

// What a supervisor's start found of a quit posted before it started.
enum class StaleQuit {
    None,     // none stood: a quit found from now on is for this supervisor
    Cleared,  // one stood and was cleared
    Pending,  // one stood and still does: the lock was not obtained
};

class BlockRequests {
public:
    explicit BlockRequests(ReplMemManager& mem) : mem_(mem) {}

    // All three words set (a quit), or both stop flags (a restart); the local
    // copy follows. False when the lock was not obtained.
    bool RequestQuit();
    bool RequestRestart();
    // Clear a stop flag unless a request stands against it; false when the
    // lock was not obtained or a request stands (the copy then shows the
    // block's flags). StopPushOrig stays while a quit or a restart (StopRelay)
    // is under way. StopRelay stays while a quit is under way, and, unless the
    // caller acts on a restart it has seen (restartSeen), when it is set: a
    // restart requested since the caller's last copy.
    bool ClearStopPushOrig();
    bool ClearStopRelay(bool restartSeen = false);
    // A quit that stands in the block when a supervisor starts was posted
    // before it: cleared, with both stop flags kept set for whatever workers
    // still look at them. Without the lock, the quit word as it stands
    // says whether one stood: it then stands on (Pending), and until it is
    // cleared a quit seen in the block is that one (a second quit posted
    // meanwhile changes no word of the block). Called again while Pending.
    StaleQuit ClearStaleQuit();
    // Write, except that a quit request standing in the block is carried
    // over with its stop flags; quitCarried tells whether one was. A stale
    // quit that still stands (staleQuitStands) is not carried: the write
    // clears it.
    bool WriteKeepingQuit(bool& quitCarried, bool staleQuitStands = false);

private:
    // Clears one flag in the block and the copy unless stands says a request
    // stands against it.
    bool ClearUnless(const std::function<bool(const RequestFlags&)>& stands, int32_t RequestFlags::*inBlock,
                     int32_t ReplMemData::*inCopy);

    ReplMemManager& mem_;
};
