// The three kinds of table worker as the controller numbers them, and their
// kinds in the supervisor's record.
#pragma once

#include <cstdint>

#include "SupervisorState.h"

enum ReplMode : int32_t {
    ReplPush = 1,
    ReplRelay = 2,
    ReplOrig = 3,
};

inline WorkerKind KindOfMode(int32_t mode) {
    return mode == ReplRelay ? WorkerKind::Relay : mode == ReplOrig ? WorkerKind::Orig : WorkerKind::Push;
}

// The update has no mode of the table: it maps to push, as it never reaches
// the table.
inline int32_t ModeOfKind(WorkerKind kind) {
    return kind == WorkerKind::Relay ? ReplRelay : kind == WorkerKind::Orig ? ReplOrig : ReplPush;
}
