// Tandrelsvc: installs, removes and describes the service from its command
// line, and runs as the service when the service control manager starts it
// without arguments.
#include "MyService.h"

int wmain(int argc, wchar_t** argv) {
    CMyService service;
    if (argc <= 1) {
        service.RunDispatcher();
        return static_cast<int>(service.status.dwWin32ExitCode);
    }
    return service.ProcessCommandLine(argc, argv);
}
