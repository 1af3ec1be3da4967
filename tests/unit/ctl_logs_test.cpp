// Tandrelctl's log readers and the log command: today's logs read whole or
// from the end, of any size, while the supervisor may still be writing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>
#include <psapi.h>

#include "Control.h"
#include "DailyLog.h"
#include "LogReader.h"

#include "ctl_test_support.h"

using namespace ctltest;

TEST_F(Control, LogPrintsTodaysFileAsText) {
    const ScratchDir dir(L"ctllog");
    const std::wstring& ws = dir.path;
    // A mark, CR LF and a bare LF, a line still being written, an odd byte.
    dir.Write(L"Tandrel_20260305.trace", Utf16Bytes(L"\xFEFFone\r\ntwo\nthree\r\n\r\nfour \u00e4") + "x");
    EXPECT_EQ(Run({L"log", L"WSPATH=" + ws}), ExitOk);
    EXPECT_EQ(os.out, L"one\ntwo\nthree\n\nfour \u00e4\n");
    EXPECT_EQ(Run({L"log", L"WSPATH=" + ws + L"\\", L"--lines", L"2"}), ExitOk);
    EXPECT_EQ(os.out, L"\nfour \u00e4\n");

    EXPECT_EQ(Run({L"log", L"WSPATH=" + ws, L"--errors"}), ExitWarning);
    EXPECT_EQ(os.out, L"");
    EXPECT_NE(os.err.find(L"no error log for today: " + ws + L"\\Tandrel_20260305.err"), std::wstring::npos)
        << Narrow(os.err);

    // The service's folder serves its own product path only.
    os.parameters[L"PRGPATH"] = L"C:\\PRG";
    os.parameters[L"WSPATH"] = ws;
    EXPECT_EQ(Run({L"log"}), ExitOk);
    EXPECT_EQ(os.out.substr(0, 4), L"one\n");
    EXPECT_EQ(Run({L"log", L"PRGPATH=c:\\another"}), ExitUnknown);
    EXPECT_NE(os.err.find(L"give WSPATH=<folder>"), std::wstring::npos) << Narrow(os.err);
}

TEST(ControlLog, TheLastLinesAreTheWholeFilesLastLines) {
    // Lines of many lengths, so that line ends fall on and around the edges of
    // the blocks the file is read in.
    std::wstring body;
    for (int n = 0; n < 4000; ++n) body += std::wstring(static_cast<size_t>((n * 37) % 101), L'a' + n % 26) + L"\r\n";
    const struct {
        const char* what;
        std::wstring text;
    } files[] = {
        {"a mark, CR LF ends", L"\xFEFF" + body},
        {"no mark, a last line still being written", body + L"half"},
        {"LF ends and empty lines", L"\xFEFFone\n\n\ntwo\n"},
        {"one line without an end", L"only"},
        {"only the mark", L"\xFEFF"},
        {"empty", L""},
    };
    const ScratchDir dir(L"ctltail");
    for (const auto& f : files) {
        SCOPED_TRACE(f.what);
        const std::wstring path = dir.Write(L"log.trace", Utf16Bytes(f.text));
        std::vector<std::wstring> all;
        DWORD error = 0;
        ASSERT_TRUE(ReadLogLines(path, all, error));
        for (size_t count : {size_t{1}, size_t{2}, size_t{3}, all.size() > 0 ? all.size() - 1 : 0, all.size(),
                             all.size() + 5}) {
            std::vector<std::wstring> last;
            size_t lineCount = 12345;
            ASSERT_TRUE(ReadLastLogLines(path, count, last, error, &lineCount));
            EXPECT_EQ(lineCount, all.size());
            const size_t first = all.size() > count ? all.size() - count : 0;
            EXPECT_EQ(last, std::vector<std::wstring>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end()))
                << "count " << count;
        }
    }
    std::vector<std::wstring> none;
    DWORD error = 0;
    EXPECT_FALSE(ReadLastLogLines(dir.path + L"\\absent.trace", 5, none, error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

namespace {

// A log of 3 GiB, sparse (its blocks cost nothing): "first", 3 GiB of
// zeros ended as one line, "next to last", "last".
void WriteSparseLog(const std::wstring& path) {
    fw::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file.valid());
    DWORD written = 0;
    const std::string head = Utf16Bytes(L"\xFEFF" L"first\r\n");
    ASSERT_TRUE(::WriteFile(file.get(), head.data(), static_cast<DWORD>(head.size()), &written, nullptr));
    LARGE_INTEGER at{};
    at.QuadPart = 3LL << 30;
    ASSERT_TRUE(::SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN));
    const std::string tail = Utf16Bytes(L"\r\nnext to last\r\nlast\r\n");
    ASSERT_TRUE(::WriteFile(file.get(), tail.data(), static_cast<DWORD>(tail.size()), &written, nullptr));
}

}  // namespace

// Today's error log of 3 GiB (sparse): status and metrics count its lines
// in its last 16 MiB only, and say so, rather than reading it all.
TEST_F(Control, StatusCountsTheErrorLogsLinesAtABoundedCost) {
    const ScratchDir dir(L"ctlhugeerr");
    const std::wstring path = dir.path + L"\\" + DailyLogName(clock, L"err");
    ASSERT_NO_FATAL_FAILURE(WriteSparseLog(path));
    Run({L"status", L"PRGPATH=C:\\TANDREL_CTL\\HUGEERR", L"WSPATH=" + dir.path, L"--json"});
    const JsonValue v = ParsedOut();
    EXPECT_EQ(v[L"errorLog"][L"lineCount"].number, 3) << "the lines that end in the last 16 MiB";
    EXPECT_FALSE(v[L"errorLog"][L"lineCountWhole"].boolean);
    Run({L"status", L"PRGPATH=C:\\TANDREL_CTL\\HUGEERR", L"WSPATH=" + dir.path});
    EXPECT_NE(os.out.find(L": more than 3 lines (counted in its last 16 MiB), the last "), std::wstring::npos)
        << Narrow(os.out);
}

// A log of 3 GiB (sparse: its blocks cost nothing) whose last lines are
// asked for: read whole, it would not even fit into a 32-bit process.
TEST_F(Control, LogLinesOfAHugeFileCostOnlyTheirOwnMemory) {
    const ScratchDir dir(L"ctlhuge");
    const std::wstring path = dir.path + L"\\Tandrel_20260305.trace";
    ASSERT_NO_FATAL_FAILURE(WriteSparseLog(path));
    PROCESS_MEMORY_COUNTERS before{};
    ASSERT_TRUE(::GetProcessMemoryInfo(::GetCurrentProcess(), &before, sizeof before));
    EXPECT_EQ(Run({L"log", L"WSPATH=" + dir.path, L"--lines", L"2"}), ExitOk) << Narrow(os.err);
    EXPECT_EQ(os.out, L"next to last\nlast\n");
    PROCESS_MEMORY_COUNTERS after{};
    ASSERT_TRUE(::GetProcessMemoryInfo(::GetCurrentProcess(), &after, sizeof after));
    EXPECT_LT(after.PeakWorkingSetSize, before.PeakWorkingSetSize + (64u << 20))
        << "peak working set grew from " << before.PeakWorkingSetSize << " to " << after.PeakWorkingSetSize;
}
