#include "GlobalMemManager.h"

#include <utility>

GlobalMemManager::~GlobalMemManager() {
    for (void* view : views_) ::UnmapViewOfFile(view);
    views_.clear();
    // mapping_ closes the handle after the views are gone.
}

bool GlobalMemManager::OpenOrCreate(const wchar_t* name, DWORD desiredAccess, DWORD elementSize, DWORD count) {
    name_ = name ? name : L"";
    elementSize_ = elementSize;
    count_ = count;
    HANDLE h = ::OpenFileMappingW(desiredAccess, FALSE, name_.c_str());
    if (!h)
        h = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, elementSize * count,
                                 name_.c_str());
    mapping_.reset(h);
    return mapping_.valid();
}

bool GlobalMemManager::OpenExisting(const wchar_t* name, DWORD desiredAccess, DWORD elementSize, DWORD count,
                                    DWORD* error) {
    name_ = name ? name : L"";
    elementSize_ = elementSize;
    count_ = count;
    mapping_.reset(::OpenFileMappingW(desiredAccess, FALSE, name_.c_str()));
    if (!mapping_ && error) *error = ::GetLastError();
    return mapping_.valid();
}

bool GlobalMemManager::CreateNew(const wchar_t* name, DWORD elementSize, DWORD count, DWORD* error) {
    name_ = name ? name : L"";
    elementSize_ = elementSize;
    count_ = count;
    // Created as the block is. Found already there shows only in the last error.
    ::SetLastError(ERROR_SUCCESS);
    fw::UniqueHandle created(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                  elementSize * count, name_.c_str()));
    const DWORD result = ::GetLastError();
    if (created && result == ERROR_ALREADY_EXISTS) created.reset();
    if (!created && error) *error = result;
    mapping_ = std::move(created);
    return mapping_.valid();
}

void* GlobalMemManager::MapView(DWORD index, DWORD desiredAccess) {
    if (!mapping_) return nullptr;
    void* view = ::MapViewOfFile(mapping_.get(), desiredAccess, 0, index * elementSize_, elementSize_);
    views_.push_back(view);
    return view;
}
