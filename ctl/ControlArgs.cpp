// Tandrelctl's command line and the installation it works on.
#include <cwchar>
#include <cwctype>

#include "Control.h"
#include "ControlText.h"
#include "ServiceQuery.h"
#include "TextUtil.h"

namespace {

enum Option : unsigned {
    OptPrgPath = 1u << 0,
    OptWsPath = 1u << 1,
    OptJson = 1u << 2,
    OptStale = 1u << 3,
    OptLines = 1u << 4,
    OptWait = 1u << 5,
    OptErrors = 1u << 6,
    OptStuck = 1u << 7,
    OptTextFile = 1u << 8,
};

struct CommandInfo {
    const wchar_t* name;
    ControlCommand command;
    unsigned options;  // the options it takes
};

const CommandInfo kCommands[] = {
    {L"status", ControlCommand::Status, OptPrgPath | OptWsPath | OptJson | OptStale | OptStuck | OptLines},
    {L"quit", ControlCommand::Quit, OptPrgPath | OptWait},
    {L"restart", ControlCommand::Restart, OptPrgPath},
    {L"log", ControlCommand::Log, OptPrgPath | OptWsPath | OptErrors | OptLines},
    {L"metrics", ControlCommand::Metrics, OptPrgPath | OptWsPath | OptStale | OptStuck | OptTextFile},
};

const wchar_t* OptionName(unsigned option) {
    switch (option) {
    case OptPrgPath: return L"PRGPATH=";
    case OptWsPath: return L"WSPATH=";
    case OptJson: return L"--json";
    case OptStale: return L"--stale";
    case OptLines: return L"--lines";
    case OptWait: return L"--wait";
    case OptStuck: return L"--stuck";
    case OptTextFile: return L"--textfile";
    default: return L"--errors";
    }
}

bool IsHelp(const std::wstring& arg) {
    return _wcsicmp(arg.c_str(), L"--help") == 0 || _wcsicmp(arg.c_str(), L"-h") == 0 ||
           _wcsicmp(arg.c_str(), L"/?") == 0 || _wcsicmp(arg.c_str(), L"help") == 0;
}

bool HasKeyword(const std::wstring& arg, const wchar_t* keyword) {
    const size_t n = std::wcslen(keyword);
    return arg.size() >= n && _wcsnicmp(arg.c_str(), keyword, n) == 0;
}

// A whole decimal number within [low, high].
bool ParseNumber(const std::wstring& text, int64_t low, int64_t high, int64_t& value) {
    if (text.empty() || text.size() > 12) return false;
    int64_t v = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        v = v * 10 + (c - L'0');
    }
    if (v < low || v > high) return false;
    value = v;
    return true;
}

}  // namespace

bool ParseControlArgs(const std::vector<std::wstring>& args, ControlArgs& out, std::wstring& error) {
    out = ControlArgs{};
    if (args.empty()) {
        error = L"no command given";
        return false;
    }
    for (const std::wstring& arg : args) {
        if (IsHelp(arg)) {
            out.command = ControlCommand::Help;
            return true;
        }
    }
    const CommandInfo* info = nullptr;
    for (const CommandInfo& c : kCommands)
        if (_wcsicmp(args[0].c_str(), c.name) == 0) info = &c;
    if (!info) {
        error = L"unknown command \"" + EscapeControlText(args[0]) + L"\" (status, quit, restart, log or metrics)";
        return false;
    }
    out.command = info->command;

    unsigned seen = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        unsigned option = 0;
        std::wstring value;
        if (HasKeyword(arg, L"PRGPATH=")) {
            option = OptPrgPath;
            value = Trim(arg.substr(8));
        } else if (HasKeyword(arg, L"WSPATH=")) {
            option = OptWsPath;
            value = Trim(arg.substr(7));
        } else if (_wcsicmp(arg.c_str(), L"--json") == 0) {
            option = OptJson;
        } else if (_wcsicmp(arg.c_str(), L"--errors") == 0) {
            option = OptErrors;
        } else if (_wcsicmp(arg.c_str(), L"--stale") == 0 || _wcsicmp(arg.c_str(), L"--lines") == 0 ||
                   _wcsicmp(arg.c_str(), L"--wait") == 0 || _wcsicmp(arg.c_str(), L"--stuck") == 0 ||
                   _wcsicmp(arg.c_str(), L"--textfile") == 0) {
            const wchar_t kind = static_cast<wchar_t>(towlower(arg[2]));
            const wchar_t kind2 = static_cast<wchar_t>(towlower(arg[4]));
            option = kind == L's' ? (kind2 == L'a' ? OptStale : OptStuck)
                     : kind == L'l' ? OptLines
                     : kind == L't' ? OptTextFile
                                    : OptWait;
            if (i + 1 >= args.size()) {
                error = std::wstring(OptionName(option)) + (option == OptTextFile ? L" needs a folder" : L" needs a number");
                return false;
            }
            value = args[++i];
        } else {
            error = L"unknown argument \"" + EscapeControlText(arg) + L"\"";
            return false;
        }
        if (!(info->options & option)) {
            error = std::wstring(info->name) + L" does not take " + OptionName(option);
            return false;
        }
        if (seen & option) {
            error = std::wstring(OptionName(option)) + L" is given twice";
            return false;
        }
        seen |= option;

        int64_t number = 0;
        switch (option) {
        case OptPrgPath:
        case OptWsPath:
            if (IsBlank(value)) {
                error = std::wstring(OptionName(option)) + L" needs a value";
                return false;
            }
            (option == OptPrgPath ? out.prgPath : out.wsPath) = value;
            break;
        case OptTextFile:
            if (IsBlank(value)) {
                error = L"--textfile needs a folder";
                return false;
            }
            out.textFileDir = Trim(value);
            break;
        case OptJson:
            out.json = true;
            break;
        case OptErrors:
            out.errors = true;
            break;
        case OptStale:
            if (!ParseNumber(value, 0, INT32_MAX, number)) {
                error = L"--stale needs a whole number of seconds, not \"" + EscapeControlText(value) + L"\"";
                return false;
            }
            out.staleSeconds = number;
            break;
        case OptStuck:
            if (!ParseNumber(value, 1, INT32_MAX, number)) {
                error = L"--stuck needs a whole number of seconds from 1, not \"" + EscapeControlText(value) + L"\"";
                return false;
            }
            out.stuckSeconds = number;
            break;
        case OptLines: {
            const int64_t low = info->command == ControlCommand::Log ? 1 : 0;
            if (!ParseNumber(value, low, 1000000, number)) {
                error = L"--lines needs a whole number from " + std::to_wstring(low) + L" to 1000000, not \"" +
                        EscapeControlText(value) + L"\"";
                return false;
            }
            out.lines = static_cast<int>(number);
            break;
        }
        case OptWait:
            if (!ParseNumber(value, 0, 86400, number)) {
                error = L"--wait needs a whole number of seconds from 0 to 86400, not \"" + EscapeControlText(value) +
                        L"\"";
                return false;
            }
            out.waitSeconds = static_cast<int>(number);
            break;
        default:
            break;
        }
    }
    return true;
}

bool ResolveTarget(const ControlArgs& args, IControlOs& os, bool needPrgPath, ControlTarget& out, std::wstring& error) {
    out = ControlTarget{};
    std::wstring storedPrg, storedWs;
    const bool hasStoredPrg = os.ServiceParameter(L"PRGPATH", storedPrg) && !IsBlank(storedPrg);
    const bool hasStoredWs = os.ServiceParameter(L"WSPATH", storedWs) && !IsBlank(storedWs);
    if (hasStoredPrg) out.servicePrgPath = ToUpper(TrimPrgPath(Trim(storedPrg)));

    if (!args.prgPath.empty()) {
        out.prgPath = ToUpper(TrimPrgPath(args.prgPath));
        out.prgPathFrom = L"command line";
    } else if (hasStoredPrg) {
        out.prgPath = out.servicePrgPath;
        out.prgPathFrom = L"service";
    } else if (needPrgPath) {
        error = L"no PRGPATH= given, and the service \"" + ServiceName() +
                L"\" has none stored (is it installed?)";
        return false;
    }

    // The service's WSPATH belongs to the service's PRGPATH only: a product
    // path that names another supervisor has its own working folder.
    const bool sameAsService =
        hasStoredPrg && (out.prgPath.empty() || MutexNameOf(out.prgPath) == MutexNameOf(out.servicePrgPath));
    if (!args.wsPath.empty()) {
        out.wsPath = args.wsPath;
        out.wsPathFrom = L"command line";
    } else if (hasStoredWs && sameAsService) {
        out.wsPath = Trim(storedWs);
        out.wsPathFrom = L"service";
    }
    return true;
}
