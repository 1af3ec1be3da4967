#include "Dialog.h"

namespace fw {

INT_PTR Dialog::DoModal(HINSTANCE instance, HWND parent) {
    if (!instance) instance = ::GetModuleHandleW(nullptr);
    createError_ = 0;
    ::SetLastError(0);
    const INT_PTR result = ::DialogBoxParamW(instance, MAKEINTRESOURCEW(templateId_), parent, &Dialog::Procedure,
                                             reinterpret_cast<LPARAM>(this));
    if (result == -1) createError_ = ::GetLastError();
    hwnd_ = nullptr;
    return result;
}

void Dialog::EndDialog(INT_PTR result) {
    if (hwnd_) ::EndDialog(hwnd_, result);
}

bool Dialog::SetItemText(int id, const wchar_t* text) {
    return hwnd_ && ::SetDlgItemTextW(hwnd_, id, text ? text : L"") != FALSE;
}

void Dialog::SetIcon(HICON icon, bool big) {
    if (hwnd_) ::SendMessageW(hwnd_, WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon));
}

bool Dialog::OnMessage(UINT, WPARAM, LPARAM, INT_PTR&) { return false; }

INT_PTR Dialog::Route(UINT message, WPARAM wParam, LPARAM lParam) {
    INT_PTR result = FALSE;
    if (OnMessage(message, wParam, lParam, result)) return result;
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
        case IDOK:
            OnOK();
            return TRUE;
        case IDCANCEL:
            OnCancel();
            return TRUE;
        }
    }
    return FALSE;
}

INT_PTR CALLBACK Dialog::Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<Dialog*>(lParam);
        ::SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        self->hwnd_ = hwnd;
        return self->OnInitDialog();
    }
    auto* self = reinterpret_cast<Dialog*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
    // Messages before WM_INITDIALOG (WM_SETFONT and the like) find no object.
    if (!self) return FALSE;
    const INT_PTR result = self->Route(message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        self->hwnd_ = nullptr;
    }
    return result;
}

}  // namespace fw
