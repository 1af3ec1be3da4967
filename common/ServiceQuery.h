// The installed service as every program of the product names and asks for
// it: the service registers under this name, the console tool and the
// installer's actions look it up by it. Plain calls of the service manager,
// so that a program may ask without carrying the service's own framework.
#pragma once

#include <string>

#include <windows.h>

// "<full product name> Replicator Service <year>".
std::wstring ServiceName();

struct ServiceStatusAnswer {
    bool installed = false;       // the service could be opened
    DWORD state = 0;              // SERVICE_STOPPED to SERVICE_PAUSED; 0 when it could not be asked
    DWORD pid = 0;                // its process, while it has one
    DWORD error = ERROR_SUCCESS;  // of the call that failed when state is 0
                                  // (ERROR_SERVICE_DOES_NOT_EXIST: not installed)
};

// The current state of the service `name`, as far as this account may ask.
ServiceStatusAnswer QueryServiceState(const std::wstring& name);
