// How onlookers find a supervisor: the "Global\" names first, then the plain
// ones, and its block where it is; and the block attach that opens only what
// exists.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <windows.h>

#include "BlockRequests.h"
#include "Handles.h"
#include "ReplMemManager.h"
#include "SupervisorNames.h"

namespace {

std::wstring FreshName(const wchar_t* tag) {
    static int counter = 0;
    return L"TANDREL_NAMES_" + std::wstring(tag) + L"_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
           std::to_wstring(++counter);
}

class TableProbe : public IMutexProbe {
public:
    DWORD ProbeMutex(const std::wstring& name) override {
        asked.push_back(name);
        auto it = answers.find(name);
        return it == answers.end() ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND) : it->second;
    }
    DWORD ProbeBlock(const std::wstring& name) override {
        auto it = blocks.find(name);
        return it == blocks.end() ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND) : it->second;
    }
    std::map<std::wstring, DWORD> answers;
    std::map<std::wstring, DWORD> blocks;
    std::vector<std::wstring> asked;
};

}  // namespace

TEST(LocateSupervisor, GlobalNamesFirstThenThePlainOnes) {
    struct Case {
        const char* what;
        DWORD global;
        DWORD plain;
        bool found;
        bool isGlobal;
        DWORD result;
        size_t asked;
    };
    const Case cases[] = {
        {"under the global names", ERROR_SUCCESS, ERROR_SUCCESS, true, true, ERROR_SUCCESS, 1},
        {"global, not ours to open", ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND, true, true, ERROR_ACCESS_DENIED, 1},
        {"plain only", ERROR_FILE_NOT_FOUND, ERROR_SUCCESS, true, false, ERROR_SUCCESS, 2},
        {"plain, not ours to open", ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, true, false, ERROR_ACCESS_DENIED, 2},
        {"another kind of object under the global name", ERROR_INVALID_HANDLE, ERROR_SUCCESS, true, false,
         ERROR_SUCCESS, 2},
        {"nowhere", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, false, false, ERROR_FILE_NOT_FOUND, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableProbe probe;
        probe.answers[L"Global\\C//DATA"] = c.global;
        probe.answers[L"C//DATA"] = c.plain;
        const SupervisorLocation where = LocateSupervisor(L"C//DATA", probe);
        EXPECT_EQ(where.found, c.found);
        EXPECT_EQ(where.global, c.isGlobal);
        EXPECT_EQ(where.probeResult, c.result);
        const std::wstring expected = c.isGlobal ? L"Global\\C//DATA" : L"C//DATA";
        EXPECT_EQ(where.mutexName, expected);
        EXPECT_EQ(where.sharedMemoryName, expected + L"_SHAREDMEM");
        ASSERT_EQ(probe.asked.size(), c.asked);
        EXPECT_EQ(probe.asked[0], L"Global\\C//DATA");
    }
}

// A supervisor started in this session holds its mutex under "Global\" too,
// but its block only under the plain name; the service's has its block under
// "Global\" as seen from a desktop.
TEST(LocateSupervisor, ABlockOnlyUnderThePlainNameBelongsToASupervisorOfThisSession) {
    const std::wstring global = L"Global\\C//DATA_SHAREDMEM";
    const std::wstring plain = L"C//DATA_SHAREDMEM";
    struct Case {
        const char* what;
        DWORD globalMutex;
        DWORD globalBlock;
        DWORD plainBlock;
        std::wstring expected;
    };
    const Case cases[] = {
        {"the service's supervisor", ERROR_SUCCESS, ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, global},
        {"the service's, its block not ours to open", ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_SUCCESS, global},
        {"one of this session", ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_SUCCESS, plain},
        {"one of this session, its block not ours to open", ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
         plain},
        {"no block anywhere: the global name is reported", ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND,
         global},
        {"found under the plain name: a global block is not its", ERROR_FILE_NOT_FOUND, ERROR_SUCCESS, ERROR_SUCCESS,
         plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableProbe probe;
        probe.answers[L"Global\\C//DATA"] = c.globalMutex;
        probe.answers[L"C//DATA"] = ERROR_SUCCESS;
        probe.blocks[global] = c.globalBlock;
        probe.blocks[plain] = c.plainBlock;
        const SupervisorLocation where = LocateSupervisor(L"C//DATA", probe);
        EXPECT_TRUE(where.found);
        EXPECT_EQ(where.sharedMemoryName, c.expected);
    }
}

// The system's probe on real objects: a process's plain names and the global
// ones are two namespaces (under Wine too), so each is found only as itself.
TEST(LocateSupervisor, RealMutexesInBothNamespaces) {
    const std::wstring plainName = FreshName(L"PLAIN");
    const std::wstring globalName = FreshName(L"GLOBAL");
    EXPECT_FALSE(LocateSupervisor(plainName, SystemMutexProbe()).found);

    fw::UniqueHandle plain(::CreateMutexW(nullptr, FALSE, plainName.c_str()));
    ASSERT_TRUE(plain.valid());
    SupervisorLocation where = LocateSupervisor(plainName, SystemMutexProbe());
    EXPECT_TRUE(where.found);
    EXPECT_FALSE(where.global);

    fw::UniqueHandle global(::CreateMutexW(nullptr, FALSE, (kGlobalPrefix + globalName).c_str()));
    ASSERT_TRUE(global.valid());
    where = LocateSupervisor(globalName, SystemMutexProbe());
    EXPECT_TRUE(where.found);
    EXPECT_TRUE(where.global);
    EXPECT_EQ(where.sharedMemoryName, kGlobalPrefix + globalName + L"_SHAREDMEM");
    EXPECT_EQ(SystemMutexProbe().ProbeMutex(globalName), static_cast<DWORD>(ERROR_FILE_NOT_FOUND))
        << "the global mutex is not visible under the plain name";

    // A probe leaves nothing open: the mutex goes with the last real holder.
    global.reset();
    EXPECT_FALSE(LocateSupervisor(globalName, SystemMutexProbe()).found);
}

TEST(ReplMemManager, AttachExistingOpensOnlyWhatExists) {
    const std::wstring name = FreshName(L"BLOCK");
    {
        ReplMemManager onlooker;
        DWORD error = 0;
        EXPECT_FALSE(onlooker.AttachExisting(name.c_str(), &error));
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        EXPECT_FALSE(onlooker.IsAttached());
        EXPECT_FALSE(onlooker.Read());
        fw::UniqueHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()));
        EXPECT_FALSE(mapping.valid()) << "nothing was created";
    }

    ReplMemManager owner;
    ASSERT_TRUE(owner.Attach(name.c_str()));
    owner.Data().Initialized = 1;
    owner.Data().StopRelay = 1;
    ASSERT_TRUE(owner.Write());

    ReplMemManager onlooker;
    DWORD error = 12345;
    ASSERT_TRUE(onlooker.AttachExisting(name.c_str(), &error));
    EXPECT_EQ(error, 12345u) << "untouched on success";
    ASSERT_TRUE(onlooker.Read());
    EXPECT_EQ(onlooker.Data().StopRelay, 1);
    EXPECT_TRUE(onlooker.AttachExisting(name.c_str()));
    EXPECT_EQ(onlooker.ViewCount(), 1u) << "a second attach maps nothing more";
    ASSERT_TRUE(BlockRequests(onlooker).RequestQuit());
    ASSERT_TRUE(owner.Read());
    EXPECT_EQ(owner.Data().QuitRequested, 1);
}

TEST(ReplMemManager, AttachExistingRefusesWhatIsNoBlock) {
    // An object of another kind under the name.
    const std::wstring eventName = FreshName(L"EVENT");
    fw::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    ASSERT_TRUE(event.valid());
    ReplMemManager m;
    DWORD error = 0;
    EXPECT_FALSE(m.AttachExisting(eventName.c_str(), &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // A mapping too small for the record cannot be mapped as one.
    const std::wstring smallName = FreshName(L"SMALL");
    GlobalMemManager small;
    ASSERT_TRUE(small.OpenOrCreate(smallName.c_str(), kFullMapAccess, 4096, 1));
    ReplMemManager n;
    error = 0;
    EXPECT_FALSE(n.AttachExisting(smallName.c_str(), &error));
    EXPECT_NE(error, 0u);
    EXPECT_FALSE(n.IsAttached());
    EXPECT_FALSE(n.Read());
}
