#include "TandrelDlg.h"

#include <cwchar>
#include <ctime>

#include "BlockRequests.h"
#include "TandrelApp.h"
#include "TextUtil.h"
#include "resource.h"

namespace {

// BeginPaint/EndPaint as one owner.
class PaintScope {
public:
    explicit PaintScope(HWND hwnd) : hwnd_(hwnd), dc_(::BeginPaint(hwnd, &ps_)) {}
    ~PaintScope() { ::EndPaint(hwnd_, &ps_); }
    PaintScope(const PaintScope&) = delete;
    PaintScope& operator=(const PaintScope&) = delete;
    HDC dc() const { return dc_; }

private:
    HWND hwnd_;
    PAINTSTRUCT ps_{};
    HDC dc_;
};

// Local time of t as "%H:%M.%S"; empty when t has no local time.
std::wstring LocalClockText(int64_t t, IClock& clock) {
    struct tm local {};
    if (!clock.ToLocal(t, local)) return std::wstring();
    wchar_t text[32];
    if (::wcsftime(text, 32, L"%H:%M.%S", &local) == 0) return std::wstring();
    return text;
}

}  // namespace

CTandrelDlg::CTandrelDlg(IClock& clock)
    : fw::Dialog(IDD_TANDREL_DIALOG),
      icon(::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME))),
      clock_(clock) {}

CTandrelDlg::~CTandrelDlg() = default;

std::wstring CTandrelDlg::InformationText(const ReplMemManager& mem) {
    const ReplMemData& data = mem.Data();
    std::wstring text = BoundedText(data.PrgPath, kPrgPathUnits);
    text += L'\n';
    text += mem.TextOf(TextPushFiles);
    text += L'\n';
    text += BoundedText(data.PushStatus.Files, kFilesUnits);
    text += L"\n\n";
    text += mem.TextOf(TextRelayFiles);
    text += L'\n';
    text += BoundedText(data.RelayStatus.Files, kFilesUnits);
    return text;
}

CTandrelDlg::StatusLines CTandrelDlg::ChooseStatusLines(const ReplMemManager& mem, IClock& clock) {
    const ReplMemData& data = mem.Data();
    StatusLines lines;
    if (data.QuitRequested && data.ControllerEnded) {
        lines.upper = L".....";
        lines.endDialog = true;
    } else if (data.QuitRequested) {
        lines.upper = mem.TextOf(TextWaiting);
    } else if (data.StopPushOrig) {
        lines.upper = mem.TextOf(TextRestarting);
    } else {
        lines.upper = mem.TextOf(TextPushFiles);
        lines.upper += mem.TextOf(TextRunningTime);
        lines.upper += RunningTimeText(data.PushStatus.StartTime, data.PushStatus.LastTime, clock);
        lines.lower = mem.TextOf(TextRelayFiles);
        lines.lower += mem.TextOf(TextRunningTime);
        lines.lower += RunningTimeText(data.RelayStatus.StartTime, data.RelayStatus.LastTime, clock);
    }
    return lines;
}

std::wstring CTandrelDlg::RunningTimeText(int64_t startTime, int64_t lastTime, IClock& clock) {
    // The times come from the worker side: subtract without signed overflow.
    const int64_t d = static_cast<int64_t>(static_cast<uint64_t>(lastTime) - static_cast<uint64_t>(startTime));
    const int hours = static_cast<int>(d / 3600);
    const int minutes = static_cast<int>((d % 3600) / 60);
    const std::wstring start = LocalClockText(startTime, clock);
    const std::wstring last = LocalClockText(lastTime, clock);
    wchar_t text[96];
    _snwprintf(text, 96, L" %d:%2.2d   (%s  -  %s)", hours, minutes, start.c_str(), last.c_str());
    text[95] = L'\0';
    return text;
}

const ReplMemManager& CTandrelDlg::Texts() const {
    // Never attached: its TextOf yields the built-in texts.
    static const ReplMemManager builtIn;
    return memManager ? *memManager : builtIn;
}

void CTandrelDlg::SetCaptions() {
    const ReplMemManager& texts = Texts();
    SetItemText(IDC_RESTART, texts.TextOf(TextRestart));
    SetItemText(IDCANCEL, texts.TextOf(TextQuit));
    SetItemText(IDOK, texts.TextOf(TextClose));
}

BOOL CTandrelDlg::OnInitDialog() {
    fw::Dialog::OnInitDialog();
    SetIcon(icon, true);
    SetIcon(icon, false);
    ::SetTimer(Handle(), kStatusTimerId, kStatusTimerMs, nullptr);
    // The block is attached but not read yet, so this is normally 0 and the
    // built-in captions replace the template's.
    textsApplied = Texts().TextsValid();
    SetCaptions();
    return TRUE;
}

// Close ends only the monitor (result 1); the block is not touched.
void CTandrelDlg::OnOK() { fw::Dialog::OnOK(); }

// Quit, Esc and the close box ask the controller to quit; the dialog stays
// and ends itself once the controller reports that it has ended.
void CTandrelDlg::OnCancel() { PostRequest(Pending::Quit); }

void CTandrelDlg::OnRestart() { PostRequest(Pending::Restart); }

void CTandrelDlg::PostRequest(Pending request) {
    if (!memManager) return;
    // A quit outranks a restart still waiting for the lock.
    if (pending_ != Pending::Quit) pending_ = request;
    if (memManager->Read()) PostPending();
}

void CTandrelDlg::PostPending() {
    if (pending_ == Pending::None) return;
    BlockRequests requests(*memManager);
    const bool posted = pending_ == Pending::Quit ? requests.RequestQuit() : requests.RequestRestart();
    if (posted) pending_ = Pending::None;
}

void CTandrelDlg::OnStatusTimer(UINT_PTR timerId) {
    if (timerId != kStatusTimerId || !memManager || !memManager->Read()) return;
    PostPending();
    SetItemText(kInfoTextId, InformationText(*memManager).c_str());
    const StatusLines lines = ChooseStatusLines(*memManager, clock_);
    if (lines.endDialog) EndDialog(kControllerEndedResult);
    SetItemText(IDC_STATUS_PUSH, lines.upper.c_str());
    SetItemText(IDC_STATUS_RELAY, lines.lower.c_str());
    // Once only: later changes of the slot texts do not reach the captions.
    if (textsApplied == 0 && memManager->TextsValid() != 0) {
        textsApplied = memManager->TextsValid();
        SetCaptions();
    }
}

bool CTandrelDlg::OnPaint() {
    HWND hwnd = Handle();
    if (!hwnd || !::IsIconic(hwnd)) return false;
    PaintScope paint(hwnd);
    ::SendMessageW(hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(paint.dc()), 0);
    RECT client{};
    ::GetClientRect(hwnd, &client);
    const int x = (client.right - client.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
    ::DrawIcon(paint.dc(), x, y, icon);
    return true;
}

bool CTandrelDlg::OnMessage(UINT message, WPARAM wParam, LPARAM, INT_PTR& result) {
    switch (message) {
    case WM_PAINT:
        result = TRUE;
        return OnPaint();
    case WM_QUERYDRAGICON:
        result = reinterpret_cast<INT_PTR>(icon);
        return true;
    case WM_TIMER:
        OnStatusTimer(wParam);
        return false;  // the default handling follows
    case WM_COMMAND:
        if (LOWORD(wParam) == IDC_RESTART && HIWORD(wParam) == BN_CLICKED) {
            OnRestart();
            result = TRUE;
            return true;
        }
        return false;
    }
    return false;
}

INT_PTR CTandrelApp::RunDialog() {
    CTandrelDlg dialog(clock_);
    dialog.memManager = &replMem_;
    return dialog.DoModal(Instance());
}
