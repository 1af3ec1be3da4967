/*
 * Checks the wide-string helpers declared in TextUtil.h, mostly through tables of inputs and
 * expected results. Several tests compare the returned pointer with an offset into the input, so
 * they fix where a scan stops as well as the text found. Some helpers that write to a buffer are
 * also run with source and destination the same. The tokenizer sequences go through AllTokens,
 * which duplicates the text, walks the copy with a cursor and frees it, so they depend on
 * DupString and FreeString too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TextUtil.h"

namespace {

// Tokens are copied into std::wstring before the buffer is freed, so the result outlives it. A
// separate cursor advances while copy keeps the start address that FreeString needs. For empty
// text DupString gives null, NextToken then returns null at once, and the vector stays empty.
std::vector<std::wstring> AllTokens(const wchar_t* text) {
    wchar_t* copy = DupString(text, -1);
    std::vector<std::wstring> tokens;
    wchar_t* cursor = copy;
    while (wchar_t* t = NextToken(&cursor)) tokens.push_back(t);
    FreeString(&copy);
    return tokens;
}

}  // namespace

// The rows fix the boundary: 0x1f and space (0x20) are blank, '!' (0x21) is not.
TEST(IsBlank, Cases) {
    struct Case {
        const wchar_t* text;
        bool blank;
    } cases[] = {
        {nullptr, true}, {L"", true}, {L" \t\r\n ", true}, {L"\x1f\x20", true}, {L"!", false}, {L"  a ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsBlank(c.text), c.blank) << (c.text ? c.text : L"(null)");
    EXPECT_TRUE(IsBlank(std::wstring(L"  ")));
    EXPECT_FALSE(IsBlank(std::wstring(L" x")));
}

TEST(Trim, BothEndsAndInPlace) {
    struct Case {
        const wchar_t* in;
        const wchar_t* both;
        const wchar_t* left;
        const wchar_t* right;
    } cases[] = {
        {L"  a b  ", L"a b", L"a b  ", L"  a b"},
        {L"   ", L"", L"", L""},
        {L"", L"", L"", L""},
        {L"x", L"x", L"x", L"x"},
        {L"\t\x01y\n", L"y", L"y\n", L"\t\x01y"},
    };
    for (const auto& c : cases) {
        wchar_t buf[32];
        EXPECT_STREQ(Trim(buf, c.in), c.both) << c.in;
        // The previous call overwrote buf, so the input is reloaded before testing overlapping
        // source and destination.
        wcscpy(buf, c.in);
        EXPECT_STREQ(Trim(buf, buf), c.both) << c.in;
        EXPECT_STREQ(TrimLeft(buf, c.in), c.left) << c.in;
        wcscpy(buf, c.in);
        EXPECT_STREQ(TrimLeft(buf, buf), c.left) << c.in;
        EXPECT_STREQ(TrimRight(buf, c.in), c.right) << c.in;
        EXPECT_EQ(Trim(std::wstring(c.in)), c.both);
    }
}

TEST(SkipWhitespaceAndAfterChar, Positions) {
    EXPECT_EQ(SkipWhitespace(static_cast<const wchar_t*>(nullptr)), nullptr);
    EXPECT_STREQ(SkipWhitespace(L" \t\r\nab "), L"ab ");
    EXPECT_STREQ(SkipWhitespace(L"   "), L"");
    EXPECT_STREQ(AfterChar(L"key=value", L'='), L"value");
    // Kept in a variable because two equal literals need not share an address. With no '=' present
    // the result is the terminator, key + 3, not null.
    const wchar_t* key = L"key";
    EXPECT_EQ(AfterChar(key, L'='), key + 3);
    EXPECT_STREQ(AfterChar(L"22:00 23:00", L':'), L"00 23:00");
}

TEST(SkipQuoted, ClosedAndUnclosed) {
    // The closing quote is at index 4, so the result is 5, just past it; an unclosed quote runs to
    // the terminator.
    const wchar_t* s = L"\"a b\" c";
    EXPECT_EQ(SkipQuoted(s), s + 5);
    const wchar_t* u = L"'abc";
    EXPECT_EQ(SkipQuoted(u), u + 4);
}

TEST(FindMatching, Cases) {
    struct Case {
        const wchar_t* text;
        int expected;  // index of the match, -1 for null
    } cases[] = {
        {L"(a(b)c)", 6},
        {L"(a(b)", -1},
        {L"(x)y", 2},
        {L"   ", -1},
        // after the apostrophe only apostrophes count: the double-quoted ")" ends the group
        {L"('a' \")\" b)", 6},
        // a double-quoted ")" is skipped when the double quote comes first
        {L"(\")\" b)", 6},
        // an unclosed quote runs to the terminator
        {L"(a 'b)", -1},
    };
    for (const auto& c : cases) {
        const wchar_t* m = FindMatching(c.text, L'(', L')', true);
        // Null is checked separately, since adding -1 to the text would not give a valid pointer.
        if (c.expected < 0)
            EXPECT_EQ(m, nullptr) << c.text;
        else
            EXPECT_EQ(m, c.text + c.expected) << c.text;
    }
}

// A quote or group does not end a token by itself: x(y z)w v runs on to the space at 7. An
// unclosed quote takes the rest of the text, but an unclosed group does not: (a(b) x stops at the
// space at 5.
TEST(TokenEnd, QuotesAndGroups) {
    struct Case {
        const wchar_t* text;
        int end;
    } cases[] = {
        {L"abc def", 3},   {L"\"a b\"c d", 6}, {L"(d e) f", 5}, {L"(a(b) x", 5},
        {L"'x y", 4},      {L"", 0},           {L"x(y z)w v", 7},
    };
    for (const auto& c : cases) EXPECT_EQ(TokenEnd(c.text), c.text + c.end) << c.text;
}

// Quotes go only as a matching pair around the whole text. A lone quote, mixed quotes or the same
// quote inside leave it unchanged.
TEST(StripQuotes, Cases) {
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"\"abc\"", L"abc"}, {L"'abc'", L"abc"},       {L"\"", L"\""},      {L"\"a\"b\"", L"\"a\"b\""},
        {L"\"\"", L""},       {L"\"abc'", L"\"abc'"},   {L"abc", L"abc"},
    };
    for (const auto& c : cases) {
        wchar_t buf[16];
        wcscpy(buf, c.in);
        EXPECT_STREQ(StripQuotes(buf), c.out) << c.in;
    }
}

TEST(NextToken, Sequences) {
    using V = std::vector<std::wstring>;
    EXPECT_EQ(AllTokens(L"a \"b c\" (d e) f"), (V{L"a", L"b c", L"(d e)", L"f"}));
    // Whitespace alone yields one empty token, whereas trailing whitespace after a real token adds
    // none.
    EXPECT_EQ(AllTokens(L"   "), (V{L""}));
    EXPECT_EQ(AllTokens(L"  x  "), (V{L"x"}));
    // Quotes that do not enclose the whole token stay in it, though they still protect the space
    // inside.
    EXPECT_EQ(AllTokens(L"prgpath=\"c:\\a b\" -TraceRepl"), (V{L"prgpath=\"c:\\a b\"", L"-TraceRepl"}));
    EXPECT_EQ(AllTokens(L"'q r'\ts\r\nt"), (V{L"q r", L"s", L"t"}));
    EXPECT_EQ(NextToken(nullptr), nullptr);
    wchar_t* none = nullptr;
    EXPECT_EQ(NextToken(&none), nullptr);
}

// A length of -1 copies the whole text. Null, empty text and length 0 all give null, so callers
// must expect null and not an empty string.
TEST(DupString, Cases) {
    EXPECT_EQ(DupString(nullptr, -1), nullptr);
    EXPECT_EQ(DupString(L"", -1), nullptr);
    EXPECT_EQ(DupString(L"abc", 0), nullptr);
    wchar_t* two = DupString(L"abc", 2);
    ASSERT_NE(two, nullptr);
    EXPECT_STREQ(two, L"ab");
    FreeString(&two);
    EXPECT_EQ(two, nullptr);
    FreeString(&two);  // a second free of the cleared pointer is harmless
}

// The directory keeps its final separator, and a colon counts as one, so directory plus file gives
// back the path: C: and file make C:file.
TEST(PathParts, FileAndDirectory) {
    struct Case {
        const wchar_t* path;
        const wchar_t* file;
        const wchar_t* dir;
    } cases[] = {
        {L"C:\\dir\\file.exe", L"file.exe", L"C:\\dir\\"},
        {L"C:file", L"file", L"C:"},
        {L"a/b/c", L"c", L"a/b/"},
        {L"plain", L"plain", L""},
        {L"C:\\dir\\", L"", L"C:\\dir\\"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(FileNamePart(c.path), c.file) << c.path;
        wchar_t buf[64];
        EXPECT_STREQ(DirPart(buf, c.path), c.dir) << c.path;
        wcscpy(buf, c.path);
        EXPECT_STREQ(DirPart(buf, buf), c.dir) << c.path;
        EXPECT_EQ(DirPart(std::wstring(c.path)), c.dir);
    }
}

// The first two replacements contain the search text, so rescanning inserted text would keep
// finding new matches.
TEST(ReplaceAll, InsertedTextIsNotSearchedAgain) {
    EXPECT_EQ(ReplaceAll(L"aXbXc", L"X", L"XX"), L"aXXbXXc");
    EXPECT_EQ(ReplaceAll(L"aaa", L"a", L"ba"), L"bababa");
    EXPECT_EQ(ReplaceAll(L"abc", L"z", L"y"), L"abc");
}

TEST(NormalizePath, NameRule) {
    EXPECT_EQ(NormalizePath(L"C:\\PATH\\X"), L"C//PATH/X");
    EXPECT_EQ(MutexNameOf(L"c:\\data\\prg"), L"C//DATA/PRG");
    EXPECT_EQ(SharedMemoryNameOf(L"c:\\data\\prg"), L"C//DATA/PRG_SHAREDMEM");
    // Case and slash direction must not matter: both spellings become C//DATA before the suffix is
    // added, and so name the same object.
    EXPECT_EQ(SharedMemoryNameOf(L"C:/DATA"), SharedMemoryNameOf(L"c:\\data"));
}

// The capacity includes the terminator, so 4 leaves room for three characters.
TEST(BoundedCopies, CutAtCapacity) {
    wchar_t buf[4];
    CopyBounded(buf, 4, L"abcdef");
    EXPECT_STREQ(buf, L"abc");
    CopyBounded(buf, 4, nullptr);
    EXPECT_STREQ(buf, L"");
    const wchar_t field[3] = {L'x', L'y', L'z'};  // no terminator
    EXPECT_EQ(BoundedText(field, 3), L"xyz");
}
