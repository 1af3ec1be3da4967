// Owner of one named file-mapping object backed by the paging file and of
// every view mapped from it. Knows nothing of the content and takes no lock.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

#include "../framework/Handles.h"

constexpr DWORD kFullMapAccess = 0xF001F;  // FILE_MAP_ALL_ACCESS

class GlobalMemManager {
public:
    GlobalMemManager() = default;
    virtual ~GlobalMemManager();
    GlobalMemManager(const GlobalMemManager&) = delete;
    GlobalMemManager& operator=(const GlobalMemManager&) = delete;

    virtual bool OpenOrCreate(const wchar_t* name, DWORD desiredAccess, DWORD elementSize, DWORD count);
    // Opens a mapping that exists and never creates one. On failure *error
    // (when given) holds the system error of the open.
    bool OpenExisting(const wchar_t* name, DWORD desiredAccess, DWORD elementSize, DWORD count, DWORD* error = nullptr);
    // Creates a mapping that does not exist yet, with the access list of a
    // new block: one that exists already is someone else's, and *error (when
    // given) is ERROR_ALREADY_EXISTS.
    bool CreateNew(const wchar_t* name, DWORD elementSize, DWORD count, DWORD* error = nullptr);
    void* MapView(DWORD index, DWORD desiredAccess);

    const std::wstring& Name() const { return name_; }
    DWORD ElementSize() const { return elementSize_; }
    DWORD Count() const { return count_; }
    size_t ViewCount() const { return views_.size(); }
    bool HasMapping() const { return mapping_.valid(); }

private:
    fw::UniqueHandle mapping_;
    std::wstring name_;
    DWORD elementSize_ = 0;
    DWORD count_ = 0;
    // Every MapView result in call order, null ones included; unmapped by the
    // destructor in that order before the mapping handle is closed.
    std::vector<void*> views_;
};
