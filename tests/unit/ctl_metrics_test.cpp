// Tandrelctl metrics: every worker named with valid label values, every
// family once, and the text file for an exporter written whole.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "Control.h"
#include "SupervisorState.h"

#include "ctl_test_support.h"

using namespace ctltest;

// The output is checked in four steps: the samples and their labels, the layout of the families,
// the same text through --textfile, and a run for an installation without a supervisor.
TEST_F(Control, MetricsNameEveryWorkerWithValidLabelsAndGoToAFileWhole) {
    Installation inst;
    ASSERT_NO_FATAL_FAILURE(inst.Supervisor());
    os.serviceState = SERVICE_RUNNING;
    os.serviceError = ERROR_SUCCESS;
    const ScratchDir dir(L"ctlmetrics");
    SupervisorState record = Record(inst);
    record.supervisor.lockGiveUps = 7;
    // Location IDs with everything a label value must escape or must not
    // carry raw.
    const std::wstring hostile = L"q\"b\\s\nn\x01\x7f \u00c4\U0001F600\xD800";
    // The exit code 3221225477 is above the signed 32-bit range, so the sample below would turn
    // negative if it were printed as signed. This worker's delay is also what raises
    // tandrel_status_code to 1.
    WorkerRecord delayed = Ended(Worker(WorkerKind::Push, hostile, WorkerState::Delayed, 0, 0, 6), 3221225477u, 4);
    delayed.notBefore = kNow + 56;
    record.workers = {Worker(WorkerKind::Relay, L"", WorkerState::Running, 100, 3600, 1),
                      Ended(Worker(WorkerKind::Push, L"P1", WorkerState::Running, 104, 20, 2), 250, 21), delayed};
    // Item 1 is the push worker of P1; its count returns as
    // tandrel_worker_overdue_terminations_total.
    record.workers[1].overdue = 1;
    dir.Write(L"Tandrel.state", SerializeState(record));

    // The exit code says whether the metrics were written, not how the supervisor fares: it is
    // ExitOk although the status code among the samples is 1.
    EXPECT_EQ(Run({L"metrics", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + dir.path}), ExitOk) << Narrow(os.err);
    const std::string text = os.outUtf8;
    // The quote, the backslash and the line feed take the label format's own escapes. A control
    // character first becomes text such as \x01, whose backslash is then escaped in turn. Letters
    // outside ASCII stay as UTF-8, and the half of a pair, which has no UTF-8 form, becomes
    // U+FFFD.
    const std::string h = "kind=\"push\",location=\"q\\\"b\\\\s\\nn\\\\x01\\\\x7F \xC3\x84\xF0\x9F\x98\x80\xEF\xBF\xBD\"";
    // The line end belongs to each text searched for, so that a value matches whole: "1" followed
    // by a line feed does not match 12.
    for (const std::string& line : {
             std::string("tandrel_status_code 1\n"),
             std::string("tandrel_supervisor_running 1\n"),
             std::string("tandrel_block_lock_obtained 1\n"),
             std::string("tandrel_block_lock_held_seconds 0\n"),
             std::string("tandrel_supervisor_heartbeat_age_seconds 2\n"),
             std::string("tandrel_supervisor_state{state=\"running\"} 1\n"),
             std::string("tandrel_supervisor_state{state=\"restarting\"} 0\n"),
             std::string("# TYPE tandrel_lock_give_ups_total counter\ntandrel_lock_give_ups_total 7\n"),
             std::string("tandrel_service_running 1\n"),
             std::string("tandrel_status_last_write_time_seconds{section=\"relay\"} ") + std::to_string(kNow - 3) + "\n",
             std::string("tandrel_worker_up{kind=\"relay\",location=\"\"} 1\n"),
             std::string("tandrel_worker_up{kind=\"push\",location=\"P1\"} 1\n"),
             "tandrel_worker_up{" + h + "} 0\n",
             "tandrel_worker_state{" + h + ",state=\"delayed\"} 1\n",
             "tandrel_worker_state{" + h + ",state=\"running\"} 0\n",
             "tandrel_worker_starts_total{" + h + "} 6\n",
             "tandrel_worker_last_exit_code{" + h + "} 3221225477\n",
             std::string("tandrel_worker_last_exit_code{kind=\"push\",location=\"P1\"} 250\n"),
             std::string("tandrel_worker_overdue_terminations_total{kind=\"push\",location=\"P1\"} 1\n"),
             std::string("tandrel_worker_start_time_seconds{kind=\"relay\",location=\"\"} ") +
                 std::to_string(kNow - 3600) + "\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    // Every family once, HELP and TYPE before its samples; counters so named.
    std::map<std::string, std::string> types;
    // This holds the family of the last HELP line, against which the TYPE line and the samples
    // after it are checked.
    std::string family;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# HELP ", 0) == 0) {
            // 7 is the length of "# HELP ", so the name runs from there to the next space.
            family = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_EQ(types.count(family), 0u) << family << " twice";
        } else if (line.rfind("# TYPE ", 0) == 0) {
            const std::string name = line.substr(7, line.find(' ', 7) - 7);
            // A TYPE line must come after its own family's HELP line.
            EXPECT_EQ(name, family);
            // The type is the word after the last space.
            types[name] = line.substr(line.rfind(' ') + 1);
            // This checks both directions: a counter ends in _total, and nothing else does. The
            // size test comes first because size() - 6 would wrap around for a shorter name.
            EXPECT_EQ(types[name] == "counter", name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0)
                << name;
        } else {
            EXPECT_EQ(line.compare(0, family.size(), family), 0) << line;
            // A sample before its family's TYPE line fails here.
            EXPECT_TRUE(types.count(family)) << line;
        }
    }
    // Lines end in a bare line feed, also on Windows.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    KeepMetricsSample(L"ctl_unit_workers.prom", text);

    // --textfile: the same text, moved into place whole; nothing else left.
    const ScratchDir out(L"ctlprom");
    EXPECT_EQ(Run({L"metrics", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + dir.path, L"--textfile", out.path}), ExitOk)
        << Narrow(os.err);
    EXPECT_EQ(os.outUtf8, text);  // nothing on standard output the second time but the first run's text
    // Binary mode keeps the C library from turning CR LF into LF, which would hide a difference
    // from the text.
    FILE* f = _wfopen((out.path + L"\\tandrel.prom").c_str(), L"rb");
    ASSERT_NE(f, nullptr);
    std::string written;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) written.append(buf, n);
    fclose(f);
    EXPECT_EQ(written, text);
    WIN32_FIND_DATAW fd;
    // The first entry is already in fd when the search opens, hence the loop that tests at its
    // end.
    fw::UniqueFind find(::FindFirstFileW((out.path + L"\\*").c_str(), &fd));
    int files = 0;
    if (find) {
        do {
            // The entries "." and ".." are directories and must not be counted.
            if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++files;
        } while (::FindNextFileW(find.get(), &fd));
    }
    // A temporary file left behind by the move would make this 2.
    EXPECT_EQ(files, 1);

    // Missing folders are not created: the command fails, and its message names the whole target
    // path with Windows' error for a path not found.
    EXPECT_EQ(Run({L"metrics", L"PRGPATH=" + inst.prgPath, L"--textfile", out.path + L"\\absent\\deeper"}),
              ExitCritical);
    EXPECT_NE(os.err.find(L"cannot write " + out.path + L"\\absent\\deeper\\tandrel.prom (error 3)"),
              std::wstring::npos)
        << Narrow(os.err);

    // Nothing runs: the families that say so, and nothing invalid.
    os.outUtf8.clear();
    // No supervisor is started for this one, so status is critical (code 2) while metrics itself
    // still succeeds.
    Installation none;
    EXPECT_EQ(Run({L"metrics", L"PRGPATH=" + none.prgPath}), ExitOk);
    EXPECT_NE(os.outUtf8.find("tandrel_supervisor_running 0\n"), std::string::npos) << os.outUtf8;
    EXPECT_NE(os.outUtf8.find("tandrel_status_code 2\n"), std::string::npos) << os.outUtf8;
    // The search covers HELP and TYPE lines too, so without workers their families are left out
    // altogether.
    EXPECT_EQ(os.outUtf8.find("tandrel_worker_"), std::string::npos) << os.outUtf8;
    // The leading line feed ties the name to the start of a line.
    EXPECT_NE(os.outUtf8.find("\ntandrel_block_lock_obtained 0\n"), std::string::npos) << os.outUtf8;
    EXPECT_NE(os.outUtf8.find("\ntandrel_block_lock_held_seconds 0\n"), std::string::npos) << os.outUtf8;
    KeepMetricsSample(L"ctl_unit_nothing_runs.prom", os.outUtf8);
}

// A word held for good: the heartbeat is fresh and every worker up, so only
// these gauges can tell; they come on every run.
TEST_F(Control, MetricsSayWhetherTheLockWordWasObtainedAndHowLongItIsHeld) {
    Installation inst;
    ASSERT_NO_FATAL_FAILURE(inst.Supervisor());
    // The test takes the lock itself and keeps it through all the runs below, so the command
    // cannot obtain it.
    ASSERT_TRUE(inst.block.Lock());
    const ScratchDir dir(L"ctlheld");
    SupervisorState record = Record(inst);
    record.workers = {Worker(WorkerKind::Relay, L"", WorkerState::Running, 100, 3600, 1)};
    // The held time comes from the record if it has one, else from the command's own wait, and is
    // capped by the supervisor's age. With held since 900 s and started 300 s ago, the result is
    // 300.
    const struct {
        const char* what;
        int64_t heldSince;  // in the supervisor's record; 0: none
        int64_t started;
        const char* held;
    } cases[] = {
        {"the supervisor has seen it held for 4 minutes", kNow - 240, kNow - 7200, "240"},
        {"the supervisor has not given up yet: this tool's own wait", 0, kNow - 7200, "10"},
        {"never longer than the supervisor has run", kNow - 900, kNow - 300, "300"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        record.supervisor.lockHeldSince = c.heldSince;
        record.supervisor.started = c.started;
        dir.Write(L"Tandrel.state", SerializeState(record));
        // The output of the case before must go, or its samples could satisfy the searches.
        os.outUtf8.clear();
        EXPECT_EQ(Run({L"metrics", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + dir.path}), ExitOk);
        const std::string& text = os.outUtf8;
        EXPECT_NE(text.find("tandrel_status_code 2\n"), std::string::npos) << text;
        EXPECT_NE(text.find("tandrel_block_lock_obtained 0\n"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("tandrel_block_lock_held_seconds ") + c.held + "\n"), std::string::npos) << text;
        // The worker still counts as up, so the lock gauges and the status code carry the news
        // alone.
        EXPECT_NE(text.find("tandrel_worker_up{kind=\"relay\",location=\"\"} 1\n"), std::string::npos) << text;
    }
    // The record on disk is still that of the last case, hence 300 s and not 900.
    EXPECT_EQ(Run({L"status", L"PRGPATH=" + inst.prgPath, L"WSPATH=" + dir.path}), ExitCritical);
    EXPECT_NE(os.out.find(L"the block's lock was not obtained: held for 300 s"), std::wstring::npos) << Narrow(os.out);
}
