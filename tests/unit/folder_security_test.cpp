// The working folder's descriptor and the test whether ordinary users can
// write a folder: built and read in memory, and once on a real folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>
#include <sddl.h>

#include "FolderSecurity.h"
#include "acl_view.h"

namespace {

const std::wstring kSystem = L"S-1-5-18";
const std::wstring kAdministrators = L"S-1-5-32-544";
const std::wstring kUsers = L"S-1-5-32-545";
const std::wstring kAccount = L"S-1-5-21-1-2-3-1001";
const BYTE kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

std::vector<BYTE> Sid(const std::wstring& text) {
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(text.c_str(), &sid)) return {};
    const BYTE* first = static_cast<const BYTE*>(sid);
    std::vector<BYTE> bytes(first, first + ::GetLengthSid(sid));
    ::LocalFree(sid);
    return bytes;
}

TEST(PrivateFolderDescriptor, FullControlForSystemAdministratorsAndTheAccountOnlyProtected) {
    std::vector<BYTE> account = Sid(kAccount);
    std::vector<BYTE> system = Sid(kSystem);
    const struct {
        const char* name;
        PSID account;
        std::vector<std::wstring> sids;
    } cases[] = {
        {"LocalSystem: no account of its own", nullptr, {kSystem, kAdministrators}},
        {"SYSTEM named as the account: no second entry", system.data(), {kSystem, kAdministrators}},
        {"a service account", account.data(), {kSystem, kAdministrators, kAccount}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FolderDescriptor descriptor;
        DWORD error = 1;
        ASSERT_TRUE(BuildPrivateFolderDescriptor(c.account, descriptor, error));
        EXPECT_EQ(error, 0u);
        EXPECT_TRUE(::IsValidSecurityDescriptor(descriptor.get()));
        bool isProtected = false;
        std::vector<aclview::Entry> entries;
        ASSERT_TRUE(aclview::Read(descriptor.get(), isProtected, entries));
        EXPECT_TRUE(isProtected);
        ASSERT_EQ(entries.size(), c.sids.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].sid, c.sids[i]);
            EXPECT_EQ(entries[i].type, ACCESS_ALLOWED_ACE_TYPE);
            EXPECT_EQ(entries[i].mask, static_cast<DWORD>(FILE_ALL_ACCESS));
            EXPECT_EQ(entries[i].flags, kInherit);  // the files and folders below get the same
        }
        // Read as the check reads it: no ordinary user can write.
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted));
        EXPECT_FALSE(AclLetsUsersWrite(dacl));
    }
    FolderDescriptor refused;
    DWORD error = 0;
    BYTE notASid[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_FALSE(BuildPrivateFolderDescriptor(notASid, refused, error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_SID));
    EXPECT_TRUE(refused.empty());
}

// A DACL written in the descriptor language, judged.
TEST(UsersCanWrite, WriteRightsOfTheOrdinaryGroupsCountDeniesBeforeThemTakeThemAway) {
    const struct {
        const char* name;
        const wchar_t* sddl;
        bool writable;
    } cases[] = {
        {"administrators and system only", L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false},
        {"users read and execute", L"D:(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)", false},
        {"users may add files (the default of a new drive folder)", L"D:(A;CI;0x4;;;BU)(A;;0x2;;;BU)", true},
        {"authenticated users modify", L"D:(A;OICI;0x1301bf;;;AU)", true},
        {"everyone full control", L"D:(A;;FA;;;WD)", true},
        {"interactive generic write", L"D:(A;;GW;;;IU)", true},
        {"users may change the permissions", L"D:(A;;WD;;;BU)", true},
        {"an inherit-only grant does not apply to the folder", L"D:(A;OICIIO;FA;;;BU)", false},
        {"a deny before the grant wins", L"D:(D;;0x16;;;WD)(A;;0x16;;;BU)", false},
        {"a deny after the grant comes too late", L"D:(A;;0x2;;;BU)(D;;0x2;;;BU)", true},
        {"a deny of part leaves the rest", L"D:(D;;0x2;;;BU)(A;;0x6;;;BU)", true},
        {"a grant to another account only", L"D:(A;;FA;;;S-1-5-21-1-2-3-1001)", false},
        {"an empty DACL: no one", L"D:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &descriptor,
                                                                           nullptr));
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
        EXPECT_EQ(AclLetsUsersWrite(dacl), c.writable);
        ::LocalFree(descriptor);
    }
    // No DACL at all: anyone may do anything.
    EXPECT_TRUE(AclLetsUsersWrite(nullptr));
}

// A folder created with the descriptor, read back as the installation and
// the supervisor read it. Windows keeps the DACL as written. Wine 8 does not
// keep it: it answers with a DACL made from the Unix mode bits (SYSTEM and
// the Unix user's SID, not protected), so here only the creation and the
// check's verdict can be seen; the descriptor itself is proved above.
TEST(PrivateFolderDescriptor, AFolderCreatedWithItIsOneNoOrdinaryUserCanWrite) {
    wchar_t temp[MAX_PATH];
    ASSERT_NE(::GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring folder = std::wstring(temp) + L"tandrel_dacl_" + std::to_wstring(::GetCurrentProcessId());
    ::RemoveDirectoryW(folder.c_str());
    std::vector<BYTE> account = Sid(kAccount);
    FolderDescriptor descriptor;
    DWORD error = 0;
    ASSERT_TRUE(BuildPrivateFolderDescriptor(account.data(), descriptor, error));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), &attributes)) << ::GetLastError();
    const FolderWriters writers = WhoCanWriteFolder(folder, error);
    ::RemoveDirectoryW(folder.c_str());
    EXPECT_EQ(writers, FolderWriters::AdministratorsOnly);
    EXPECT_EQ(error, 0u);

    EXPECT_EQ(WhoCanWriteFolder(folder + L"\\missing", error), FolderWriters::Unknown);
    EXPECT_NE(error, 0u);
}

TEST(AccountSid, LocalSystemNeedsNoEntryAndAnUnknownNameIsAnError) {
    for (const wchar_t* system : {L"", L"LocalSystem", L".\\LocalSystem", L"NT AUTHORITY\\SYSTEM"}) {
        std::vector<BYTE> sid{1};
        DWORD error = 1;
        EXPECT_TRUE(AccountSid(system, sid, error));
        EXPECT_TRUE(sid.empty());
        EXPECT_EQ(error, 0u);
    }
    std::vector<BYTE> sid;
    DWORD error = 0;
    EXPECT_FALSE(AccountSid(L"no_such_account_here_42", sid, error));
    EXPECT_NE(error, 0u);
    EXPECT_TRUE(sid.empty());
    ASSERT_TRUE(AccountSid(L"Administrators", sid, error)) << error;
    EXPECT_EQ(aclview::SidText(sid.data()), kAdministrators);
}

}  // namespace
