#include "DirectoryEnum.h"

#include <windows.h>

#include "Handles.h"

namespace fw {

int64_t FileTimeToUnixSeconds(uint32_t low, uint32_t high) {
    const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
    const int64_t kEpochDiff = 116444736000000000LL;  // 1601-01-01 to 1970-01-01 in 100 ns
    const int64_t rel = ticks - kEpochDiff;
    // floor division, so a time before 1970 does not round up
    return rel >= 0 ? rel / 10000000 : -((-rel + 9999999) / 10000000);
}

bool EnumerateDirectory(const std::wstring& pattern, const std::function<void(const DirectoryEntry&)>& visit) {
    const size_t cut = pattern.find_last_of(L"\\/:");
    const std::wstring dir = cut == std::wstring::npos ? std::wstring() : pattern.substr(0, cut + 1);
    WIN32_FIND_DATAW fd;
    UniqueFind find(::FindFirstFileW(pattern.c_str(), &fd));
    if (!find) return false;
    do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        DirectoryEntry e;
        e.fullPath = dir + name;
        e.isDirectory = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        e.hasLastWrite = fd.ftLastWriteTime.dwLowDateTime != 0 || fd.ftLastWriteTime.dwHighDateTime != 0;
        if (e.hasLastWrite)
            e.lastWrite = FileTimeToUnixSeconds(fd.ftLastWriteTime.dwLowDateTime, fd.ftLastWriteTime.dwHighDateTime);
        visit(e);
    } while (::FindNextFileW(find.get(), &fd));
    return true;
}

}  // namespace fw
