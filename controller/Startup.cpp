#include "TandrelApp.h"

// Placeholder until the start-up is written.
BOOL CTandrelApp::InitInstance() { return FALSE; }
