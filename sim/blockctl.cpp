// blockctl.exe: looks at a shared block and sets its request flags from
// outside, for the demo and for tests.
//   blockctl show PRGPATH
//   blockctl quit PRGPATH [SECONDS]
//   blockctl restart PRGPATH
//   blockctl wait-ended PRGPATH SECONDS
//   blockctl lock PRGPATH
// A block lives only while some process holds it: "quit" with SECONDS waits
// for ControllerEnded in the same process, so the block cannot vanish between
// the request and the wait.
// Exit codes: 0 done, 1 the block could not be used or the wait timed out,
// 2 usage.
#include <cwchar>
#include <string>

#include <windows.h>

#include "Clock.h"
#include "BlockRequests.h"
#include "ReplMemManager.h"
#include "SimCore.h"
#include "TextUtil.h"

namespace {

// Console: wide output as it is. Redirected (a file or a pipe, as under a
// test or a shell): UTF-8 bytes.
void Out(const std::wstring& text) {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    DWORD written = 0;
    if (::GetConsoleMode(out, &mode)) {
        ::WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    const std::string bytes = ToUtf8(text);
    ::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void Line(const std::wstring& text) { Out(text + L"\n"); }

std::wstring TimeText(int64_t t) {
    std::wstring text = std::to_wstring(t);
    if (t == 0) return text;
    wchar_t local[25];
    FormatCtime24(SystemClock(), t, local);
    return text + L" (" + local + L")";
}

// A Files text: one indented output line per line of the text.
void ShowFiles(const wchar_t* field) {
    std::wstring line;
    for (wchar_t c : BoundedText(field, kFilesUnits) + L"\n") {
        if (c == L'\n') {
            if (!line.empty() && line.back() == L'\r') line.pop_back();
            if (!line.empty()) Line(L"    " + sim::EscapeControls(line));
            line.clear();
        } else {
            line += c;
        }
    }
}

int Show(ReplMemManager& block, const std::wstring& name) {
    if (!block.Read()) {
        Line(L"lock not obtained: " + name);
        return 1;
    }
    const ReplMemData& d = block.Data();
    Line(L"block           : " + name);
    Line(L"note            : attaching creates an empty block when nobody holds it; all zeros then");
    Line(L"Initialized     : " + std::to_wstring(d.Initialized));
    Line(L"ControllerEnded : " + std::to_wstring(d.ControllerEnded));
    Line(L"QuitRequested   : " + std::to_wstring(d.QuitRequested));
    Line(L"StopPushOrig    : " + std::to_wstring(d.StopPushOrig));
    Line(L"StopRelay       : " + std::to_wstring(d.StopRelay));
    Line(L"PrgPath         : " + sim::EscapeControls(BoundedText(d.PrgPath, kPrgPathUnits)));
    Line(L"TextsValid      : " + std::to_wstring(d.TextsValid));
    for (int i = 0; i < kTextSlots; ++i) {
        wchar_t label[32];
        _snwprintf(label, 32, L"slot %2d         : ", i);
        label[31] = L'\0';
        Line(label + sim::EscapeControls(BoundedText(d.Texts[i], kTextSlotUnits)));
    }
    Line(L"Relay StartTime : " + TimeText(d.RelayStatus.StartTime));
    Line(L"Relay LastTime  : " + TimeText(d.RelayStatus.LastTime));
    Line(L"Relay Files     :");
    ShowFiles(d.RelayStatus.Files);
    Line(L"Push StartTime  : " + TimeText(d.PushStatus.StartTime));
    Line(L"Push LastTime   : " + TimeText(d.PushStatus.LastTime));
    Line(L"Push Files      :");
    ShowFiles(d.PushStatus.Files);
    return 0;
}

int Request(ReplMemManager& block, bool quit) {
    if (!block.Read() || !(quit ? BlockRequests(block).RequestQuit() : BlockRequests(block).RequestRestart())) {
        Line(L"lock not obtained");
        return 1;
    }
    Line(quit ? L"requested: quit (QuitRequested, StopRelay, StopPushOrig set)"
              : L"requested: restart (StopRelay, StopPushOrig set)");
    return 0;
}

// SECONDS as a whole number; -1 when it is not one.
long SecondsOf(const wchar_t* text) {
    wchar_t* end = nullptr;
    const long seconds = std::wcstol(text, &end, 10);
    return (end == text || *end != L'\0' || seconds < 0) ? -1 : seconds;
}

int WaitEnded(ReplMemManager& block, long seconds) {
    if (block.Read() && !block.Data().Initialized)
        Line(L"note: Initialized is 0, no supervisor has written this block (or nobody held it)");
    const ULONGLONG until = ::GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
    for (;;) {
        if (block.Read() && block.Data().ControllerEnded) {
            Line(L"ControllerEnded: 1");
            return 0;
        }
        if (::GetTickCount64() >= until) break;
        ::Sleep(250);
    }
    Line(L"ControllerEnded: 0 after " + std::to_wstring(seconds) + L" s");
    return 1;
}

// Takes the lock and ends without freeing it, as a party that dies inside
// its locked section does: the word stays 1 while anyone holds the block.
int LeaveLocked(ReplMemManager& block) {
    if (!block.Lock()) {
        Line(L"lock not obtained");
        return 1;
    }
    Line(L"lock taken and left held");
    return 0;
}

int Usage() {
    Line(L"usage: blockctl show PRGPATH | quit PRGPATH [SECONDS] | restart PRGPATH | wait-ended PRGPATH SECONDS | "
         L"lock PRGPATH");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return Usage();
    const std::wstring command = argv[1];
    const std::wstring name = SharedMemoryNameOf(argv[2]);
    const bool known = command == L"show" || command == L"quit" || command == L"restart" || command == L"lock" ||
                       (command == L"wait-ended" && argc >= 4);
    if (!known) return Usage();
    long seconds = -1;
    if (argc >= 4) {
        seconds = SecondsOf(argv[3]);
        if (seconds < 0) {
            Line(L"SECONDS must be a whole number");
            return 2;
        }
    }

    ReplMemManager block;
    // A party of this system, as the dialog and Tandrelctl are: it notes
    // itself while it holds the word ("lock" leaves that note behind).
    block.NoteHolderIdentity();
    if (!block.Attach(name.c_str())) {
        Line(L"cannot open the block: " + name);
        return 1;
    }
    if (command == L"show") return Show(block, name);
    if (command == L"quit") {
        const int result = Request(block, true);
        return (result != 0 || seconds < 0) ? result : WaitEnded(block, seconds);
    }
    if (command == L"restart") return Request(block, false);
    if (command == L"lock") return LeaveLocked(block);
    return WaitEnded(block, seconds);
}
