// The worker table: the relay and orig entries, one push entry per location
// the worker program lists in slot 11, and starting whatever is not running.
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "WorkerTable.h"
#include "TextUtil.h"

namespace {

constexpr int kMaxLocationIdLength = kLocationIdUnits - 1;
constexpr int kFirstPushIndex = 2;
const wchar_t kLocationsRequest[] = L"<<<<LOCATIONS>>>>";
constexpr size_t kRequestPrefixLength = 10;

// A location ID becomes part of the worker's command line and the name of its
// working directory, so only IDs that stay one token and one plain directory
// name are taken.
bool IsUsableLocationId(const wchar_t* id, int32_t mode) {
    if (IsBlank(id)) return false;
    const size_t length = std::wcslen(id);
    if (length > static_cast<size_t>(kMaxLocationIdLength)) return false;
    // Windows drops trailing dots and blanks of a folder name: "A1." would
    // work in push_A1. (The relay's own ID "..." names no folder.)
    if (mode == ReplPush && id[length - 1] == L'.') return false;
    for (const wchar_t* p = id; *p; ++p) {
        const unsigned c = static_cast<unsigned>(*p);
        if (c <= 32 || (c >= 0x7F && c <= 0x9F)) return false;
        if (std::wcschr(L"\\/:*?\"<>|'", *p)) return false;
    }
    return true;
}

}  // namespace

WorkerTable::WorkerTable(IClock& clock, ISleeper& sleeper, IControllerOs& os, ReplMemManager& block,
                         ControllerLog& log, StateRecorder& recorder, LockArbiter& arbiter, WorkerLauncher& launcher)
    : clock_(clock), sleeper_(sleeper), os_(os), block_(block), requests_(block), log_(log), recorder_(recorder),
      arbiter_(arbiter), launcher_(launcher) {}

std::wstring WorkerName(const LocationObject& entry) {
    if (std::wcsncmp(entry.locationId, L"...", 3) == 0) return L"Relay";
    if (std::wcsncmp(entry.locationId, L"!!!", 3) == 0) return L"Orig";
    return BoundedText(entry.locationId, kLocationIdUnits);
}

void WorkerTable::InitLocationObjects() {
    AddLocationObject(L"...", ReplRelay);
    AddLocationObject(L"!!!", ReplOrig);
    LoadLocations(block_.TextOf(TextLocations));
}

void WorkerTable::LoadLocations(const wchar_t* list) {
    if (!list) return;
    if (std::wcsncmp(list, kLocationsRequest, kRequestPrefixLength) == 0) return;
    if (IsBlank(list)) return;
    if (locationsLoaded_) return;

    std::wstring trimmed = Trim(BoundedText(list, kTextSlotUnits));
    std::vector<wchar_t> copy(trimmed.begin(), trimmed.end());
    copy.push_back(L'\0');
    std::vector<const wchar_t*> ids;
    wchar_t* cursor = copy.data();
    while (wchar_t* token = NextToken(&cursor)) ids.push_back(token);

    MarkPushObjectsForRemoval();
    // Entries of locations no longer listed give their places to new ones at
    // once when no worker of theirs runs.
    for (const wchar_t* id : ids) {
        for (int i = kFirstPushIndex; i < objectCount_; ++i)
            if (BoundedText(entries_[i].locationId, kLocationIdUnits) == id) entries_[i].toRemove = false;
    }
    RemoveIdleMarkedEntries();

    bool allPlaced = true;
    for (const wchar_t* id : ids) allPlaced = AddLocationObject(id, ReplPush) && allPlaced;
    // A location refused for lack of room is tried again in a later pass,
    // when workers of retired locations may have ended.
    locationsLoaded_ = allPlaced ? 1 : 0;
    if (allPlaced) refusedForRoom_.clear();
}

bool WorkerTable::AddLocationObject(const wchar_t* id, int32_t mode) {
    const auto refuse = [&] {
        log_.WriteTrace(1,
                   L"The location ID: \"%s\" has too many/less than allowed characters, starting process only for "
                   L"valid locations",
                   id ? id : L"");
        return true;
    };
    if (!IsUsableLocationId(id, mode)) return refuse();
    for (int i = kFirstPushIndex; i < objectCount_; ++i) {
        LocationObject& entry = entries_[i];
        const std::wstring existing = BoundedText(entry.locationId, kLocationIdUnits);
        if (existing == id) {
            entry.toRemove = false;
            log_.WriteTrace(2, L"%s - Objects exist!", id);
            return true;
        }
        // The file system does not tell "a1" from "A1", nor "ä1" from "Ä1":
        // one folder for both.
        if (SameFileName(existing, id)) return refuse();
    }
    if (objectCount_ >= kMaxLocationObjects) {
        // Written once per refused ID until the list is read whole again.
        if (refusedForRoom_.insert(id).second) {
            log_.WriteTrace(1, L"The location ID: \"%s\" does not fit, the worker table holds %d entries, location not started",
                       id, kMaxLocationObjects);
            log_.WriteErrorLog(LogError,
                          L"The location ID: \"%s\" does not fit, the worker table holds %d entries, location not "
                          L"started",
                          id, kMaxLocationObjects);
        }
        return false;
    }
    LocationObject& entry = entries_[objectCount_];
    entry.mode = mode;
    entry.toRemove = false;
    entry.notRunning = true;
    CopyBounded(entry.locationId, kLocationIdUnits, id);
    ++objectCount_;
    log_.WriteTrace(2, L"Created new Object: %s", id);
    return true;
}

void WorkerTable::RemoveIdleMarkedEntries() {
    // From the back, so that the indexes still to visit stay valid.
    for (int i = objectCount_ - 1; i >= kFirstPushIndex; --i) {
        if (entries_[i].toRemove && entries_[i].notRunning) RemoveLocationObject(i);
    }
}

void WorkerTable::StartPendingWorkers() {
    // An entry marked for removal whose worker does not run (never started,
    // or ended as overdue) would never be removed by a worker end.
    RemoveIdleMarkedEntries();

    for (int i = 0; i < objectCount_; ++i) {
        LocationObject& entry = entries_[i];
        // A worker in a crash loop waits for its delay; the others do not.
        if (!entry.notRunning || entry.toRemove || !entry.throttle.StartAllowed(clock_)) continue;
        switch (entry.mode) {
        case ReplPush:
            StartPush(i);
            log_.WriteTrace(2, L"starting process for location object: %s",
                       BoundedText(entry.locationId, kLocationIdUnits).c_str());
            break;
        case ReplRelay:
            StartRelay();
            break;
        case ReplOrig:
            StartOrig();
            break;
        default:
            break;
        }
        // A quit or a restart arrived while this pass was starting workers:
        // start no more.
        if (block_.Data().QuitRequested || block_.Data().StopRelay) break;
    }
}

void WorkerTable::RemoveLocationObject(int index) {
    if (index < 0 || index >= objectCount_) return;
    log_.WriteTrace(2, L"Currently LocationObjects for Push: %d and removing Object at Index: %d", objectCount_ - 2, index);
    ClearLocationObject(index);
    // Whole entries move, process records included: a running worker keeps
    // its handle under its new index.
    for (int from = index + 1; from < objectCount_; ++from) {
        log_.WriteTrace(2, L"Currently copying: %d to: %d", from, from - 1);
        entries_[from - 1] = entries_[from];
    }
    ClearLocationObject(objectCount_ - 1);
    --objectCount_;
}

void WorkerTable::ClearLocationObject(int index) {
    if (index < 0 || index >= kMaxLocationObjects) return;
    LocationObject& entry = entries_[index];
    entry.mode = 0;
    entry.notRunning = true;
    entry.toRemove = false;
    std::memset(entry.locationId, 0, sizeof entry.locationId);
    entry.process = PROCESS_INFORMATION{};
    entry.throttle = RestartThrottle{};
    entry.created = 0;
    entry.stats = WorkerStats{};
}

void WorkerTable::MarkPushObjectsForRemoval() {
    for (int i = kFirstPushIndex; i < objectCount_; ++i) entries_[i].toRemove = true;
}
