// Tandrelctl's command line, and which installation a command works on:
// PRGPATH and WSPATH from the command line or from the installed service.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "Control.h"

#include "ctl_test_support.h"

using namespace ctltest;

TEST_F(Control, BadArgumentsAreRefusedWithTheirReason) {
    struct Case {
        std::vector<std::wstring> args;
        const wchar_t* message;
    };
    const Case cases[] = {
        {{}, L"no command given"},
        {{L"stat"}, L"unknown command \"stat\""},
        {{L"status", L"PRGPATH=c:\\x", L"--bogus"}, L"unknown argument \"--bogus\""},
        {{L"status", L"c:\\x"}, L"unknown argument \"c:\\x\""},
        {{L"status", L"PRGPATH="}, L"PRGPATH= needs a value"},
        {{L"status", L"PRGPATH=  "}, L"PRGPATH= needs a value"},
        {{L"status", L"PRGPATH=c:\\a", L"prgpath=c:\\b"}, L"PRGPATH= is given twice"},
        {{L"status", L"--stale"}, L"--stale needs a number"},
        {{L"status", L"--stale", L"-1"}, L"--stale needs a whole number of seconds, not \"-1\""},
        {{L"status", L"--stale", L"10s"}, L"not \"10s\""},
        {{L"status", L"--stale", L"99999999999"}, L"not \"99999999999\""},
        {{L"status", L"--lines", L"x"}, L"--lines needs a whole number from 0 to 1000000"},
        {{L"status", L"--wait", L"5"}, L"status does not take --wait"},
        {{L"status", L"--errors"}, L"status does not take --errors"},
        {{L"quit", L"--json"}, L"quit does not take --json"},
        {{L"quit", L"WSPATH=c:\\w"}, L"quit does not take WSPATH="},
        {{L"quit", L"--wait"}, L"--wait needs a number"},
        {{L"quit", L"--wait", L"86401"}, L"from 0 to 86400"},
        {{L"quit", L"--wait", L"1", L"--wait", L"2"}, L"--wait is given twice"},
        {{L"restart", L"--wait", L"5"}, L"restart does not take --wait"},
        {{L"log", L"--lines", L"0"}, L"--lines needs a whole number from 1 to 1000000"},
        {{L"log", L"--stale", L"5"}, L"log does not take --stale"},
        {{L"status", L"bad\x1b[2Jtext"}, L"unknown argument \"bad\\x1B[2Jtext\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.message));
        EXPECT_EQ(Run(c.args), ExitUnknown);
        EXPECT_NE(os.err.find(c.message), std::wstring::npos) << Narrow(os.err);
        EXPECT_NE(os.err.find(L"Tandrelctl --help"), std::wstring::npos);
        EXPECT_EQ(os.out, L"");
    }
}

TEST_F(Control, HelpWinsAndGoesToStandardOutput) {
    for (const std::vector<std::wstring>& args : std::vector<std::vector<std::wstring>>{
             {L"--help"}, {L"-h"}, {L"/?"}, {L"help"}, {L"status", L"--bogus", L"--HELP"}}) {
        EXPECT_EQ(Run(args), ExitOk);
        EXPECT_NE(os.out.find(L"Tandrelctl status  [PRGPATH=<path>]"), std::wstring::npos);
        EXPECT_EQ(os.err, L"");
    }
}

TEST_F(Control, GoodArgumentsAreParsed) {
    ControlArgs a;
    std::wstring error;
    ASSERT_TRUE(ParseControlArgs({L"STATUS", L"prgpath=c:\\x", L"wspath= d:\\w ", L"--JSON", L"--stale", L"30",
                                  L"--lines", L"0"},
                                 a, error));
    EXPECT_EQ(a.command, ControlCommand::Status);
    EXPECT_EQ(a.prgPath, L"c:\\x");
    EXPECT_EQ(a.wsPath, L"d:\\w");
    EXPECT_TRUE(a.json);
    EXPECT_EQ(a.staleSeconds, 30);
    EXPECT_EQ(a.lines, 0);

    ASSERT_TRUE(ParseControlArgs({L"quit", L"--wait", L"0"}, a, error));
    EXPECT_EQ(a.command, ControlCommand::Quit);
    EXPECT_EQ(a.waitSeconds, 0);
    EXPECT_EQ(a.staleSeconds, kDefaultStaleSeconds);

    ASSERT_TRUE(ParseControlArgs({L"log", L"--errors", L"--lines", L"7"}, a, error));
    EXPECT_TRUE(a.errors);
    EXPECT_EQ(a.lines, 7);
}

TEST_F(Control, InstallationFromTheCommandLineOrTheService) {
    struct Case {
        const wchar_t* what;
        const wchar_t* storedPrg;  // null: not stored
        const wchar_t* storedWs;
        const wchar_t* givenPrg;  // null: not given
        const wchar_t* givenWs;
        bool ok;
        const wchar_t* prg;
        const wchar_t* prgFrom;
        const wchar_t* ws;
        const wchar_t* wsFrom;
    };
    const Case cases[] = {
        {L"service only", L"C:\\PRG", L"D:\\WS", nullptr, nullptr, true, L"C:\\PRG", L"service", L"D:\\WS", L"service"},
        {L"the service's path, written otherwise", L"C:\\PRG", L"D:\\WS", L"c:/prg", nullptr, true, L"C:/PRG",
         L"command line", L"D:\\WS", L"service"},
        {L"another path: its folder is unknown", L"C:\\PRG", L"D:\\WS", L"c:\\other", nullptr, true, L"C:\\OTHER",
         L"command line", L"", L""},
        {L"another path with its folder", L"C:\\PRG", L"D:\\WS", L"c:\\other", L"e:\\w", true, L"C:\\OTHER",
         L"command line", L"e:\\w", L"command line"},
        {L"no service", nullptr, nullptr, L"c:\\x", nullptr, true, L"C:\\X", L"command line", L"", L""},
        {L"no service, nothing given", nullptr, nullptr, nullptr, nullptr, false, L"", L"", L"", L""},
        {L"a blank stored path counts as none", L"  ", L"D:\\WS", nullptr, nullptr, false, L"", L"", L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.what));
        os.parameters.clear();
        if (c.storedPrg) os.parameters[L"PRGPATH"] = c.storedPrg;
        if (c.storedWs) os.parameters[L"WSPATH"] = c.storedWs;
        ControlArgs args;
        if (c.givenPrg) args.prgPath = c.givenPrg;
        if (c.givenWs) args.wsPath = c.givenWs;
        ControlTarget t;
        std::wstring error;
        EXPECT_EQ(ResolveTarget(args, os, true, t, error), c.ok);
        if (!c.ok) {
            EXPECT_NE(error.find(L"no PRGPATH= given"), std::wstring::npos);
            continue;
        }
        EXPECT_EQ(t.prgPath, c.prg);
        EXPECT_EQ(t.prgPathFrom, c.prgFrom);
        EXPECT_EQ(t.wsPath, c.ws);
        EXPECT_EQ(t.wsPathFrom, c.wsFrom);
    }
    // Through the program: exit 3 and the reason.
    os.parameters.clear();
    EXPECT_EQ(Run({L"status"}), ExitUnknown);
    EXPECT_NE(os.err.find(L"has none stored"), std::wstring::npos) << Narrow(os.err);
}
