/*
 * Trims text, splits it into tokens, cuts paths, derives object names and converts to and from
 * UTF-8. Token splitting is layered: NextToken gets the end from TokenEnd, which jumps over quoted
 * parts with SkipQuoted and bracketed ones with FindMatching, and then StripQuotes takes off the
 * outer quotes. No state is kept here; the position between tokens is in the caller's cursor.
 */
#include "TextUtil.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include <windows.h>

namespace {
// The terminator has code 0 and counts as blank too, so a loop over zero-terminated text must test
// for it first or it would run past the end.
bool IsBlankChar(wchar_t c) { return static_cast<unsigned>(c) <= 32; }
bool IsQuote(wchar_t c) { return c == L'"' || c == L'\''; }
bool IsSeparator(wchar_t c) { return c == L'\\' || c == L':' || c == L'/'; }
}  // namespace

bool IsBlank(const wchar_t* s) {
    if (!s) return true;
    for (; *s; ++s)
        if (!IsBlankChar(*s)) return false;
    return true;
}

bool IsBlank(const std::wstring& s) { return IsBlank(s.c_str()); }

wchar_t* TrimLeft(wchar_t* dest, const wchar_t* src) {
    if (!src) {
        dest[0] = L'\0';
        return dest;
    }
    const wchar_t* p = src;
    while (*p && IsBlankChar(*p)) ++p;
    if (p == dest) return dest;  // in place and nothing removed
    std::memmove(dest, p, (std::wcslen(p) + 1) * sizeof(wchar_t));
    return dest;
}

wchar_t* TrimRight(wchar_t* dest, const wchar_t* src) {
    if (!src) {
        dest[0] = L'\0';
        return dest;
    }
    size_t len = std::wcslen(src);
    while (len > 0 && IsBlankChar(src[len - 1])) --len;
    if (dest != src) std::memmove(dest, src, len * sizeof(wchar_t));
    dest[len] = L'\0';
    return dest;
}

// The right end goes first, so the second step works within dest. dest therefore needs room for
// the leading blanks as well: "  ab " becomes "  ab" and then "ab".
wchar_t* Trim(wchar_t* dest, const wchar_t* src) {
    TrimRight(dest, src);
    return TrimLeft(dest, dest);
}

std::wstring Trim(const std::wstring& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlankChar(s[b])) ++b;
    while (e > b && IsBlankChar(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool IsWhiteSpace(wchar_t c) { return c == L'\r' || c == L'\n' || std::iswspace(c); }

const wchar_t* SkipWhitespace(const wchar_t* s) {
    if (!s) return nullptr;
    while (*s && IsWhiteSpace(*s)) ++s;
    return s;
}

// The cast selects the const overload; without it this function would call itself without end.
wchar_t* SkipWhitespace(wchar_t* s) { return const_cast<wchar_t*>(SkipWhitespace(static_cast<const wchar_t*>(s))); }

const wchar_t* AfterChar(const wchar_t* s, wchar_t c) {
    while (*s && *s != c) ++s;
    return *s ? s + 1 : s;
}

const wchar_t* SkipQuoted(const wchar_t* p) {
    const wchar_t quote = *p;
    if (!quote) return p;
    ++p;
    while (*p && *p != quote) ++p;
    return *p ? p + 1 : p;
}

// Expects p on the opening character; gives null when the text ends before the group does. In
// "(a(b)c)" depth goes 1, 2, 1, 0 and the result is index 6. With quoteAware, brackets inside
// quotes do not count: in (a")"b) the one at 3 is passed over and the result is 6 again.
const wchar_t* FindMatching(const wchar_t* p, wchar_t open, wchar_t close, bool quoteAware) {
    if (IsBlank(p)) return nullptr;
    int depth = 0;
    bool inApostrophe = false, inDouble = false;
    wchar_t kind = 0;  // the first quote kind met inside the group; never reset
    do {
        const wchar_t c = *p;
        // The first kind of quote met decides for the whole group and the other kind is plain
        // text, so an apostrophe inside double quotes opens nothing.
        if (quoteAware && depth > 0) {
            if (c == L'\'' && kind != L'"') {
                inApostrophe = !inApostrophe;
                kind = L'\'';
            } else if (c == L'"' && kind != L'\'') {
                inDouble = !inDouble;
                kind = L'"';
            }
        }
        if (inApostrophe || inDouble) {
            ++p;
        } else if (c == open) {
            ++depth;
            ++p;
        } else if (c == close) {
            --depth;
            if (depth > 0) ++p;
        } else {
            ++p;
        }
        if (!*p) break;  // never pass the terminator
    } while (depth > 0 || inApostrophe || inDouble);
    return *p == close ? p : nullptr;
}

namespace {
// Position after the match, or after the opening character without one.
const wchar_t* AfterMatching(const wchar_t* p, wchar_t open, wchar_t close) {
    const wchar_t* m = FindMatching(p, open, close, true);
    // Stepping over an unmatched bracket keeps TokenEnd moving and makes the bracket an ordinary
    // character.
    return m ? m + 1 : p + 1;
}
}  // namespace

const wchar_t* TokenEnd(const wchar_t* p) {
    while (*p && !IsWhiteSpace(*p)) {
        if (IsQuote(*p))
            p = SkipQuoted(p);
        else if (*p == L'(')
            p = AfterMatching(p, L'(', L')');
        else
            ++p;
    }
    return p;
}

wchar_t* StripQuotes(wchar_t* s) {
    if (!s) return s;
    const size_t len = std::wcslen(s);
    // The last test requires that the final quote closes the first one: "a" "b" starts and ends
    // with a quote but stays unchanged. As the result can be s + 1, it must not be passed to free.
    if (len > 1 && IsQuote(s[0]) && s[len - 1] == s[0] && SkipQuoted(s) == s + len) {
        s[len - 1] = L'\0';
        return s + 1;
    }
    return s;
}

// Cuts the caller's text in place and returns pointers into it. For "a b" c the calls give a b,
// then c, then null, because the cursor becomes null once nothing is left. Text of white space
// alone still gives one empty token.
wchar_t* NextToken(wchar_t** cursor) {
    if (!cursor || !*cursor) return nullptr;
    wchar_t* start = SkipWhitespace(*cursor);
    wchar_t* end = const_cast<wchar_t*>(TokenEnd(start));
    if (*end) {
        *end = L'\0';
        *cursor = SkipWhitespace(end + 1);
    } else {
        *cursor = end;
    }
    if (!**cursor) *cursor = nullptr;
    return StripQuotes(start);
}

// Empty text gives null, just as a failed allocation does. With a length of 0 or more, s must have
// that many readable units. The copy is the caller's, to be released with FreeString.
wchar_t* DupString(const wchar_t* s, int length) {
    if (!s) return nullptr;
    size_t n = length < 0 ? std::wcslen(s) : static_cast<size_t>(length);
    if (n < 1) return nullptr;
    wchar_t* copy = static_cast<wchar_t*>(std::malloc((n + 1) * sizeof(wchar_t)));
    if (!copy) return nullptr;
    std::memcpy(copy, s, n * sizeof(wchar_t));
    copy[n] = L'\0';
    return copy;
}

void FreeString(wchar_t** s) {
    if (!s) return;
    std::free(*s);
    *s = nullptr;
}

// A colon separates too, so "C:a.txt" gives "a.txt"; a path ending in a separator gives an empty
// name.
const wchar_t* FileNamePart(const wchar_t* path) {
    const wchar_t* name = path;
    for (const wchar_t* p = path; *p; ++p)
        if (IsSeparator(*p)) name = p + 1;
    return name;
}

wchar_t* DirPart(wchar_t* dest, const wchar_t* path) {
    const size_t cut = static_cast<size_t>(FileNamePart(path) - path);
    if (dest != path) std::memmove(dest, path, cut * sizeof(wchar_t));
    dest[cut] = L'\0';
    return dest;
}

std::wstring DirPart(const std::wstring& path) {
    return path.substr(0, static_cast<size_t>(FileNamePart(path.c_str()) - path.c_str()));
}

std::wstring ReplaceAll(const std::wstring& text, const std::wstring& search, const std::wstring& replacement) {
    std::wstring result = text;
    if (search.empty()) return result;
    size_t i = result.find(search);
    while (i != std::wstring::npos) {
        result.replace(i, search.size(), replacement);
        // Goes on after the inserted text, so a replacement that contains the search text is not
        // replaced again: a to aa turns "aba" into "aabaa".
        i = result.find(search, i + replacement.size());
    }
    return result;
}

std::wstring NormalizePath(const std::wstring& path) {
    return ReplaceAll(ReplaceAll(path, L"\\", L"/"), L":", L"/");
}

std::wstring ToUpper(const std::wstring& s) {
    std::wstring r = s;
    if (!r.empty())
        ::CharUpperBuffW(&r[0], static_cast<DWORD>(r.size()));
    return r;
}

void CopyBounded(wchar_t* dest, size_t capacity, const wchar_t* src) {
    if (capacity == 0) return;
    size_t i = 0;
    if (src)
        for (; i + 1 < capacity && src[i]; ++i) dest[i] = src[i];
    dest[i] = L'\0';
}

std::wstring BoundedText(const wchar_t* field, size_t capacity) {
    size_t n = 0;
    while (n < capacity && field[n]) ++n;
    return std::wstring(field, n);
}

std::wstring TrimPrgPath(const std::wstring& prgPath) {
    std::wstring value = prgPath;
    const auto driveRoot = [&] { return value.size() == 3 && value[1] == L':'; };
    while (value.size() > 1 && value.back() == L'\\' && !driveRoot()) value.pop_back();
    return value;
}

std::wstring PrgPathToken(const std::wstring& value) {
    // In quotes for blanks, but never a quote right after a backslash.
    if (!value.empty() && value.back() == L'\\') return L"PRGPATH=" + value;
    return L"PRGPATH=\"" + value + L"\"";
}

// Object names are case-sensitive and allow a backslash only after a namespace prefix, hence both
// steps: C:\Data gives C//DATA. A trailing backslash would give another name, so the value has to
// go through TrimPrgPath first.
std::wstring MutexNameOf(const std::wstring& prgPath) { return NormalizePath(ToUpper(prgPath)); }

std::wstring SharedMemoryNameOf(const std::wstring& prgPath) { return MutexNameOf(prgPath) + L"_SHAREDMEM"; }

std::string ToUtf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    // The first call measures and the second fills. The length is passed explicitly, so no
    // terminator is counted and an embedded zero is converted like other units.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

bool SameFileName(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

std::wstring FromUtf8(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}
