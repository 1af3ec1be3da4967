// Text helpers of Tandrelctl: escaping for the console and for JSON, ages,
// the daily log files, local times.
#include "ControlText.h"

#include <cstdint>
#include <cstdio>
#include <cwchar>

namespace {

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void AppendHex(std::wstring& out, const wchar_t* format, unsigned value) {
    wchar_t buf[8];
    _snwprintf(buf, 8, format, value);
    buf[7] = L'\0';
    out += buf;
}

}  // namespace

std::wstring JsonString(const std::wstring& text) {
    std::wstring out = L"\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        switch (c) {
        case L'"': out += L"\\\""; continue;
        case L'\\': out += L"\\\\"; continue;
        case L'\n': out += L"\\n"; continue;
        case L'\r': out += L"\\r"; continue;
        case L'\t': out += L"\\t"; continue;
        case L'\b': out += L"\\b"; continue;
        case L'\f': out += L"\\f"; continue;
        default: break;
        }
        if (c < 0x20) {
            AppendHex(out, L"\\u%04x", c);
        } else if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            out += c;
            out += text[++i];
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            // Half a pair cannot be written as UTF-8; JSON can name it.
            AppendHex(out, L"\\u%04x", c);
        } else {
            out += c;
        }
    }
    out += L"\"";
    return out;
}

std::wstring EscapeControlText(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        if ((c < 0x20 && c != L'\t') || c == 0x7F)
            AppendHex(out, L"\\x%02X", c);
        else
            out += c;
    }
    return out;
}

int64_t AgeSeconds(int64_t now, int64_t then) {
    int64_t age = 0;
    if (__builtin_sub_overflow(now, then, &age)) return then > now ? -INT64_MAX : INT64_MAX;
    // Kept off INT64_MIN, so that its negation is a number too.
    return age == INT64_MIN ? -INT64_MAX : age;
}

std::wstring LocalTimeText(IClock& clock, int64_t t) {
    if (t == 0) return L"never";
    struct tm lt {};
    if (!clock.ToLocal(t, lt)) return L"?";
    wchar_t text[32];
    _snwprintf(text, 32, L"%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
               lt.tm_hour, lt.tm_min, lt.tm_sec);
    text[31] = L'\0';
    return text;
}
