// Tandrelctl's commands: status, quit, restart, log and the help text.
#include "BlockRequests.h"
#include "Control.h"
#include "ControlText.h"
#include "Files.h"
#include "LogReader.h"
#include "ReplMemManager.h"
#include "StatusFormat.h"
#include "SupervisorNames.h"
#include "TextUtil.h"

namespace {

constexpr unsigned long kWaitPollMs = 500;

const wchar_t kUsage[] =
    L"Tandrelctl: looks at and steers the supervisor (Tandrel.exe -NoDialogRepl) of a product path.\n"
    L"\n"
    L"  Tandrelctl status  [PRGPATH=<path>] [WSPATH=<folder>] [--json] [--stale SECONDS] [--stuck SECONDS]\n"
    L"                     [--lines N]\n"
    L"  Tandrelctl quit    [PRGPATH=<path>] [--wait SECONDS]\n"
    L"  Tandrelctl restart [PRGPATH=<path>]\n"
    L"  Tandrelctl log     [PRGPATH=<path>] [WSPATH=<folder>] [--errors] [--lines N]\n"
    L"  Tandrelctl metrics [PRGPATH=<path>] [WSPATH=<folder>] [--textfile FOLDER] [--stale SECONDS]\n"
    L"                     [--stuck SECONDS]\n"
    L"  Tandrelctl --help\n"
    L"\n"
    L"Without PRGPATH= the product path stored by the installed service is used, and its\n"
    L"WSPATH too. A PRGPATH= of another product path has no known working folder: give\n"
    L"WSPATH=<folder> (the folder the supervisor was started in) for its logs.\n"
    L"\n"
    L"status   the supervisor, the block's flags, the relay and push status, a row per\n"
    L"         worker from the supervisor's record (WSPATH\\Tandrel.state), the service and\n"
    L"         the last lines (--lines, default 5) of today's error log. --json: the same\n"
    L"         as one JSON object. --stale: a status section last written more than SECONDS\n"
    L"         ago (default 600), or in the future, is a warning. --stuck: a supervisor\n"
    L"         whose loop has not turned for SECONDS (default 60) is critical.\n"
    L"         Exit code: 0 OK, 1 WARNING (a quit or restart under way, a status section\n"
    L"         stale or never written, a worker in its crash-loop delay), 2 CRITICAL (no\n"
    L"         supervisor, the controller ended, the block or its lock not obtained, the\n"
    L"         loop stuck, a restart with no worker running for longer than --stale),\n"
    L"         3 UNKNOWN (bad arguments, access denied).\n"
    L"quit     asks the supervisor to stop its workers and end, as the monitor's Quit\n"
    L"         button does; --wait: then waits up to SECONDS for it to end.\n"
    L"         Exit code: 0 asked (and ended), 1 not ended in time, 2 no supervisor or\n"
    L"         block not usable, 3 bad arguments.\n"
    L"restart  asks the supervisor to restart its workers, as the Restart button does.\n"
    L"         Exit code: 0 asked, 2 no supervisor or block not usable, 3 bad arguments.\n"
    L"log      today's trace log (--errors: error log) of WSPATH as text, all lines or\n"
    L"         the last N. Exit code: 0 printed, 1 no such log today, 3 bad arguments.\n"
    L"metrics  what status looks at, in the metrics text exposition format (families\n"
    L"         tandrel_*); --textfile: written to FOLDER\\tandrel.prom, replaced whole, for\n"
    L"         an exporter's text-file collector. Exit code: 0 written, 2 the file could\n"
    L"         not be written, 3 bad arguments.\n"
    L"\n"
    L"The supervisor is looked for under the \"Global\\\" names first (one that the service\n"
    L"runs in its own session), then under the plain names.\n";

int Fail(ControlContext& ctx, int code, const std::wstring& message) {
    ctx.os.Err(L"Tandrelctl: " + EscapeControlText(message) + L"\n");
    return code;
}

int NoLock(ControlContext& ctx, const SupervisorLocation& where) {
    return Fail(ctx, ExitCritical, L"the lock of the block " + where.sharedMemoryName + L" was not obtained");
}

// The running supervisor's block, opened for a request. 0 when it is open and
// read; otherwise the exit code, with the message written.
int OpenForRequest(ControlContext& ctx, const ControlTarget& target, ReplMemManager& block, SupervisorLocation& where) {
    where = LocateSupervisor(MutexNameOf(target.prgPath), ctx.os);
    block.NoteHolderIdentity();
    if (!where.found) return Fail(ctx, ExitCritical, L"no supervisor runs for PRGPATH " + target.prgPath);
    DWORD error = ERROR_SUCCESS;
    if (!block.AttachExisting(where.sharedMemoryName.c_str(), &error)) {
        if (error == ERROR_ACCESS_DENIED)
            return Fail(ctx, ExitUnknown, L"access to the block " + where.sharedMemoryName +
                                              L" denied (error 5); run as an administrator or as the service's account");
        return Fail(ctx, ExitCritical,
                    L"the block " + where.sharedMemoryName + L" cannot be opened (error " + std::to_wstring(error) + L")");
    }
    if (!block.Read())
        return NoLock(ctx, where);
    return ExitOk;
}

int Quit(ControlContext& ctx, const ControlArgs& args, const ControlTarget& target) {
    ReplMemManager block(ctx.sleeper);
    SupervisorLocation where;
    if (const int code = OpenForRequest(ctx, target, block, where)) return code;
    const bool already = block.Data().QuitRequested != 0;
    if (!BlockRequests(block).RequestQuit())
        return NoLock(ctx, where);
    ctx.os.Out(L"Quit requested for PRGPATH " + EscapeControlText(target.prgPath) + L" (block " + where.sharedMemoryName +
               L")" + (already ? L", again" : L"") + L": the supervisor stops its workers and ends.\n");
    if (args.waitSeconds < 0) return ExitOk;

    ctx.os.Out(L"Waiting up to " + std::to_wstring(args.waitSeconds) + L" s for the supervisor to end...\n");
    // Holding the block keeps it, and ControllerEnded in it, alive after the
    // supervisor has gone.
    const int polls = args.waitSeconds * 1000 / static_cast<int>(kWaitPollMs);
    for (int poll = 0;; ++poll) {
        // Probe first, read second: a supervisor that has gone set its flag
        // before it went, so the read sees it.
        const bool gone = !MutexExists(ctx.os.ProbeMutex(where.mutexName));
        if (!block.Read())
            return NoLock(ctx, where);
        if (block.Data().ControllerEnded) {
            ctx.os.Out(L"The supervisor has ended (ControllerEnded is set).\n");
            return ExitOk;
        }
        if (gone) return Fail(ctx, ExitCritical, L"the supervisor has gone without setting ControllerEnded");
        if (poll >= polls) break;
        ctx.sleeper.Sleep(kWaitPollMs);
    }
    ctx.os.Out(L"The supervisor has not ended within " + std::to_wstring(args.waitSeconds) +
               L" s; it is still stopping its workers.\n");
    return ExitWarning;
}

int Restart(ControlContext& ctx, const ControlTarget& target) {
    ReplMemManager block(ctx.sleeper);
    SupervisorLocation where;
    if (const int code = OpenForRequest(ctx, target, block, where)) return code;
    const bool quitting = block.Data().QuitRequested != 0;
    if (!BlockRequests(block).RequestRestart())
        return NoLock(ctx, where);
    ctx.os.Out(L"Restart requested for PRGPATH " + EscapeControlText(target.prgPath) + L" (block " +
               where.sharedMemoryName + L"): the workers are stopped and started again.\n");
    if (quitting) ctx.os.Out(L"Note: a quit is already under way; the supervisor ends all the same.\n");
    return ExitOk;
}

int Log(ControlContext& ctx, const ControlArgs& args, const ControlTarget& target) {
    if (target.wsPath.empty())
        return Fail(ctx, ExitUnknown, L"the working folder of PRGPATH " + target.prgPath +
                                          L" is not known: give WSPATH=<folder>");
    const wchar_t* kind = args.errors ? L"err" : L"trace";
    std::wstring path = target.wsPath;
    if (path.back() != L'\\' && path.back() != L'/') path += L'\\';
    path += DailyLogName(ctx.clock, kind);
    std::vector<std::wstring> lines;
    DWORD error = 0;
    // All lines are passed on in batches as they are read; the last N are
    // read from the end. Either way a large log is never held whole.
    std::wstring out;
    const auto flush = [&] {
        ctx.os.Out(out);
        out.clear();
    };
    const bool read = args.lines > 0 ? ReadLastLogLines(path, static_cast<size_t>(args.lines), lines, error)
                                     : ForEachLogLine(path,
                                                      [&](const std::wstring& line) {
                                                          out += EscapeControlText(line) + L"\n";
                                                          if (out.size() >= 32768) flush();
                                                      },
                                                      error);
    if (!read) {
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return Fail(ctx, ExitWarning, std::wstring(L"no ") + (args.errors ? L"error" : L"trace") +
                                              L" log for today: " + path +
                                              (args.errors ? L" (nothing was logged today)"
                                                           : L" (the supervisor writes one only with -TraceRepl)"));
        return Fail(ctx, ExitWarning, L"cannot read " + path + L" (error " + std::to_wstring(error) + L")");
    }
    for (const std::wstring& line : lines) out += EscapeControlText(line) + L"\n";
    if (!out.empty()) flush();
    return ExitOk;
}

int Metrics(ControlContext& ctx, const ControlArgs& args, const ControlTarget& target) {
    ControlArgs quiet = args;
    quiet.lines = 0;  // the error log's lines are counted, none is kept
    const StatusFacts facts = GatherStatus(quiet, target, ctx);
    const std::string text = FormatMetrics(facts, JudgeStatus(facts));
    if (args.textFileDir.empty()) {
        ctx.os.OutUtf8(text);
        return ExitOk;
    }
    std::wstring path = args.textFileDir;
    if (path.back() != L'\\' && path.back() != L'/') path += L'\\';
    path += L"tandrel.prom";
    // Written as "tandrel.prom.tmp" and moved into place: a text-file
    // collector reads *.prom only, and never half of one.
    DWORD error = 0;
    if (!fw::WriteFileAtomically(path, text, error))
        return Fail(ctx, ExitCritical, L"cannot write " + path + L" (error " + std::to_wstring(error) + L")");
    return ExitOk;
}

}  // namespace

int RunControl(const std::vector<std::wstring>& args, ControlContext& ctx) {
    ControlArgs parsed;
    std::wstring error;
    if (!ParseControlArgs(args, parsed, error)) {
        ctx.os.Err(L"Tandrelctl: " + error + L"\nRun \"Tandrelctl --help\" for the commands.\n");
        return ExitUnknown;
    }
    if (parsed.command == ControlCommand::Help) {
        ctx.os.Out(kUsage);
        return ExitOk;
    }
    const bool needPrgPath = parsed.command != ControlCommand::Log || parsed.wsPath.empty();
    ControlTarget target;
    if (!ResolveTarget(parsed, ctx.os, needPrgPath, target, error)) return Fail(ctx, ExitUnknown, error);

    switch (parsed.command) {
    case ControlCommand::Status: {
        const StatusFacts facts = GatherStatus(parsed, target, ctx);
        const StatusVerdict verdict = JudgeStatus(facts);
        ctx.os.Out(parsed.json ? FormatStatusJson(facts, verdict, ctx.clock)
                               : FormatStatusText(facts, verdict, ctx.clock));
        return verdict.exitCode;
    }
    case ControlCommand::Quit: return Quit(ctx, parsed, target);
    case ControlCommand::Restart: return Restart(ctx, target);
    case ControlCommand::Log: return Log(ctx, parsed, target);
    case ControlCommand::Metrics: return Metrics(ctx, parsed, target);
    default: return ExitUnknown;
    }
}
