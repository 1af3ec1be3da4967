// Where a push worker works: WSPATH\push_<location ID>. The installation
// refuses a WSPATH in which the longest of these folders would not fit.
#pragma once

#include <cwchar>
#include <string>

#include <windows.h>

// A location ID has at most 15 characters (16 units with the terminator in
// the block and the supervisor's table).
constexpr size_t kLocationIdMaxChars = 15;
constexpr wchar_t kPushFolderPrefix[] = L"push_";

// CreateDirectoryW takes a folder path only if an 8.3 file name still fits
// below MAX_PATH after it.
constexpr size_t kMaxFolderPathChars = MAX_PATH - 12;

// The characters of the longest push worker folder below wsPath.
inline size_t LongestWorkerFolderChars(std::wstring wsPath) {
    while (!wsPath.empty() && (wsPath.back() == L'\\' || wsPath.back() == L'/')) wsPath.pop_back();
    return wsPath.size() + 1 + std::wcslen(kPushFolderPrefix) + kLocationIdMaxChars;
}
