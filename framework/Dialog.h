// Our thin modal-dialog layer: a dialog from a template resource, run with
// DialogBoxParamW. The object rides in the window's DWLP_USER slot from
// WM_INITDIALOG on; one static procedure forwards every message to it.
//
// Message routing, in this order:
//   1. OnMessage, the derived class's message table: it answers the messages
//      it knows and says so;
//   2. WM_COMMAND with IDOK or IDCANCEL goes to OnOK / OnCancel (the dialog
//      manager also turns Enter, Esc and the close box into these);
//   3. everything else gets the dialog manager's default handling.
#pragma once

#include <windows.h>

namespace fw {

class Dialog {
public:
    explicit Dialog(int templateId) : templateId_(templateId) {}
    virtual ~Dialog() = default;
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Shows the dialog modally and returns the value given to EndDialog, or -1
    // when the window could not be created (the system error is then in
    // CreateError()).
    INT_PTR DoModal(HINSTANCE instance, HWND parent = nullptr);

    HWND Handle() const { return hwnd_; }
    int TemplateId() const { return templateId_; }
    DWORD CreateError() const { return createError_; }

    // Virtual so that a dialog's logic can be exercised without a window.
    virtual void EndDialog(INT_PTR result);
    virtual bool SetItemText(int id, const wchar_t* text);

    void SetIcon(HICON icon, bool big);

protected:
    // WM_INITDIALOG. TRUE lets the dialog manager set the focus.
    virtual BOOL OnInitDialog() { return TRUE; }
    // IDOK: ends the dialog with IDOK.
    virtual void OnOK() { EndDialog(IDOK); }
    // IDCANCEL: ends the dialog with IDCANCEL.
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    // The message table of a derived dialog. Returns true when the message
    // was handled; result is then the dialog procedure's answer (TRUE, or the
    // value itself for the messages whose answer is a value, such as
    // WM_QUERYDRAGICON). false passes the message on.
    virtual bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result);

    // One message through the routing above, as the procedure does it; a
    // derived class (or a test through one) can drive it without a window.
    INT_PTR Route(UINT message, WPARAM wParam, LPARAM lParam);

private:
    static INT_PTR CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    int templateId_;
    HWND hwnd_ = nullptr;
    DWORD createError_ = 0;
};

}  // namespace fw
