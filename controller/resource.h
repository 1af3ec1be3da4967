// Resource identifiers of Tandrel.exe.
#pragma once

#define IDD_TANDREL_DIALOG 102
#define IDR_MAINFRAME 128
#define IDC_RESTART 3
#define IDC_STATUS_RELAY 1000
#define IDC_STATUS_PUSH 1001
