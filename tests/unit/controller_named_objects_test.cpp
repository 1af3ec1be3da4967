// The supervisor's named objects: its single-instance mutex, also under the
// "Global\" name, and the block, each created with a DACL of its own. Real
// kernel objects with names of this test process; Wine keeps the DACL of a
// named object as written, so it is read back with GetSecurityInfo.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "FolderSecurity.h"
#include "Handles.h"
#include "ReplMemManager.h"
#include "SupervisorNames.h"
#include "TandrelApp.h"
#include "acl_view.h"

namespace {

std::wstring Name(const wchar_t* tag) {
    return L"C//TANDREL_OBJ/" + std::to_wstring(::GetCurrentProcessId()) + L"/" + tag;
}

// The entries an object's DACL must hold: SYSTEM, Administrators and this
// process's account, each with rights, not inherited, and nothing else.
void ExpectPrivate(HANDLE object, DWORD rights) {
    bool isProtected = false;
    std::vector<aclview::Entry> entries;
    ASSERT_TRUE(aclview::ReadObject(object, isProtected, entries)) << "an explicit DACL, not none";
    EXPECT_TRUE(isProtected);
    std::vector<BYTE> own;
    DWORD error = 0;
    ASSERT_TRUE(ProcessAccountSid(own, error)) << error;
    const std::vector<std::wstring> sids{L"S-1-5-18", L"S-1-5-32-544", aclview::SidText(own.data())};
    ASSERT_EQ(entries.size(), sids.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].sid, sids[i]);
        EXPECT_EQ(entries[i].type, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(entries[i].mask, rights);
        EXPECT_EQ(entries[i].flags, 0);
    }
}

TEST(NamedObjects, TheMutexUnderBothNamesAndTheBlockAreOpenToSystemAdministratorsAndTheOwnAccountOnly) {
    const std::wstring name = Name(L"DACL");
    NamedMutex mutex;
    mutex.Create(name.c_str());
    ASSERT_TRUE(mutex.IsValid()) << mutex.LastError();
    ASSERT_EQ(mutex.CreateGlobal(name), GlobalMutex::Held);
    for (const std::wstring& each : {name, kGlobalPrefix + name}) {
        SCOPED_TRACE(std::string(each.begin(), each.end()));
        fw::UniqueHandle opened(::OpenMutexW(READ_CONTROL, FALSE, each.c_str()));
        ASSERT_TRUE(opened.valid()) << ::GetLastError();
        ExpectPrivate(opened.get(), MUTEX_ALL_ACCESS);
    }

    ReplMemManager block;
    ASSERT_TRUE(block.Attach((name + L"_SHAREDMEM").c_str()));
    fw::UniqueHandle mapping(::OpenFileMappingW(READ_CONTROL, FALSE, (name + L"_SHAREDMEM").c_str()));
    ASSERT_TRUE(mapping.valid()) << ::GetLastError();
    ExpectPrivate(mapping.get(), kFullMapAccess);
}

// What a supervisor finds under "Global\": nothing (it creates it), its own
// mutex (in the services' session both names are one object: here the name
// is held by this thread already), another live supervisor's (held by
// another thread), or a dead one's (abandoned).
TEST(NamedObjects, TheGlobalNameTellsItsOwnMutexFromAnotherLiveSupervisors) {
    enum Other { Nobody, ThisThread, AnotherThread, Abandoned };
    const struct {
        const wchar_t* tag;
        Other other;
        GlobalMutex expected;
    } cases[] = {
        {L"G_NONE", Nobody, GlobalMutex::Held},
        {L"G_SAME", ThisThread, GlobalMutex::Held},
        {L"G_TAKEN", AnotherThread, GlobalMutex::Taken},
        {L"G_DEAD", Abandoned, GlobalMutex::Held},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tag, c.tag + wcslen(c.tag)));
        const std::wstring name = Name(c.tag);
        const std::wstring global = kGlobalPrefix + name;
        fw::UniqueHandle held;
        HANDLE release = nullptr;  // signalled to end the other thread's hold
        std::thread holder;
        fw::UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        fw::UniqueHandle taken(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (c.other == ThisThread) held.reset(::CreateMutexW(nullptr, TRUE, global.c_str()));
        if (c.other == AnotherThread || c.other == Abandoned) {
            held.reset(::CreateMutexW(nullptr, FALSE, global.c_str()));
            release = done.get();
            const bool keep = c.other == AnotherThread;
            holder = std::thread([&, keep] {
                ::WaitForSingleObject(held.get(), INFINITE);
                ::SetEvent(taken.get());
                // Ends while it owns the mutex (abandoned), or holds it until told.
                if (keep) {
                    ::WaitForSingleObject(release, INFINITE);
                    ::ReleaseMutex(held.get());
                }
            });
            ASSERT_EQ(::WaitForSingleObject(taken.get(), 5000), WAIT_OBJECT_0);
            if (!keep) holder.join();
        }
        NamedMutex mutex;
        mutex.Create(name.c_str());
        ASSERT_TRUE(mutex.IsValid());
        EXPECT_EQ(mutex.CreateGlobal(name), c.expected);
        EXPECT_EQ(mutex.HoldsGlobal(), c.expected == GlobalMutex::Held);
        if (c.other == AnotherThread) {
            ::SetEvent(release);
            holder.join();
            // Once the other lets go, the name is free for this one.
            EXPECT_EQ(mutex.CreateGlobal(name), GlobalMutex::Held);
        }
        // Let go: another thread takes the name at once.
        mutex.Close();
        if (c.other == ThisThread) ::ReleaseMutex(held.get());
        held.reset();
        GlobalMutex next = GlobalMutex::Taken;
        std::thread([&] {
            NamedMutex again;
            again.Create(name.c_str());
            next = again.IsValid() && !again.AlreadyExists() ? again.CreateGlobal(name) : GlobalMutex::Taken;
        }).join();
        EXPECT_EQ(next, GlobalMutex::Held) << "a closed mutex leaves both names free";
    }
}

}  // namespace
