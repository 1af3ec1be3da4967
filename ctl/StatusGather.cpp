// Tandrelctl status's look at the system: the mutex, the block (opened only
// when it exists, read under its lock), the record, the service, the error
// log. Nothing is judged here.
#include "StatusGather.h"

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

void FillSection(SectionReport& s, int64_t start, int64_t last, const wchar_t* files, int64_t now, int64_t staleSeconds) {
    s.startTime = start;
    s.lastTime = last;
    s.ageSeconds = last != 0 ? AgeSeconds(now, last) : 0;
    // A time ahead of the clock was not written by a worker that runs now.
    s.stale = last == 0 || s.ageSeconds > staleSeconds || s.ageSeconds < 0;
    s.files = BoundedText(files, kFilesUnits);
}

void GatherBlock(StatusFacts& r, const std::wstring& mutexName, ISleeper& sleeper) {
    // Where the supervisor runs, its own block; where none runs, whatever
    // block is left (workers or another onlooker may still hold one).
    std::vector<std::wstring> candidates;
    if (r.supervisor.found) {
        candidates.push_back(r.supervisor.sharedMemoryName);
    } else {
        candidates.push_back(kGlobalPrefix + mutexName + L"_SHAREDMEM");
        candidates.push_back(mutexName + L"_SHAREDMEM");
    }
    ReplMemManager block(sleeper);
    block.NoteHolderIdentity();
    for (const std::wstring& name : candidates) {
        r.blockName = name;
        r.blockError = ERROR_SUCCESS;
        if (block.AttachExisting(name.c_str(), &r.blockError)) {
            r.blockOpened = true;
            break;
        }
    }
    if (!r.blockOpened || !block.Read()) return;
    r.lockObtained = true;
    const ReplMemData& d = block.Data();
    r.initialized = d.Initialized;
    r.controllerEnded = d.ControllerEnded;
    r.quitRequested = d.QuitRequested;
    r.stopPushOrig = d.StopPushOrig;
    r.stopRelay = d.StopRelay;
    r.textsValid = d.TextsValid;
    r.blockPrgPath = BoundedText(d.PrgPath, kPrgPathUnits);
    FillSection(r.relay, d.RelayStatus.StartTime, d.RelayStatus.LastTime, d.RelayStatus.Files, r.now, r.staleSeconds);
    FillSection(r.push, d.PushStatus.StartTime, d.PushStatus.LastTime, d.PushStatus.Files, r.now, r.staleSeconds);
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
    GatherBlock(r, mutexName, ctx.sleeper);

    r.serviceName = ServiceName();
    r.serviceState = ctx.os.ServiceState(r.serviceError);

    r.stuckSeconds = args.stuckSeconds;
    if (target.wsPath.empty()) return r;
    GatherRecord(r, mutexName, ctx);
    r.errorLogPath = JoinPath(target.wsPath, DailyLogName(ctx.clock, L"err"));
    DWORD error = 0;
    const size_t keep = static_cast<size_t>(args.lines < 0 ? kDefaultStatusLines : args.lines);
    r.errorLogFound = ReadLastLogLines(r.errorLogPath, keep, r.errorLines, error, &r.errorLogLineCount);
    return r;
}
