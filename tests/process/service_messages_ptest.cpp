// The message table of the built Tandrelsvc.exe, formatted as the event
// viewer formats it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProcessUtil.h"

namespace {

struct ModuleOwner {
    explicit ModuleOwner(HMODULE h) : module(h) {}
    ~ModuleOwner() {
        if (module) ::FreeLibrary(module);
    }
    HMODULE module;
};

std::wstring FormatFrom(HMODULE module, DWORD id, const std::vector<std::wstring>& inserts, DWORD* error) {
    std::vector<DWORD_PTR> args;
    for (const auto& s : inserts) args.push_back(reinterpret_cast<DWORD_PTR>(s.c_str()));
    args.push_back(0);
    wchar_t buffer[2048];
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, id,
                                     MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, 2048,
                                     reinterpret_cast<va_list*>(args.data()));
    *error = n ? 0 : ::GetLastError();
    return std::wstring(buffer, n);
}

TEST(ServiceMessages, NineMessagesWithTheirInserts) {
    ModuleOwner program(::LoadLibraryExW((testutil::BinDir() + L"Tandrelsvc.exe").c_str(), nullptr,
                                         LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_NE(nullptr, program.module) << ::GetLastError();

    struct Case {
        DWORD id;
        std::vector<std::wstring> inserts;
        std::wstring expected;
    };
    const Case cases[] = {
        {100, {L"Svc Name", L"C:\\bin\\Tandrelsvc.exe"},
         L"The Svc Name service was installed.\r\nExefile:\r\nC:\\bin\\Tandrelsvc.exe\r\n"},
        {101, {L"Svc Name"}, L"The Svc Name service was removed.\r\n"},
        {102, {L"Svc Name"}, L"The Svc Name service could not be removed.\r\n"},
        {103, {}, L"The control handler could not be installed.\r\n"},
        {104, {}, L"The initialization process failed.\r\n"},
        {105, {}, L"The service was started.\r\n"},
        {106, {}, L"The service received an unsupported request.\r\n"},
        {107, {L"starting Process"}, L"Info: starting Process\r\n"},
        {108, {}, L"The service was stopped.\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        DWORD error = 0;
        EXPECT_EQ(c.expected, FormatFrom(program.module, c.id, c.inserts, &error));
        EXPECT_EQ(0u, error);
    }
    // Only these nine: the ids carry no severity or facility bits.
    for (DWORD id : {99ul, 109ul, 0x40000064ul, 0xC0000064ul}) {
        DWORD error = 0;
        EXPECT_EQ(L"", FormatFrom(program.module, id, {}, &error)) << id;
        EXPECT_NE(0u, error) << id;
    }
}

}  // namespace
