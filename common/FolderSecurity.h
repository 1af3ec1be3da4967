// Who may use a folder that the service and its supervisor work in: the
// descriptor that a new working folder gets, and the test whether ordinary
// users can write an existing one.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

// A self-relative security descriptor in memory, owned by value (of a
// folder or of a named object).
class FolderDescriptor {
public:
    PSECURITY_DESCRIPTOR get() { return bytes_.empty() ? nullptr : bytes_.data(); }
    bool empty() const { return bytes_.empty(); }
    std::vector<BYTE>& bytes() { return bytes_; }

private:
    std::vector<BYTE> bytes_;
};

// A protected DACL (nothing inherited from the parent) with one entry of
// rights and aceFlags each for SYSTEM, Administrators and, when account is
// not null and not one of them, that account; no one else gets access.
// False when the system refuses; error then holds its code.
bool BuildPrivateDescriptor(PSID account, DWORD rights, BYTE aceFlags, FolderDescriptor& out, DWORD& error);

// The private descriptor of a folder: full control, inherited by every file
// and folder below.
bool BuildPrivateFolderDescriptor(PSID account, FolderDescriptor& out, DWORD& error);

// The SID of the account this process runs as (its token's user).
bool ProcessAccountSid(std::vector<BYTE>& sid, DWORD& error);

// The private descriptor of a named object this process creates (the
// supervisor's mutex, the block): rights for SYSTEM, Administrators and the
// process's own account.
bool BuildOwnObjectDescriptor(DWORD rights, FolderDescriptor& out, DWORD& error);

// The SID of an account name as a service stores it ("LocalSystem", ".\name",
// "DOMAIN\name", "NT AUTHORITY\LocalService"). LocalSystem and an empty name
// give an empty vector and true: SYSTEM is in the descriptor already.
bool AccountSid(const std::wstring& account, std::vector<BYTE>& sid, DWORD& error);

// Whether an entry list lets Users, Authenticated Users, Everyone or
// INTERACTIVE create, change or delete something in the folder. A null list
// lets anyone do anything. Deny entries before an allow entry of the same
// group take their rights away from it, as the system reads them in order.
bool AclLetsUsersWrite(const ACL* dacl);

enum class FolderWriters {
    AdministratorsOnly,  // no ordinary user can write it
    Users,               // ordinary users can write it
    Unknown,             // its DACL could not be read
};

// The DACL of an existing folder read and judged by AclLetsUsersWrite.
FolderWriters WhoCanWriteFolder(const std::wstring& path, DWORD& error);
