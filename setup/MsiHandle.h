// The owner of a Windows Installer handle (session objects, records, views,
// databases, summary information), in the manner of framework/Handles.h.
#pragma once

#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include "Handles.h"

struct MsiHandleTraits {
    using type = MSIHANDLE;
    static type Invalid() { return 0; }
    static void Close(type h) { ::MsiCloseHandle(h); }
};
using UniqueMsiHandle = fw::UniqueResource<MsiHandleTraits>;
