#include "TandrelApp.h"

// Placeholder until the supervision loop is written.
int CTandrelApp::Run() { return 255; }
