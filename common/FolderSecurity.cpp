/*
 * Builds protected security descriptors and judges whether an existing folder's DACL lets ordinary
 * users write. To build one, SIDs are gathered as byte vectors, placed in an ACL under an absolute
 * descriptor, and flattened into a self-relative block that the caller owns. The judging side
 * reads a folder's DACL and walks its entries in order. Functions with an error parameter report
 * the Windows code through it.
 */
#include "FolderSecurity.h"

#include <aclapi.h>

#include "Handles.h"

namespace {

// GetNamedSecurityInfoW allocates its descriptor with LocalAlloc, so LocalFree has to release it;
// UniqueLocal does that on every return path.
struct LocalMemoryTraits {
    using type = HLOCAL;
    static type Invalid() { return nullptr; }
    static void Close(type p) { ::LocalFree(p); }
};
using UniqueLocal = fw::UniqueResource<LocalMemoryTraits>;

// The buffer starts at the largest size a SID can have and is cut to the real length. An empty
// vector means failure.
std::vector<BYTE> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
    sid.resize(size);
    return sid;
}

// The rights that let a user put a file into a folder, or change or remove
// what is there or the folder's own security.
constexpr DWORD kWriteRights =
    FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

// An entry may carry generic bits, which share nothing with kWriteRights until mapped.
// GENERIC_WRITE, for example, becomes FILE_GENERIC_WRITE, which contains the FILE_ADD_FILE bit.
DWORD FileRights(DWORD mask) {
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    ::MapGenericMask(&mask, &mapping);
    return mask;
}

}  // namespace

bool BuildPrivateDescriptor(PSID account, DWORD rights, BYTE aceFlags, FolderDescriptor& out, DWORD& error) {
    // Emptied first, so that after any failure out.get() is null and no earlier descriptor is left
    // in it.
    out.bytes().clear();
    error = 0;
    std::vector<std::vector<BYTE>> sids{WellKnownSid(WinLocalSystemSid), WellKnownSid(WinBuiltinAdministratorsSid)};
    for (const auto& sid : sids)
        if (sid.empty()) {
            error = ::GetLastError();
            return false;
        }
    if (account) {
        if (!::IsValidSid(account)) {
            error = ERROR_INVALID_SID;
            return false;
        }
        // SYSTEM's own process needs no second entry for itself.
        bool listed = false;
        for (auto& sid : sids) listed = listed || ::EqualSid(account, sid.data());
        const BYTE* first = static_cast<const BYTE*>(account);
        if (!listed) sids.emplace_back(first, first + ::GetLengthSid(account));
    }
    // SidStart in ACCESS_ALLOWED_ACE is already the first DWORD of the SID, hence the subtraction.
    // With a 12-byte SYSTEM SID and a 16-byte Administrators SID the sum is 8 + (12 - 4 + 12) +
    // (12 - 4 + 16) = 52. The total is then rounded up to a multiple of 4, as an ACL must be
    // DWORD-aligned.
    DWORD aclSize = sizeof(ACL);
    for (const auto& sid : sids)
        aclSize += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(sid.size());
    aclSize = (aclSize + 3) & ~3u;
    std::vector<BYTE> aclBytes(aclSize);
    ACL* acl = reinterpret_cast<ACL*>(aclBytes.data());
    // This form only points at aclBytes, which ends with the function; the self-relative copy made
    // below contains the ACL itself and can outlive it.
    SECURITY_DESCRIPTOR absolute;
    bool ok = ::InitializeAcl(acl, aclSize, ACL_REVISION) != FALSE;
    for (auto& sid : sids) ok = ok && ::AddAccessAllowedAceEx(acl, ACL_REVISION, aceFlags, rights, sid.data());
    ok = ok && ::InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) &&
         ::SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE) &&
         // Protected: what the parent folder grants does not flow in.
         ::SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    // The first MakeSelfRelativeSD call has no buffer and is expected to fail: it only yields the
    // size. The second call does the copy, and its result decides.
    DWORD size = 0;
    if (ok) {
        ::MakeSelfRelativeSD(&absolute, nullptr, &size);
        out.bytes().resize(size);
        ok = size != 0 && ::MakeSelfRelativeSD(&absolute, out.get(), &size);
    }
    if (!ok) {
        error = ::GetLastError();
        out.bytes().clear();
    }
    return ok;
}

// The two inherit flags pass the entries on to files and to subfolders.
bool BuildPrivateFolderDescriptor(PSID account, FolderDescriptor& out, DWORD& error) {
    return BuildPrivateDescriptor(account, FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, out, error);
}

bool ProcessAccountSid(std::vector<BYTE>& sid, DWORD& error) {
    sid.clear();
    error = 0;
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        error = ::GetLastError();
        return false;
    }
    fw::UniqueHandle token(raw);
    // The size query comes first because the token's user record ends in a SID of variable length.
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> info(size ? size : 1);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) {
        error = ::GetLastError();
        return false;
    }
    // User.Sid points into info, so the bytes are copied out before info is destroyed.
    PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    const BYTE* first = static_cast<const BYTE*>(user);
    sid.assign(first, first + ::GetLengthSid(user));
    return true;
}

// No inherit flags here: the descriptor is for an object that has no children.
bool BuildOwnObjectDescriptor(DWORD rights, FolderDescriptor& out, DWORD& error) {
    std::vector<BYTE> own;
    if (!ProcessAccountSid(own, error)) return false;
    return BuildPrivateDescriptor(own.data(), rights, 0, out, error);
}

bool AccountSid(const std::wstring& account, std::vector<BYTE>& sid, DWORD& error) {
    sid.clear();
    error = 0;
    std::wstring name = account;
    // ".\name" is how the service manager writes a local account; the
    // lookup takes the bare name for it.
    if (name.size() > 2 && name[0] == L'.' && name[1] == L'\\') name.erase(0, 2);
    // Tested after the prefix is removed, so ".\LocalSystem" matches too. The vector stays empty
    // with a true result; callers must tell this from a failure by the return value, not by the
    // vector.
    if (name.empty() || _wcsicmp(name.c_str(), L"LocalSystem") == 0 ||
        _wcsicmp(name.c_str(), L"NT AUTHORITY\\SYSTEM") == 0)
        return true;
    DWORD sidSize = 0, domainSize = 0;
    SID_NAME_USE use;
    ::LookupAccountNameW(nullptr, name.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
    if (sidSize == 0) {
        error = ::GetLastError();
        return false;
    }
    sid.resize(sidSize);
    // The lookup wants room for the domain name as well, though only the SID is kept.
    std::vector<wchar_t> domain(domainSize + 1);
    if (!::LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use)) {
        error = ::GetLastError();
        sid.clear();
        return false;
    }
    return true;
}

bool AclLetsUsersWrite(const ACL* dacl) {
    if (!dacl) return true;
    const std::vector<BYTE> groups[] = {WellKnownSid(WinBuiltinUsersSid), WellKnownSid(WinAuthenticatedUserSid),
                                        WellKnownSid(WinWorldSid), WellKnownSid(WinInteractiveSid)};
    // An ordinary user is in all four groups: a deny for any of them is one
    // for the user.
    DWORD denied = 0;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!::GetAce(const_cast<ACL*>(dacl), i, &raw)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(raw);
        // An inherit-only entry applies to children, not to the folder itself.
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
        // Both kinds have the same layout: header, mask, SID.
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        PSID sid = const_cast<DWORD*>(&ace->SidStart);
        bool ordinary = false;
        for (const auto& group : groups)
            if (!group.empty() && ::EqualSid(sid, const_cast<BYTE*>(group.data()))) ordinary = true;
        // Entries for other SIDs, such as one named account, do not count in the result.
        if (!ordinary) continue;
        // Order matters: after a deny of FILE_ADD_FILE, an allow of FILE_ADD_FILE alone grants
        // nothing, while an allow of FILE_ADD_FILE and DELETE still leaves DELETE and returns
        // true. A deny that comes after such an allow is never reached.
        const DWORD rights = FileRights(ace->Mask) & kWriteRights;
        if (header->AceType == ACCESS_DENIED_ACE_TYPE)
            denied |= rights;
        else if (rights & ~denied)
            return true;
    }
    return false;
}

FolderWriters WhoCanWriteFolder(const std::wstring& path, DWORD& error) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    error = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &descriptor);
    // dacl points into this descriptor's memory, so owner must live until AclLetsUsersWrite has
    // returned. The call gives its error code as the return value, not through GetLastError.
    UniqueLocal owner(descriptor);
    if (error != ERROR_SUCCESS) return FolderWriters::Unknown;
    return AclLetsUsersWrite(dacl) ? FolderWriters::Users : FolderWriters::AdministratorsOnly;
}
