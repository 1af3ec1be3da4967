// Tandrelctl metrics: the state status looks at, in the metrics text
// exposition format, for a server's exporter to serve (its text-file
// collector reads the file that --textfile writes).
#include "StatusFormat.h"
#include "TextUtil.h"
#include "TandrelVersion.h"

namespace {

// A label value: backslash, quote and line feed escaped as the format wants
// them; other control characters, which no metrics system should get raw,
// written as the visible text \xHH. (Half a surrogate pair becomes U+FFFD in
// the UTF-8.)
std::string LabelValue(const std::wstring& text) {
    std::wstring out;
    for (const wchar_t c : text) {
        wchar_t hex[16];
        if (c == L'\\') {
            out += L"\\\\";
        } else if (c == L'"') {
            out += L"\\\"";
        } else if (c == L'\n') {
            out += L"\\n";
        } else if (c < 0x20 || c == 0x7F) {
            _snwprintf(hex, 16, L"\\\\x%02X", static_cast<unsigned>(c));
            hex[15] = L'\0';
            out += hex;
        } else {
            out += c;
        }
    }
    return ToUtf8(out);
}

class Writer {
public:
    // HELP and TYPE of a family, written with its first sample: a family
    // without samples is left out.
    void Family(const char* name, const char* type, const char* help) {
        pending_ = std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    void Sample(const char* name, const std::string& labels, int64_t value) {
        text_ += pending_;
        pending_.clear();
        text_ += name;
        if (!labels.empty()) text_ += "{" + labels + "}";
        text_ += " " + std::to_string(value) + "\n";
    }
    std::string Done() const { return text_; }

private:
    std::string text_;
    std::string pending_;
};

std::string Label(const char* name, const std::wstring& value) {
    return std::string(name) + "=\"" + LabelValue(value) + "\"";
}

std::string WorkerLabels(const WorkerRecord& w) {
    return Label("kind", WorkerKindName(w.kind)) + "," + Label("location", w.location);
}

const WorkerState kWorkerStates[] = {WorkerState::Running, WorkerState::Delayed, WorkerState::Stopped,
                                     WorkerState::Waiting, WorkerState::Ending};
const SupervisorRunState kRunStates[] = {SupervisorRunState::Starting, SupervisorRunState::Running,
                                         SupervisorRunState::Restarting, SupervisorRunState::Quitting,
                                         SupervisorRunState::Ended};

}  // namespace

std::string FormatMetrics(const StatusFacts& r, const StatusVerdict& v) {
    Writer m;
    m.Family("tandrel_metrics_time_seconds", "gauge", "When Tandrelctl gathered these values (Unix time).");
    m.Sample("tandrel_metrics_time_seconds", "", r.now);
    m.Family("tandrel_info", "gauge", "The product path looked at and the version of Tandrelctl.");
    m.Sample("tandrel_info", Label("prgpath", r.target.prgPath) + "," + Label("version", FromUtf8(TANDREL_VERSION_TEXT)), 1);
    m.Family("tandrel_status_code", "gauge", "The verdict of Tandrelctl status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.");
    m.Sample("tandrel_status_code", "", v.exitCode);

    // On every run, so that a word held for good shows even where nothing
    // else of the block can be read.
    m.Family("tandrel_block_lock_obtained", "gauge",
             "1 when Tandrelctl obtained the block's lock word within its wait and read the block; 0 otherwise.");
    m.Sample("tandrel_block_lock_obtained", "", r.lockObtained ? 1 : 0);
    m.Family("tandrel_block_lock_held_seconds", "gauge",
             "How long the block's lock word has been held where Tandrelctl could not obtain it (at least its own "
             "wait); 0 when it obtained it or opened no block.");
    m.Sample("tandrel_block_lock_held_seconds", "", r.lockHeldSeconds);

    m.Family("tandrel_supervisor_running", "gauge", "1 while the supervisor process runs (its mutex exists).");
    m.Sample("tandrel_supervisor_running", "", r.supervisor.found ? 1 : 0);

    // The record's values count only where it is the running supervisor's.
    const bool record = r.supervisor.found && r.record.found && !r.record.otherBlock;
    const SupervisorRecord& sup = r.record.state.supervisor;
    if (record) {
        m.Family("tandrel_supervisor_start_time_seconds", "gauge", "When the supervisor started (Unix time).");
        m.Sample("tandrel_supervisor_start_time_seconds", "", sup.started);
        m.Family("tandrel_supervisor_heartbeat_age_seconds", "gauge",
                 "Seconds since the supervisor's loop last turned; renewed every few seconds while it works.");
        m.Sample("tandrel_supervisor_heartbeat_age_seconds", "", r.record.heartbeatAge);
        m.Family("tandrel_supervisor_state", "gauge", "1 for the state the supervisor is in.");
        for (SupervisorRunState s : kRunStates)
            m.Sample("tandrel_supervisor_state", Label("state", SupervisorRunStateName(s)), s == sup.state ? 1 : 0);
        m.Family("tandrel_lock_give_ups_total", "counter", "Lock operations of the supervisor that gave up waiting.");
        m.Sample("tandrel_lock_give_ups_total", "", sup.lockGiveUps);
        m.Family("tandrel_lock_takeovers_total", "counter", "Lock words taken over from a holder that had ended.");
        m.Sample("tandrel_lock_takeovers_total", "", sup.lockTakeovers);
    }

    m.Family("tandrel_service_installed", "gauge", "1 when the service is installed.");
    m.Sample("tandrel_service_installed", "",
             r.serviceState != 0 || r.serviceError != ERROR_SERVICE_DOES_NOT_EXIST ? 1 : 0);
    m.Family("tandrel_service_running", "gauge", "1 while the service runs.");
    m.Sample("tandrel_service_running", "", r.serviceState == SERVICE_RUNNING ? 1 : 0);

    if (r.lockObtained) {
        const std::pair<const wchar_t*, const SectionReport*> sections[] = {{L"relay", &r.relay}, {L"push", &r.push}};
        m.Family("tandrel_status_last_write_time_seconds", "gauge",
                 "When the worker program last wrote the status section (Unix time; 0: never).");
        for (const auto& [name, s] : sections)
            m.Sample("tandrel_status_last_write_time_seconds", Label("section", name), s->lastTime);
        m.Family("tandrel_status_stale", "gauge",
                 "1 when the status section was never written, is older than the stale limit or lies in the future.");
        for (const auto& [name, s] : sections) m.Sample("tandrel_status_stale", Label("section", name), s->stale ? 1 : 0);
    }

    if (record && !r.record.state.workers.empty()) {
        const std::vector<WorkerRecord>& workers = r.record.state.workers;
        m.Family("tandrel_worker_up", "gauge", "1 while the worker's process runs.");
        for (const WorkerRecord& w : workers)
            m.Sample("tandrel_worker_up", WorkerLabels(w), w.state == WorkerState::Running ? 1 : 0);
        m.Family("tandrel_worker_state", "gauge",
                 "1 for the state the worker is in (delayed: held back by its crash-loop delay).");
        for (const WorkerRecord& w : workers)
            for (WorkerState s : kWorkerStates)
                m.Sample("tandrel_worker_state", WorkerLabels(w) + "," + Label("state", WorkerStateName(s)),
                         s == w.state ? 1 : 0);
        m.Family("tandrel_worker_start_time_seconds", "gauge", "When the running worker started (Unix time).");
        for (const WorkerRecord& w : workers)
            if (w.state == WorkerState::Running) m.Sample("tandrel_worker_start_time_seconds", WorkerLabels(w), w.started);
        m.Family("tandrel_worker_starts_total", "counter", "Starts of the worker since the supervisor started.");
        for (const WorkerRecord& w : workers) m.Sample("tandrel_worker_starts_total", WorkerLabels(w), w.starts);
        m.Family("tandrel_worker_last_exit_code", "gauge", "The exit code of the worker's last end.");
        for (const WorkerRecord& w : workers)
            if (w.hasExit) m.Sample("tandrel_worker_last_exit_code", WorkerLabels(w), w.exitCode);
        m.Family("tandrel_worker_last_exit_time_seconds", "gauge", "When the worker last ended (Unix time).");
        for (const WorkerRecord& w : workers)
            if (w.hasExit) m.Sample("tandrel_worker_last_exit_time_seconds", WorkerLabels(w), w.exitTime);
        m.Family("tandrel_worker_overdue_terminations_total", "counter",
                 "Terminations of the worker for running longer than its limit.");
        for (const WorkerRecord& w : workers)
            m.Sample("tandrel_worker_overdue_terminations_total", WorkerLabels(w), w.overdue);
    }

    if (r.errorLogFound) {
        m.Family("tandrel_error_log_lines", "gauge",
                 "Lines in today's error log, counted in its last 16 MiB (a lower bound for a larger log).");
        m.Sample("tandrel_error_log_lines", "", static_cast<int64_t>(r.errorLogLineCount));
    }
    return m.Done();
}
