// Small files read and written whole: a reader at any moment sees the old
// content or the new one, never a part of either.
#pragma once

#include <functional>
#include <string>

#include <windows.h>

namespace fw {

// Writes bytes to path + ".tmp" and moves it over path. False with the
// system error when any step failed; path then keeps its old content.
bool WriteFileAtomically(const std::wstring& path, const std::string& bytes, DWORD& error);

// Reads at most maxBytes of a file, sharing it with writers and with the
// rename of an atomic write. False when it cannot be opened. inspect, when
// given, sees the open handle (which may also read the file's security)
// before the bytes are read: what it finds is about the bytes read.
bool ReadSmallFile(const std::wstring& path, size_t maxBytes, std::string& bytes,
                   const std::function<void(HANDLE)>& inspect = nullptr);

}  // namespace fw
