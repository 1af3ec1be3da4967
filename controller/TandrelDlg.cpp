#include "TandrelApp.h"

// Placeholder until the dialog is written.
INT_PTR CTandrelApp::RunDialog() { return IDOK; }
