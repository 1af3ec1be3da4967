// The installer package's custom actions, apart from the installer session:
// the packed data of the deferred action, the "-i" arguments made of the
// package's properties, the password's protection and the log's literal text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SetupLogic.h"

namespace {

std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
    return s;
}

TEST(ActionData, EveryTextComesBackWholeAndInOrder) {
    const std::vector<std::pair<std::wstring, std::wstring>> items = {
        {L"arg", L""},
        {L"arg", L"12:34"},                           // looks like a length itself
        {L"arg", L"3:arg"},
        {L"a:b", L"C:\\Program Files (x86)\\Velmora\\Tandrel"},
        {L"arg", std::wstring(L"nul\0inside", 10)},  // any character
        {L"arg", L"\u00e4\u00f6\u00fc [x] {y} \"q\""},
        {L"arg", std::wstring(5000, L'z')},
        {L"", L"empty key"},
    };
    ActionData data;
    for (const auto& [key, value] : items) data.Add(key, value);
    ActionData back;
    ASSERT_TRUE(ActionData::Unpack(data.Pack(), back));
    std::vector<std::wstring> expectedArgs;
    for (const auto& [key, value] : items)
        if (key == L"arg") expectedArgs.push_back(value);
    EXPECT_EQ(back.All(L"arg"), expectedArgs);
    EXPECT_EQ(back.First(L"a:b"), L"C:\\Program Files (x86)\\Velmora\\Tandrel");
    EXPECT_EQ(back.First(L""), L"empty key");
    EXPECT_TRUE(back.Has(L"a:b"));
    EXPECT_FALSE(back.Has(L"password"));
    EXPECT_EQ(back.First(L"password"), L"");

    ActionData none;
    ASSERT_TRUE(ActionData::Unpack(L"", none));
    EXPECT_TRUE(none.All(L"arg").empty());
}

TEST(ActionData, ATextThatPackDidNotMakeIsRefused) {
    for (const wchar_t* bad : {L"3:ab", L"x:1", L"3:arg", L"3:arg5:abc", L"3:arg2:ab1", L":", L"3arg2:ab",
                               L"99999999999:a", L"3:arg-1:"}) {
        SCOPED_TRACE(Narrow(bad));
        ActionData out;
        out.Add(L"stale", L"item");
        EXPECT_FALSE(ActionData::Unpack(bad, out));
        EXPECT_FALSE(out.Has(L"stale"));
    }
}

TEST(InstallArguments, PropertiesBecomeTheArgumentsOfDashI) {
    const std::wstring program = L"C:\\Program Files (x86)\\Velmora\\Tandrel\\Tandrelsvc.exe";
    struct Case {
        const char* name;
        InstallInputs inputs;
        std::vector<std::wstring> expected;
    } cases[] = {
        {"nothing set", {program, L"", L"", L"", L""}, {program, L"-i"}},
        {"every property",
         {program, L"c:\\data\\prg", L"D:\\Repl Work", L"-TraceRepl=2 -x", L"svc"},
         {program, L"-i", L"-TraceRepl=2", L"-x", L"PRGPATH=c:\\data\\prg", L"WSPATH=D:\\Repl Work",
          L"LOGON_USER=svc"}},
        {"extra arguments split as on a command line",
         {program, L"", L"", L"-a \"b c\"  d\\\"e \"\"", L""},
         {program, L"-i", L"-a", L"b c", L"d\"e", L""}},
        {"a blank value is passed as given", {program, L" ", L"", L"", L""}, {program, L"-i", L"PRGPATH= "}},
        {"an extra argument naming a folder is an extra argument like any other",
         {program, L"", L"", L"D:\\Other", L""},
         {program, L"-i", L"D:\\Other"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(InstallArguments(c.inputs), c.expected);
    }
}

TEST(ProtectText, ThePasswordComesBackAndShowsInNothingOnTheWay) {
    for (const std::wstring& secret : {std::wstring(L"Zq9xSecretPw"), std::wstring(L"p\u00e4ss \"w0rd\" [x] %s"),
                                       std::wstring(2000, L'k')}) {
        std::wstring sealed;
        ASSERT_TRUE(ProtectText(secret, sealed));
        EXPECT_EQ(sealed.find(secret), std::wstring::npos);
        for (wchar_t c : sealed) ASSERT_TRUE((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'));
        std::wstring back;
        ASSERT_TRUE(UnprotectText(sealed, back));
        EXPECT_EQ(back, secret);
    }
    for (const std::wstring& bad : {std::wstring(L"ABC"), std::wstring(L"zz"), std::wstring(L"0011")}) {
        std::wstring back = L"stale";
        EXPECT_FALSE(UnprotectText(bad, back)) << Narrow(bad);
        EXPECT_EQ(back, L"");
    }
}

TEST(MsiLiteral, BracketsAndBracesAreEscapedTheRestStays) {
    const struct {
        const wchar_t* text;
        const wchar_t* literal;
    } cases[] = {
        {L"plain text\n\twith \"quotes\" and C:\\paths", L"plain text\n\twith \"quotes\" and C:\\paths"},
        {L"[ProductName]", L"[\\[]ProductName[\\]]"},
        {L"{x}", L"[\\{]x[\\}]"},
        {L"[\\[]", L"[\\[]\\[\\[][\\]]"},
        {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(MsiLiteral(c.text), c.literal) << Narrow(c.text);
}

}  // namespace
