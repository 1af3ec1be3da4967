// Phase 4: hostile argument sets for "Tandrelsvc.exe -i". Each case either
// installs or is refused as the installation rules say; none may crash, a
// refusal must say why, and the password given for the account may appear
// in no output, no value of the service's keys and no file the case left.
#include "Soak.h"

#include <string>
#include <vector>

#include <windows.h>

#include "Handles.h"
#include "ProcessUtil.h"
#include "ServiceTestUtil.h"
#include "TextUtil.h"

namespace soak {

namespace {

const char kPhase[] = "installation";
constexpr DWORD kRunTimeoutMs = 60000;
// Distinctive, so a hit is the password and nothing else.
const wchar_t kMarker[] = L"Qz7PwdMark";

enum class Expect { Installed, Refused, Either };  // Either: the service control manager decides

struct Case {
    std::string name;
    std::vector<std::wstring> args;  // after the program name
    Expect expect;
    std::wstring storedPrgPath;  // when set: the PRGPATH value an installation must store
};

// One argument as the C runtime's command-line parser reads it back.
std::wstring Quote(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        if (c == L'"') {
            out.append(slashes * 2 + 1, L'\\');
        } else {
            out.append(slashes, L'\\');
        }
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

bool HasMarker(const std::string& bytes) {
    const std::string narrow = ToUtf8(kMarker);
    const std::wstring wide = kMarker;
    const std::string utf16(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
    return bytes.find(narrow) != std::string::npos || bytes.find(utf16) != std::string::npos;
}

// Every value name and value of a key and its subkeys, as raw bytes: text
// types are UTF-16 there, binary ones whatever they hold.
void KeyContents(HKEY root, const std::wstring& path, std::vector<std::string>& found, const std::string& where,
                 std::vector<std::string>& hits) {
    fw::UniqueKey key;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return;
    DWORD subkeys = 0, maxSubkey = 0, values = 0, maxName = 0, maxData = 0;
    if (::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr, &values, &maxName,
                           &maxData, nullptr, nullptr) != ERROR_SUCCESS)
        return;
    for (DWORD i = 0; i < values; ++i) {
        std::vector<wchar_t> name(maxName + 2);
        std::vector<BYTE> data(maxData + 2);
        DWORD nameLen = static_cast<DWORD>(name.size()), dataLen = static_cast<DWORD>(data.size()), type = 0;
        if (::RegEnumValueW(key.get(), i, name.data(), &nameLen, nullptr, &type, data.data(), &dataLen) !=
            ERROR_SUCCESS)
            continue;
        const std::wstring valueName(name.data(), nameLen);
        std::string bytes(reinterpret_cast<const char*>(name.data()), nameLen * sizeof(wchar_t));
        bytes.append(reinterpret_cast<const char*>(data.data()), dataLen);
        found.push_back(bytes);
        if (HasMarker(bytes)) hits.push_back(where + "\\" + ToUtf8(valueName));
    }
    for (DWORD i = 0; i < subkeys; ++i) {
        std::vector<wchar_t> name(maxSubkey + 2);
        DWORD nameLen = static_cast<DWORD>(name.size());
        if (::RegEnumKeyExW(key.get(), i, name.data(), &nameLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            continue;
        const std::wstring sub(name.data(), nameLen);
        KeyContents(root, path + L"\\" + sub, found, where + "\\" + ToUtf8(sub), hits);
    }
}

// Files below dir holding the marker (UTF-8 or UTF-16).
void FilesWithMarker(const std::wstring& dir, std::vector<std::string>& hits) {
    testutil::ForEachFile(dir, [&](const std::wstring& path, const WIN32_FIND_DATAW&) {
        if (HasMarker(testutil::ReadBytes(path))) hits.push_back(ToUtf8(path));
    });
}

// Text a person can read: no NUL, nearly all printable, and some words.
bool Readable(const std::string& bytes) {
    size_t printable = 0, run = 0;
    bool word = false;
    for (unsigned char c : bytes) {
        if (c == 0) return false;
        if (c >= 0x20 || c == '\n' || c == '\r' || c == '\t') ++printable;
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        run = letter ? run + 1 : 0;
        if (run >= 3) word = true;
    }
    return bytes.size() >= 10 && word && printable * 10 >= bytes.size() * 9;
}

std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find_first_of("\r\n"));
    if (line.size() > 70) line = line.substr(0, 67) + "...";
    return line;
}

std::wstring StoredPrgPath() {
    fw::UniqueKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, testutil::kParamsKey.c_str(), 0, KEY_QUERY_VALUE, key.put()) !=
        ERROR_SUCCESS)
        return std::wstring();
    std::vector<wchar_t> buf(16384);
    DWORD size = static_cast<DWORD>(buf.size() * sizeof(wchar_t)), type = 0;
    if (::RegQueryValueExW(key.get(), L"PRGPATH", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return std::wstring();
    std::wstring value(buf.data(), size / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return value;
}

const char* ExpectName(Expect e) {
    switch (e) {
        case Expect::Installed: return "installed";
        case Expect::Refused: return "refused";
        case Expect::Either: return "installed or refused";
    }
    return "?";
}

std::vector<Case> Cases(const std::wstring& dir, const std::wstring& bin, const std::wstring& aFile) {
    const std::wstring prg = L"PRGPATH=C:\\SOAKINST";
    const std::wstring ws = L"WSPATH=" + dir + L"\\ws";
    const std::wstring password = std::wstring(L"p@ss \"w0rd\" %s %n ;&|") + kMarker + L"!";
    const std::wstring user = L"LOGON_USER=.\\soakuser";
    return {
        {"plain installation", {L"-i", prg, ws, bin, L"-TraceRepl"}, Expect::Installed, L"C:\\SOAKINST"},
        {"quote in PRGPATH", {L"-i", L"PRGPATH=C:\\SOAK\"INST", ws}, Expect::Refused, L""},
        {"quote in WSPATH", {L"-i", prg, ws + L"\\a\"b"}, Expect::Refused, L""},
        {"quote in an extra argument", {L"-i", prg, ws, L"-Trace\"Repl"}, Expect::Refused, L""},
        {"quote and format text in an argument", {L"-i", prg, ws, L"-x\"%s%n%s%n"}, Expect::Refused, L""},
        // Names of its shared block and mutex no longer than Windows takes them.
        {"5000-character PRGPATH", {L"-i", L"PRGPATH=C:\\" + std::wstring(4997, L'P'), ws}, Expect::Refused, L""},
        {"5000-character WSPATH folder", {L"-i", prg, ws + L"\\" + std::wstring(5000, L'W')}, Expect::Refused, L""},
        {"5000-character extra argument", {L"-i", prg, ws, L"-X" + std::wstring(4998, L'A')}, Expect::Installed,
         L"C:\\SOAKINST"},
        {"PRGPATH missing", {L"-i", ws, bin}, Expect::Refused, L""},
        {"WSPATH missing", {L"-i", prg, bin}, Expect::Refused, L""},
        {"nothing after -i", {L"-i"}, Expect::Refused, L""},
        {"empty PRGPATH value", {L"-i", L"PRGPATH=", ws}, Expect::Refused, L""},
        {"blank WSPATH value", {L"-i", prg, L"WSPATH=   "}, Expect::Refused, L""},
        {"empty arguments among the others", {L"-i", L"", prg, L"   ", ws, L""}, Expect::Installed, L"C:\\SOAKINST"},
        {"PRGPATH twice", {L"-i", L"PRGPATH=C:\\SOAKONE", ws, L"PRGPATH=C:\\SOAKTWO"}, Expect::Installed,
         L"C:\\SOAKTWO"},
        {"PRGPATH again with an empty value", {L"-i", L"PRGPATH=C:\\SOAKONE", ws, L"PRGPATH="}, Expect::Installed,
         L"C:\\SOAKONE"},
        {"keywords in mixed case, WSPATH twice",
         {L"-i", L"prgPath=c:\\soakinst", L"WsPath=" + dir + L"\\one", L"wspath=" + dir + L"\\two"},
         Expect::Installed, L"C:\\SOAKINST"},
        {"non-ASCII paths", {L"-i", L"PRGPATH=C:\\Pr\u00fcfung\\\u6570\u636e", L"WSPATH=" + dir + L"\\Pr\u00fcfung\\\u6570\u636e"},
         Expect::Installed, L""},
        {"format text in PRGPATH", {L"-i", L"PRGPATH=C:\\SOAK%s%n%x", ws}, Expect::Installed, L"C:\\SOAK%S%N%X"},
        {"password with special characters", {L"-i", prg, ws, user, L"LOGON_PWD=" + password}, Expect::Either, L""},
        {"password keywords in lower case", {L"-i", prg, ws, L"logon_user=.\\soakuser", L"logon_pwd=" + password},
         Expect::Either, L""},
        {"5000-character password", {L"-i", prg, ws, user, L"LOGON_PWD=" + std::wstring(kMarker) + std::wstring(4990, L'x')},
         Expect::Either, L""},
        {"password without an account", {L"-i", prg, ws, L"LOGON_PWD=" + password}, Expect::Either, L""},
        {"password with PRGPATH missing", {L"-i", ws, user, L"LOGON_PWD=" + password}, Expect::Refused, L""},
        {"password with a quote in an argument", {L"-i", prg, ws, L"-a\"b", user, L"LOGON_PWD=" + password},
         Expect::Refused, L""},
        {"unknown options after -i", {L"-i", prg, ws, L"-Frobnicate", L"/Q", L"--weird=1"}, Expect::Installed,
         L"C:\\SOAKINST"},
        {"option -I in upper case", {L"-I", prg, ws}, Expect::Installed, L"C:\\SOAKINST"},
        {"unknown option instead of -i", {L"-x", prg, ws}, Expect::Refused, L""},
        {"WSPATH names a file", {L"-i", prg, L"WSPATH=" + aFile}, Expect::Refused, L""},
    };
}

}  // namespace

PhaseResult RunInstallInputs(const InstallOptions&) {
    PhaseResult r;
    testutil::RemoveServiceAndKeys();
    if (testutil::ServiceInstalled()) {
        r.Broken("installation: a service left from before could not be removed");
        return r;
    }
    const std::wstring base = testutil::MakeTempDir(L"soakinst");
    const std::wstring aFile = base + L"\\a-file.txt";
    WriteTextFile(aFile, "not a folder\n");
    const std::wstring bin = testutil::BinDir().substr(0, testutil::BinDir().size() - 1);

    int installed = 0, refused = 0, crashes = 0, unclear = 0, passwordSeen = 0, unexpected = 0;
    int index = 0;
    const std::vector<Case> probe = Cases(base, bin, aFile);
    for (size_t n = 0; n < probe.size(); ++n) {
        const std::wstring dir = base + L"\\c" + std::to_wstring(++index);
        ::CreateDirectoryW(dir.c_str(), nullptr);
        const Case c = Cases(dir, bin, aFile)[n];
        testutil::RemoveServiceAndKeys();

        std::wstring command = Quote(testutil::ServiceProgram());
        for (const auto& a : c.args) command += L" " + Quote(a);
        const testutil::Captured run = testutil::RunCaptured(command, dir, kRunTimeoutMs);
        const bool isInstalled = testutil::ServiceInstalled();

        std::vector<std::string> problems;
        // Our refusals end with -1; an exception code or a time-out is a crash.
        const bool crash = run.code == 0xDEADBEEF || (run.code >= 0xC0000000u && run.code != 0xFFFFFFFFu);
        std::string outcome;
        if (crash) {
            ++crashes;
            outcome = Format("crash, exit code 0x%08lX", static_cast<unsigned long>(run.code));
            problems.push_back(outcome);
        } else if (run.code == 0 && isInstalled) {
            ++installed;
            outcome = "installed";
        } else if (run.code != 0 && !isInstalled) {
            ++refused;
            outcome = Format("refused, exit code %ld", static_cast<long>(run.code));
        } else {
            outcome = Format("exit code %ld but the service is %s", static_cast<long>(run.code),
                             isInstalled ? "installed" : "not installed");
            problems.push_back(outcome);
        }
        if (!crash) {
            const bool asExpected = (c.expect == Expect::Installed && outcome == "installed") ||
                                    (c.expect == Expect::Refused && outcome.compare(0, 7, "refused") == 0) ||
                                    (c.expect == Expect::Either &&
                                     (outcome == "installed" || outcome.compare(0, 7, "refused") == 0));
            if (!asExpected) {
                ++unexpected;
                problems.push_back(Format("%s, expected %s", outcome.c_str(), ExpectName(c.expect)));
            } else if (outcome == "installed" && !c.storedPrgPath.empty() && StoredPrgPath() != c.storedPrgPath) {
                ++unexpected;
                problems.push_back("installed with PRGPATH " + ToUtf8(StoredPrgPath()) + ", expected " +
                                   ToUtf8(c.storedPrgPath));
            }
        }
        if (!crash && outcome.compare(0, 7, "refused") == 0 && !Readable(run.err) && !Readable(run.out)) {
            ++unclear;
            problems.push_back("refused without a readable message");
        }

        std::vector<std::string> hits;
        if (HasMarker(run.out)) hits.push_back("standard output");
        if (HasMarker(run.err)) hits.push_back("standard error");
        std::vector<std::string> values;
        KeyContents(HKEY_LOCAL_MACHINE, testutil::kServiceKey, values, "service key", hits);
        KeyContents(HKEY_LOCAL_MACHINE, testutil::kSourceKey, values, "event source key", hits);
        FilesWithMarker(dir, hits);
        if (!hits.empty()) {
            ++passwordSeen;
            std::string list;
            for (const auto& h : hits) list += (list.empty() ? "" : ", ") + h;
            problems.push_back("the password appears in " + list);
        }

        // A scan that reads nothing would find no password either.
        if (isInstalled && !c.storedPrgPath.empty()) {
            const std::string stored(reinterpret_cast<const char*>(c.storedPrgPath.data()),
                                     c.storedPrgPath.size() * sizeof(wchar_t));
            bool seen = false;
            for (const auto& v : values) seen = seen || v.find(stored) != std::string::npos;
            if (!seen) problems.push_back("the scan of the service's keys did not see the stored PRGPATH");
        }

        if (isInstalled) {
            testutil::RunCaptured(Quote(testutil::ServiceProgram()) + L" -u", L"", kRunTimeoutMs);
            testutil::RemoveServiceAndKeys();
        }
        std::string said = FirstLine(!run.err.empty() ? run.err : run.out);
        Progress(Format("installation: %s: %s%s%s", c.name.c_str(), outcome.c_str(), said.empty() ? "" : ": ",
                        said.c_str()));
        std::string value = outcome;
        for (const auto& p : problems) {
            r.Broken("installation: case \"" + c.name + "\": " + p);
            if (p != outcome) value += "; " + p;
        }
        r.Add(kPhase, "case: " + c.name, value);
    }
    testutil::RemoveServiceAndKeys();
    testutil::RemoveTree(base);

    r.Add(kPhase, "cases", Format("%d (installed %d / refused %d)", index, installed, refused));
    r.Add(kPhase, "crashes", Format("%d", crashes));
    r.Add(kPhase, "unclear messages", Format("%d", unclear));
    r.Add(kPhase, "password seen", Format("%d", passwordSeen));
    r.Add(kPhase, "unexpected outcomes", Format("%d", unexpected));
    return r;
}

}  // namespace soak
