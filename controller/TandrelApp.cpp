#include "TandrelApp.h"

void NamedMutex::Create(const wchar_t* name) {
    handle.reset();
    handle.reset(::CreateMutexW(nullptr, FALSE, name));
    lastError = ::GetLastError();
}

CTandrelApp::CTandrelApp(IClock& clock, ISleeper& sleeper, IControllerOs& os)
    : replMem(sleeper), clock_(clock), sleeper_(sleeper), os_(os) {}

CTandrelApp::~CTandrelApp() = default;
