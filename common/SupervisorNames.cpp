#include "SupervisorNames.h"

#include "Handles.h"

const wchar_t kGlobalPrefix[] = L"Global\\";

namespace {

class SystemProbe : public IMutexProbe {
public:
    DWORD ProbeMutex(const std::wstring& name) override {
        fw::UniqueHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
        return mutex ? ERROR_SUCCESS : ::GetLastError();
    }
    DWORD ProbeBlock(const std::wstring& name) override {
        fw::UniqueHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()));
        return mapping ? ERROR_SUCCESS : ::GetLastError();
    }
};

}  // namespace

IMutexProbe& SystemMutexProbe() {
    static SystemProbe probe;
    return probe;
}

SupervisorLocation LocateSupervisor(const std::wstring& mutexName, IMutexProbe& probe) {
    SupervisorLocation where;
    const std::wstring global = kGlobalPrefix + mutexName;
    const DWORD globalResult = probe.ProbeMutex(global);
    if (MutexExists(globalResult)) {
        where.found = true;
        where.global = true;
        where.probeResult = globalResult;
        where.mutexName = global;
    } else {
        where.probeResult = probe.ProbeMutex(mutexName);
        where.found = MutexExists(where.probeResult);
        where.mutexName = mutexName;
    }
    where.sharedMemoryName = where.mutexName + L"_SHAREDMEM";
    // A supervisor started in this session holds its mutex under both names
    // but its block, the one its workers open, under the unprefixed name only.
    if (where.global && !MutexExists(probe.ProbeBlock(where.sharedMemoryName))) {
        const std::wstring plainBlock = mutexName + L"_SHAREDMEM";
        if (MutexExists(probe.ProbeBlock(plainBlock))) where.sharedMemoryName = plainBlock;
    }
    return where;
}
