// Enumeration of directory entries by a wildcard pattern, with each entry's
// full path and last-write time. "." and ".." are skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace fw {

struct DirectoryEntry {
    std::wstring fullPath;
    bool isDirectory = false;
    bool hasLastWrite = false;
    int64_t lastWrite = 0;  // seconds since 1970-01-01 UTC
};

// Calls visit for every entry that matches pattern (for example
// "C:\dir\Tandrel_*.err"); returns false when nothing could be enumerated.
bool EnumerateDirectory(const std::wstring& pattern, const std::function<void(const DirectoryEntry&)>& visit);

// FILETIME (100 ns since 1601) to seconds since 1970, rounded down.
int64_t FileTimeToUnixSeconds(uint32_t low, uint32_t high);

}  // namespace fw
