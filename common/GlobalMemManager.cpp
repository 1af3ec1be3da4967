#include "GlobalMemManager.h"

#include "FolderSecurity.h"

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
        // A new mapping is open to SYSTEM, Administrators and this account
        // only, never to the account's defaults: none is made without it.
        FolderDescriptor descriptor;
        DWORD error = 0;
        if (!BuildOwnObjectDescriptor(kFullMapAccess, descriptor, error)) {
            ::SetLastError(error);
            return false;
        }
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
        h = ::CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, elementSize * count,
                                 name_.c_str());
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

void* GlobalMemManager::MapView(DWORD index, DWORD desiredAccess) {
    if (!mapping_) return nullptr;
    void* view = ::MapViewOfFile(mapping_.get(), desiredAccess, 0, index * elementSize_, elementSize_);
    views_.push_back(view);
    return view;
}
