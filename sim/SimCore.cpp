/*
 * Turns the text a simulated worker meets into plain values, with free functions that keep no
 * state between calls. The mode and location read from the command line are what the selector
 * matching takes, and that matching decides whether an exit-after value yields a lifetime, from
 * which one duration is then drawn. Settings are only parsed into pairs here; they reach an
 * environment lookup once a caller has put them into the environment. Requests are answered
 * through a lookup function passed in, so their source of values can be swapped. Malformed input
 * ends in a neutral result such as no mode, no lifetime or a skipped line.
 */
#include "SimCore.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>

#include <windows.h>

#include "TextUtil.h"

namespace sim {

namespace {

// Case-insensitive test of a token's start.
bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
    const size_t n = std::wcslen(prefix);
    // The length test comes first, so a token shorter than the prefix never matches.
    return text.size() >= n && _wcsnicmp(text.c_str(), prefix, n) == 0;
}

// The value behind "name=": leading white space skipped, enclosing quotes
// removed.
std::wstring ValueAfter(const std::wstring& token, size_t prefixLength) {
    // The caller must have matched the prefix already: a prefixLength beyond the token would put
    // the start iterator past its end.
    std::vector<wchar_t> buf(token.begin() + prefixLength, token.end());
    buf.push_back(L'\0');
    return StripQuotes(SkipWhitespace(buf.data()));
}

// An unknown or empty name gives None, which callers must not mistake for a match.
Mode ModeFromName(const std::wstring& name) {
    if (_wcsicmp(name.c_str(), L"relay") == 0) return Mode::Relay;
    if (_wcsicmp(name.c_str(), L"orig") == 0) return Mode::Orig;
    if (_wcsicmp(name.c_str(), L"push") == 0) return Mode::Push;
    if (_wcsicmp(name.c_str(), L"update") == 0) return Mode::Update;
    return Mode::None;
}

std::vector<std::wstring> SplitItems(const std::wstring& list) {
    std::vector<std::wstring> items;
    std::wstring item;
    for (wchar_t c : list) {
        // Runs of separators yield no empty items: "relay, push:A" gives "relay" and "push:A".
        if (c == L',' || IsWhiteSpace(c)) {
            if (!item.empty()) items.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    if (!item.empty()) items.push_back(item);
    return items;
}

struct DisplayDefault {
    int key;
    const wchar_t* text;
};

// Our own wording for the display texts, different from the controller's
// built-in English ones, so that a shown text tells whether it was answered.
const DisplayDefault kDisplayDefaults[] = {
    {601, L"Schlie\u00dfen"},
    {602, L"Beenden"},
    {603, L"Neu starten"},
    {604, L" Laufzeit (Start - Letzte): "},
    {605, L"Tandrel wartet auf das Ende der Worker..."},
    {606, L"Tandrel startet die Worker neu ..."},
    {607, L"Push-Dateien"},
    {608, L"Relay-Dateien"},
};

// Shared by the settings filter and the request lookups; names accepted by one must stay reachable
// by the other.
const wchar_t kEnvPrefix[] = L"KORVEX_SIM_";

}  // namespace

const wchar_t* ModeName(Mode mode) {
    switch (mode) {
        case Mode::Relay: return L"relay";
        case Mode::Orig: return L"orig";
        case Mode::Push: return L"push";
        case Mode::Update: return L"update";
        case Mode::None: break;
    }
    return L"";
}

WorkerArgs ParseWorkerCommandLine(const wchar_t* commandLine) {
    WorkerArgs args;
    if (!commandLine) return args;
    // NextToken takes a pointer to a writable string, so it walks a private copy and the caller's
    // command line stays as it was.
    std::vector<wchar_t> copy(commandLine, commandLine + std::wcslen(commandLine));
    copy.push_back(L'\0');
    wchar_t* cursor = copy.data();
    bool first = true;
    bool locationSeen = false;
    while (wchar_t* raw = NextToken(&cursor)) {
        if (first) {  // the program path
            first = false;
            continue;
        }
        const std::wstring token = raw;
        if (StartsWithNoCase(token, L"-repl=")) {
            // An unknown name leaves the mode at None, so a later "-repl=" token can still set it.
            if (args.mode == Mode::None) args.mode = ModeFromName(ValueAfter(token, 6));
        } else if (StartsWithNoCase(token, L"PushStartLocation=")) {
            // A separate flag, because a first location that is empty still counts and blocks
            // later ones.
            if (!locationSeen) args.location = ValueAfter(token, 18);
            locationSeen = true;
        } else if (StartsWithNoCase(token, L"prgpath=")) {
            args.prgPath = ValueAfter(token, 8);
        }
    }
    // Done after the loop since the location may come before the mode on the command line.
    if (args.mode != Mode::Push) args.location.clear();
    return args;
}

// An empty list matches nothing; "all" and "*" match even a worker without a mode.
bool SelectorMatches(const std::wstring& list, Mode mode, const std::wstring& location) {
    for (const std::wstring& item : SplitItems(list)) {
        if (item == L"*" || _wcsicmp(item.c_str(), L"all") == 0) return true;
        if (StartsWithNoCase(item, L"push:")) {
            if (mode == Mode::Push && item.substr(5) == location) return true;
            continue;
        }
        // Without the None test, any misspelt item would match a worker that has no mode.
        if (mode != Mode::None && ModeFromName(item) == mode) return true;
    }
    return false;
}

// For example, "5-10 push:A" gives 5000 to 10000 ms to a push worker at location A and no lifetime
// to others.
Lifetime ExitAfter(const std::wstring& value, Mode mode, const std::wstring& location) {
    constexpr long kMaxSeconds = 24L * 3600;
    const Lifetime none;
    const wchar_t* p = SkipWhitespace(value.c_str());
    // Rejects empty text and signs, which wcstol would otherwise accept.
    if (!std::iswdigit(*p)) return none;
    wchar_t* end = nullptr;
    const long first = std::wcstol(p, &end, 10);
    long last = first;
    if (*end == L'-') {
        if (!std::iswdigit(end[1])) return none;
        last = std::wcstol(end + 1, &end, 10);
    }
    // An overflowing number comes back from wcstol as LONG_MAX and fails here too. The one-day
    // limit keeps the milliseconds at 86,400,000 or less, which fits an int.
    if (first > kMaxSeconds || last > kMaxSeconds || last < first) return none;
    // The number must end at white space or the end of the text, so "10s" is refused.
    if (*end != L'\0' && !IsWhiteSpace(*end)) return none;
    const std::wstring rest = end;
    // With no selector behind the number, the lifetime applies to every worker.
    if (!IsBlank(rest.c_str()) && !SelectorMatches(rest, mode, location)) return none;
    Lifetime lifetime;
    lifetime.minMs = static_cast<int>(first * 1000);
    lifetime.maxMs = static_cast<int>(last * 1000);
    return lifetime;
}

int PickLifetimeMs(const Lifetime& lifetime, unsigned random) {
    if (!lifetime.Applies()) return -1;
    // The added 1 makes the maximum reachable and keeps the divisor above zero for a fixed
    // lifetime. With 5000 to 10000 the span is 5001, so random 7000 gives 5000 + 1999 = 6999.
    const unsigned span = static_cast<unsigned>(lifetime.maxMs - lifetime.minMs) + 1;
    return lifetime.minMs + static_cast<int>(random % span);
}

std::vector<std::pair<std::wstring, std::wstring>> ParseSettings(const std::string& utf8) {
    std::vector<std::pair<std::wstring, std::wstring>> settings;
    std::wstring text = FromUtf8(utf8);
    if (!text.empty() && text[0] == L'\xFEFF') text.erase(0, 1);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find(L'\n', pos);
        if (nl == std::wstring::npos) nl = text.size();
        std::wstring line = text.substr(pos, nl - pos);
        pos = nl + 1;
        line.erase(std::remove(line.begin(), line.end(), L'\r'), line.end());
        const std::wstring trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == L'#') continue;
        // Splits at the first "=", so the value may contain more of them. The name is trimmed but
        // the value keeps its blanks.
        const size_t eq = line.find(L'=');
        if (eq == std::wstring::npos) continue;
        const std::wstring name = Trim(line.substr(0, eq));
        if (!StartsWithNoCase(name, kEnvPrefix) || name.size() == std::wcslen(kEnvPrefix)) continue;
        settings.emplace_back(name, line.substr(eq + 1));
    }
    return settings;
}

bool ProcessEnv(const std::wstring& name, std::wstring& value) {
    ::SetLastError(0);
    // With no buffer the call returns the size including the terminator. The last error is cleared
    // beforehand so that an old one is not read as this call's result.
    DWORD needed = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (needed == 0) {
        // Set but empty gives 0 too, without the not-found error.
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
        value.clear();
        return true;
    }
    std::vector<wchar_t> buf(needed + 1);
    const DWORD got = ::GetEnvironmentVariableW(name.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    // The variable can change between the two calls; if it is gone, empty or too long by now, it
    // counts as not set.
    if (got == 0 || got >= buf.size()) return false;
    value.assign(buf.data(), got);
    return true;
}

bool AnswerRequest(const std::wstring& request, EnvLookup env, std::wstring& answer) {
    if (request.compare(0, 7, L"#TxREPL") == 0 && request.size() >= 10 && std::iswdigit(request[7]) &&
        std::iswdigit(request[8]) && std::iswdigit(request[9])) {
        // Kept as text so that leading zeros survive in the variable name.
        const std::wstring key = request.substr(7, 3);
        if (env(kEnvPrefix + std::wstring(L"TEXT_") + key, answer)) return true;
        const int number = std::stoi(key);
        for (const DisplayDefault& d : kDisplayDefaults) {
            if (d.key == number) {
                answer = d.text;
                return true;
            }
        }
        // An unknown key: the wording that came with it.
        answer = request.size() > 11 ? request.substr(11) : std::wstring();
        return true;
    }
    if (request.compare(0, 2, L"$(") == 0) {
        // The last ")" closes the request, so the default may contain brackets; without one,
        // everything after "$(" is used.
        const size_t close = request.rfind(L')');
        const std::wstring inner = request.substr(2, close == std::wstring::npos || close < 2 ? std::wstring::npos : close - 2);
        const size_t sep = inner.find(L":-");
        const std::wstring name = inner.substr(0, sep);
        const std::wstring fallback = sep == std::wstring::npos ? std::wstring() : inner.substr(sep + 2);
        // A name that cannot be a variable name is answered with its default.
        if (!name.empty() && name.find(L'=') == std::wstring::npos && env(kEnvPrefix + name, answer)) return true;
        answer = fallback;
        return true;
    }
    if (request == L"<<<<LOCATIONS>>>>") {
        if (!env(kEnvPrefix + std::wstring(L"LOCATIONS"), answer)) answer.clear();
        return true;
    }
    return false;
}

std::wstring EscapeControls(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        if (c < 32) {
            wchar_t buf[8];
            // A tab becomes \x09. Backslashes are left alone, so the result cannot be turned back
            // with certainty.
            _snwprintf(buf, 8, L"\\x%02X", static_cast<unsigned>(c));
            buf[7] = L'\0';
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace sim
