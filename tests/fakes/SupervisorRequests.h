// The requests a supervisor posts into slots 0 to 11 at start-up, written out
// once for the tests (independently of the controller's own table).
#pragma once

namespace fakes {

inline const wchar_t* const kSupervisorRequests[12] = {
    L"#TxREPL601 Close",
    L"#TxREPL602 Quit",
    L"#TxREPL603 Restart",
    L"#TxREPL604  running time (Starttime - LastTime): ",
    L"#TxREPL605 Tandrel is waiting while Workerprogramms terminate...",
    L"#TxREPL606 Tandrel will restart Workerprogramms ...",
    L"#TxREPL607 Push Files",
    L"#TxREPL608 Relay Files",
    L"$(REPL_UPDATEFILEDATA:-)",
    L"$(REPL_KeepLogFileDays:-14)",
    L"$(REPL_RESTART_REPLICATOR:-60)",
    L"<<<<LOCATIONS>>>>",
};

}  // namespace fakes
