// A security descriptor read back for a test: whether its DACL is
// protected, and its entries in order.
#pragma once

#include <string>
#include <vector>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

namespace aclview {

struct Entry {
    BYTE type;   // ACCESS_ALLOWED_ACE_TYPE, ACCESS_DENIED_ACE_TYPE
    BYTE flags;  // inheritance
    DWORD mask;
    std::wstring sid;  // as S-1-...
};

inline std::wstring SidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return L"<bad sid>";
    std::wstring out = text;
    ::LocalFree(text);
    return out;
}

inline std::vector<Entry> EntriesOf(const ACL* dacl) {
    std::vector<Entry> out;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!::GetAce(const_cast<ACL*>(dacl), i, &raw)) continue;
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        out.push_back({ace->Header.AceType, ace->Header.AceFlags, ace->Mask,
                       SidText(const_cast<DWORD*>(&ace->SidStart))});
    }
    return out;
}

// False when the descriptor has no DACL.
inline bool Read(PSECURITY_DESCRIPTOR descriptor, bool& isProtected, std::vector<Entry>& entries) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present ||
        !::GetSecurityDescriptorControl(descriptor, &control, &revision))
        return false;
    isProtected = (control & SE_DACL_PROTECTED) != 0;
    entries = EntriesOf(dacl);
    return true;
}

// The DACL of a kernel object (a mutex, a file mapping) as GetSecurityInfo
// reads it; false when the call fails or the object has none.
inline bool ReadObject(HANDLE object, bool& isProtected, std::vector<Entry>& entries) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                          &descriptor) != ERROR_SUCCESS)
        return false;
    const bool read = Read(descriptor, isProtected, entries);
    ::LocalFree(descriptor);
    return read;
}

}  // namespace aclview
