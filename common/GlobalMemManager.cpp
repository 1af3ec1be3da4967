#include "GlobalMemManager.h"

#include <utility>

#include "FolderSecurity.h"

namespace {
// A new mapping is open to SYSTEM, Administrators and this account only,
// never to the account's defaults: none is made without that list. error
// holds the system's answer, ERROR_ALREADY_EXISTS for one found there.
HANDLE CreateOwnMapping(const std::wstring& name, DWORD bytes, DWORD& error) {
    FolderDescriptor descriptor;
    if (!BuildOwnObjectDescriptor(kFullMapAccess, descriptor, error)) return nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    ::SetLastError(ERROR_SUCCESS);
    HANDLE h = ::CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, bytes, name.c_str());
    error = ::GetLastError();
    return h;
}
}  // namespace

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
    if (!h) {
        DWORD error = 0;
        h = CreateOwnMapping(name_, elementSize * count, error);
        if (!h) ::SetLastError(error);
    }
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
    DWORD result = 0;
    fw::UniqueHandle created(CreateOwnMapping(name_, elementSize * count, result));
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
