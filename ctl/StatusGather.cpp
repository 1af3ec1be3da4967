// Tandrelctl status's look at the system: the mutex, the block (opened only
// when it exists, read under its lock), the record, the service, the error
// log. Nothing is judged here.
#include "StatusGather.h"

#include <algorithm>

#include "ControlText.h"
#include "LogReader.h"
#include "ReplMemManager.h"
#include "ServiceQuery.h"
#include "SupervisorLive.h"
#include "TextUtil.h"

namespace {

std::wstring JoinPath(const std::wstring& dir, const std::wstring& name) {
    if (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/')) return dir + name;
    return dir + L"\\" + name;
}

void FillSection(SectionReport& s, int64_t start, int64_t last, const wchar_t* files, int64_t now, int64_t staleSeconds,
                 int64_t upSeconds) {
    s.startTime = start;
    s.lastTime = last;
    s.ageSeconds = last != 0 ? AgeSeconds(now, last) : 0;
    s.beforeBoot = last != 0 && s.ageSeconds > upSeconds;
    if (s.beforeBoot) s.ageSeconds = 0;
    // A time ahead of the clock was not written by a worker that runs now.
    s.stale = last == 0 || s.beforeBoot || s.ageSeconds > staleSeconds || s.ageSeconds < 0;
    s.files = BoundedText(files, kFilesUnits);
}

void GatherBlock(StatusFacts& r, const std::wstring& mutexName, ControlContext& ctx) {
    // Where the supervisor runs, its own block; where none runs, whatever
    // block is left (workers or another onlooker may still hold one).
    std::vector<std::wstring> candidates;
    if (r.supervisor.found) {
        candidates.push_back(r.supervisor.sharedMemoryName);
    } else {
        candidates.push_back(kGlobalPrefix + mutexName + L"_SHAREDMEM");
        candidates.push_back(mutexName + L"_SHAREDMEM");
    }
    ReplMemManager block(ctx.sleeper);
    block.NoteHolderIdentity();
    for (const std::wstring& name : candidates) {
        r.blockName = name;
        r.blockError = ERROR_SUCCESS;
        if (block.AttachExisting(name.c_str(), &r.blockError)) {
            r.blockOpened = true;
            break;
        }
    }
    if (!r.blockOpened) return;
    if (!block.Read()) {
        r.lockHeldSeconds = static_cast<int64_t>(ReplMemManager::kLockWaitMs / 1000);
        return;
    }
    r.lockObtained = true;
    const ReplMemData& d = block.Data();
    r.initialized = d.Initialized;
    r.controllerEnded = d.ControllerEnded;
    r.quitRequested = d.QuitRequested;
    r.stopPushOrig = d.StopPushOrig;
    r.stopRelay = d.StopRelay;
    r.textsValid = d.TextsValid;
    r.blockPrgPath = BoundedText(d.PrgPath, kPrgPathUnits);
    const int64_t upSeconds = static_cast<int64_t>(ctx.clock.MonotonicMs() / 1000);
    FillSection(r.relay, d.RelayStatus.StartTime, d.RelayStatus.LastTime, d.RelayStatus.Files, r.now, r.staleSeconds,
                upSeconds);
    FillSection(r.push, d.PushStatus.StartTime, d.PushStatus.LastTime, d.PushStatus.Files, r.now, r.staleSeconds,
                upSeconds);
}

void GatherRecord(StatusFacts& r, const std::wstring& mutexName, ControlContext& ctx) {
    RecordReport& rec = r.record;
    rec.path = JoinPath(r.target.wsPath, kStateFileName);
    // A running supervisor's live view first: it is as fresh as its last
    // pass. Where there is none (an older supervisor, or none runs) the file.
    DWORD liveError = 0;
    rec.live = r.supervisor.found &&
               ReadLiveState(LiveSectionNameOf(r.supervisor.sharedMemoryName), rec.state, liveError);
    rec.found = rec.live || ReadStateRecord(rec.path, rec.state, rec.error, ctx.sleeper);
    if (!rec.found) return;
    const std::wstring expected = mutexName + L"_SHAREDMEM";
    std::wstring block = rec.state.supervisor.block;
    const std::wstring prefix = kGlobalPrefix;
    if (block.compare(0, prefix.size(), prefix) == 0) block.erase(0, prefix.size());
    rec.otherBlock = _wcsicmp(block.c_str(), expected.c_str()) != 0;
    // The monotonic clock is shared by the processes of one boot, and the
    // record is of this boot where its supervisor still runs.
    const SupervisorRecord& sup = rec.state.supervisor;
    const uint64_t tick = ctx.clock.MonotonicMs();
    if (r.supervisor.found && sup.heartbeatTick != 0 && tick >= sup.heartbeatTick)
        rec.heartbeatAge = static_cast<int64_t>((tick - sup.heartbeatTick) / 1000);
    else
        rec.heartbeatAge = AgeSeconds(r.now, sup.heartbeat);
}

}  // namespace

StatusFacts GatherStatus(const ControlArgs& args, const ControlTarget& target, ControlContext& ctx) {
    StatusFacts r;
    r.target = target;
    r.now = ctx.clock.Now();
    r.staleSeconds = args.staleSeconds;
    const std::wstring mutexName = MutexNameOf(target.prgPath);
    r.supervisor = LocateSupervisor(mutexName, ctx.os);
    GatherBlock(r, mutexName, ctx);

    r.serviceName = ServiceName();
    r.serviceState = ctx.os.ServiceState(r.serviceError);
    if (r.serviceState != 0) r.serviceRestart = ctx.os.ServiceRestartOnFailure(r.serviceRestartError);

    r.stuckSeconds = args.stuckSeconds;
    if (target.wsPath.empty()) return r;
    GatherRecord(r, mutexName, ctx);
    r.workingFolderWriters = ctx.os.FolderWritersOf(target.wsPath, r.workingFolderError);
    // A supervisor that has waited on the word for longer knows since when
    // it is held; never longer than it has run.
    const SupervisorRecord& sup = r.record.state.supervisor;
    if (r.lockHeldSeconds != 0 && r.supervisor.found && r.record.found && !r.record.otherBlock && sup.lockHeldSince != 0)
        r.lockHeldSeconds = std::max(r.lockHeldSeconds, std::min(AgeSeconds(r.now, sup.lockHeldSince),
                                                                 AgeSeconds(r.now, sup.started)));
    r.errorLogPath = JoinPath(target.wsPath, DailyLogName(ctx.clock, L"err"));
    DWORD error = 0;
    const size_t keep = static_cast<size_t>(args.lines < 0 ? kDefaultStatusLines : args.lines);
    r.errorLogFound =
        ReadLastLogLines(r.errorLogPath, keep, r.errorLines, error, &r.errorLogLineCount, &r.errorLogCountWhole);
    return r;
}
