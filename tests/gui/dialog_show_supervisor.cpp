// Holds the mutex and the block of a PRGPATH the way a running supervisor and
// its workers would, so that "Tandrel.exe PRGPATH=<same>" shows the dialog
// with live data. Usage: dialog_show_supervisor <PRGPATH> [seconds]
// Ends after the given seconds (default 60), or once a quit was requested,
// after setting ControllerEnded as the supervisor would.
#include <cstdio>
#include <cwchar>
#include <ctime>
#include <string>

#include <windows.h>

#include "Handles.h"
#include "ReplMemManager.h"
#include "TextUtil.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fwprintf(stderr, L"usage: dialog_show_supervisor <PRGPATH> [seconds]\n");
        return 2;
    }
    const std::wstring prgPath = ToUpper(argv[1]);
    const int seconds = argc > 2 ? _wtoi(argv[2]) : 60;

    fw::UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, MutexNameOf(prgPath).c_str()));
    if (!mutex || ::GetLastError() == ERROR_ALREADY_EXISTS) {
        std::fwprintf(stderr, L"a supervisor for this PRGPATH is already running\n");
        return 1;
    }
    ReplMemManager block;
    if (!block.Attach(SharedMemoryNameOf(prgPath).c_str())) return 1;

    const int64_t now = _time64(nullptr);
    ReplMemData& d = block.Data();
    block.SetPrgPath(prgPath.c_str());
    d.Initialized = 1;
    CopyBounded(d.PushStatus.Files, kFilesUnits,
                L"BERLIN: 12 files, last ART_100234.dat\nHAMBURG: 3 files, last BOM_7781.xml\nMUENCHEN: idle");
    CopyBounded(d.RelayStatus.Files, kFilesUnits, L"relay queue: 4 files\nlast: ART_100236.dat (18 KB)");
    d.PushStatus.StartTime = now - 2 * 3600 - 5 * 60;
    d.RelayStatus.StartTime = now - 26 * 3600 - 17 * 60;
    const wchar_t* answers[] = {L"Close",       L"Quit",      L"Restart",
                                L" running time (Starttime - LastTime): ",
                                L"Tandrel is waiting while Workerprograms terminate...",
                                L"Tandrel will restart Workerprograms ...",
                                L"Push Files", L"Relay Files"};
    for (int i = 0; i < 8; ++i) block.SetText(i, answers[i]);
    d.TextsValid = 1;
    d.PushStatus.LastTime = d.RelayStatus.LastTime = now;
    if (!block.Write()) return 1;

    for (int i = 0; i < seconds; ++i) {
        ::Sleep(1000);
        if (!block.Read()) continue;
        if (block.Data().QuitRequested) {
            ::Sleep(3000);  // the workers take a moment to end
            block.Read();
            block.Data().ControllerEnded = 1;
            block.Write();
            return 0;
        }
        // Workers restart when asked: the push side starts again.
        if (block.Data().StopPushOrig) {
            block.Data().StopPushOrig = 0;
            block.Data().StopRelay = 0;
            block.Data().PushStatus.StartTime = _time64(nullptr);
        }
        block.Data().PushStatus.LastTime = block.Data().RelayStatus.LastTime = _time64(nullptr);
        block.Write();
    }
    return 0;
}
