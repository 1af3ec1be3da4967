// The trace and error files are read by people and by tools that expect the
// exact layout: UTF-16LE, one byte-order mark, CR LF, fixed headers. Every
// check here reads the file back as bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "ControllerLog.h"

namespace {

using fakes::FileExists;
using fakes::ReadUtf16;

// Every test runs in a directory of its own, because the writers put their
// files into the current directory.
class LogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t previous[MAX_PATH];
        ::GetCurrentDirectoryW(MAX_PATH, previous);
        previous_ = previous;
        wchar_t base[MAX_PATH];
        ::GetTempPathW(MAX_PATH, base);
        static int counter = 0;
        dir_ = std::wstring(base) + L"tandrel_logs_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
               std::to_wstring(++counter);
        ASSERT_TRUE(::CreateDirectoryW(dir_.c_str(), nullptr));
        ASSERT_TRUE(::SetCurrentDirectoryW(dir_.c_str()));
        // Thursday, 5 March 2026, 14:07:09 local (winter time)
        clock.SetLocal(2026, 3, 5, 14, 7, 9);
    }
    void TearDown() override {
        ::SetCurrentDirectoryW(previous_.c_str());
        WIN32_FIND_DATAW fd;
        HANDLE find = ::FindFirstFileW((dir_ + L"\\*").c_str(), &fd);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring full = dir_ + L"\\" + fd.cFileName;
                if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                    ::DeleteFileW(full.c_str());
                else if (fd.cFileName[0] != L'.')
                    ::RemoveDirectoryW(full.c_str());
            } while (::FindNextFileW(find, &fd));
            ::FindClose(find);
        }
        ::RemoveDirectoryW(dir_.c_str());
    }

    fakes::FakeClock clock;
    const std::wstring stamp = L"Thu Mar 05 14:07:09 2026";
    const std::wstring traceFile = L"Tandrel_20260305.trace";
    const std::wstring errFile = L"Tandrel_20260305.err";

private:
    std::wstring previous_;
    std::wstring dir_;
};

TEST_F(LogsTest, TraceLinesHaveTheHeaderAndOneByteOrderMark) {
    ControllerLog log(clock);
    log.SetTraceLevel(1);
    log.SetRole(true, true);  // the supervisor, holding the mutex

    log.WriteTrace(1, L"first %d", 42);
    clock.Advance(61);
    log.WriteTrace(1, L"PRGPATH         =%s", L"C:\\DATA");

    EXPECT_EQ(ReadUtf16(traceFile), L"\xFEFF" + stamp + L" S: first 42\r\n" +
                                        L"Thu Mar 05 14:08:10 2026 S: PRGPATH         =C:\\DATA\r\n");
    EXPECT_FALSE(FileExists(errFile));
}

TEST_F(LogsTest, ErrorLinesCarrySeverityNames) {
    struct Case {
        int severity;
        const wchar_t* name;
    };
    const Case cases[] = {
        {LogInfo, L"Info   "},  {LogWarning, L"Warning"}, {LogError, L"Error  "}, {LogFatal, L"Fatal  "},
        {LogTrace, L"Trace  "}, {5, L"undef. "},          {-1, L"undef. "},
    };
    ControllerLog log(clock);
    std::wstring expected = L"\xFEFF";
    for (const Case& c : cases) {
        log.WriteErrorLog(c.severity, L"message %d", c.severity);
        expected += stamp + L" :D(" + c.name + L")message " + std::to_wstring(c.severity) + L"\r\n";
    }
    EXPECT_EQ(ReadUtf16(errFile), expected);
    // The error writer never touches the trace file, whatever the level.
    EXPECT_FALSE(FileExists(traceFile));
}

TEST_F(LogsTest, MarkerTellsWhichInstanceWrote) {
    struct Case {
        bool holdsMutex;
        bool supervisor;
        const wchar_t* traceMarker;
        const wchar_t* errMarker;
    };
    const Case cases[] = {
        {false, false, L" ", L"D"},  // start-up, before the mutex step
        {false, true, L" ", L"S"},
        {true, true, L"S", L"S"},
        {true, false, L"D", L"D"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        ::DeleteFileW(traceFile.c_str());
        ::DeleteFileW(errFile.c_str());
        ControllerLog log(clock);
        log.SetTraceLevel(1);
        log.SetRole(c.holdsMutex, c.supervisor);
        log.WriteTrace(1, L"t");
        log.WriteErrorLog(LogInfo, L"e");
        EXPECT_EQ(ReadUtf16(traceFile), L"\xFEFF" + stamp + L" " + c.traceMarker + L": t\r\n");
        EXPECT_EQ(ReadUtf16(errFile), L"\xFEFF" + stamp + L" :" + c.errMarker + L"(Info   )e\r\n");
        ++n;
    }
}

TEST_F(LogsTest, TraceThreshold) {
    struct Case {
        int traceLevel;
        std::vector<int> written;  // which of the levels 1, 2, 3 reach the file
    };
    const Case cases[] = {
        {-1, {}}, {0, {}}, {1, {1}}, {2, {1, 2}}, {3, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.traceLevel);
        ::DeleteFileW(traceFile.c_str());
        ControllerLog log(clock);
        log.SetTraceLevel(c.traceLevel);
        for (int level = 1; level <= 3; ++level) log.WriteTrace(level, L"level %d", level);
        if (c.written.empty()) {
            EXPECT_FALSE(FileExists(traceFile)) << "no trace file without tracing";
            continue;
        }
        std::wstring expected = L"\xFEFF";
        for (int level : c.written) expected += stamp + L"  : level " + std::to_wstring(level) + L"\r\n";
        EXPECT_EQ(ReadUtf16(traceFile), expected);
    }
}

TEST_F(LogsTest, OutsideTextIsWrittenAsItIs) {
    ControllerLog log(clock);
    // A worker answer or a path may hold format characters, line breaks and
    // any Unicode text; as an argument it arrives unchanged.
    const wchar_t* outside = L"50%d %s done\nGr\u00F6\u00DFe \u20AC";
    log.WriteErrorLog(LogError, L"answer: %s", outside);
    EXPECT_EQ(ReadUtf16(errFile), L"\xFEFF" + stamp + L" :D(Error  )answer: " + outside + L"\r\n");
}

TEST_F(LogsTest, ExistingFileIsAppendedAndAnEmptyOneGetsTheMark) {
    // Another instance wrote the day's error file already: no second mark.
    {
        FILE* f = _wfopen(errFile.c_str(), L"wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(L"\xFEFFx\r\n", sizeof(wchar_t), 4, f);
        std::fclose(f);
        // An empty trace file counts as new.
        FILE* t = _wfopen(traceFile.c_str(), L"wb");
        ASSERT_NE(t, nullptr);
        std::fclose(t);
    }
    ControllerLog log(clock);
    log.SetTraceLevel(1);
    log.WriteErrorLog(LogWarning, L"w");
    log.WriteTrace(1, L"t");
    EXPECT_EQ(ReadUtf16(errFile), L"\xFEFFx\r\n" + stamp + L" :D(Warning)w\r\n");
    EXPECT_EQ(ReadUtf16(traceFile), L"\xFEFF" + stamp + L"  : t\r\n");
}

TEST_F(LogsTest, DailyNameFollowsTheLocalDate) {
    ControllerLog log(clock);
    log.SetTraceLevel(1);
    // 23:59:59 local on 1 July (summer time) and one second later: the UTC
    // date is still 1 July, the local date is already the 2nd.
    clock.SetLocal(2026, 7, 1, 23, 59, 59);
    log.WriteTrace(1, L"before");
    log.WriteErrorLog(LogInfo, L"before");
    clock.Advance(1);
    log.WriteTrace(1, L"after");
    log.WriteErrorLog(LogInfo, L"after");

    EXPECT_EQ(ReadUtf16(L"Tandrel_20260701.trace"), L"\xFEFFWed Jul 01 23:59:59 2026  : before\r\n");
    EXPECT_EQ(ReadUtf16(L"Tandrel_20260702.trace"), L"\xFEFFThu Jul 02 00:00:00 2026  : after\r\n");
    EXPECT_EQ(ReadUtf16(L"Tandrel_20260701.err"), L"\xFEFFWed Jul 01 23:59:59 2026 :D(Info   )before\r\n");
    EXPECT_EQ(ReadUtf16(L"Tandrel_20260702.err"), L"\xFEFFThu Jul 02 00:00:00 2026 :D(Info   )after\r\n");
}

TEST_F(LogsTest, UnopenableFileDropsTheMessageQuietly) {
    // A directory in the place of the day's files: they cannot be opened.
    ASSERT_TRUE(::CreateDirectoryW(errFile.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(traceFile.c_str(), nullptr));
    ControllerLog log(clock);
    log.SetTraceLevel(1);
    log.WriteErrorLog(LogFatal, L"lost");
    log.WriteTrace(1, L"lost");
    // Still directories, nothing written beside them; the next day works.
    EXPECT_TRUE(::GetFileAttributesW(errFile.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    clock.Advance(86400);
    log.WriteErrorLog(LogInfo, L"next");
    EXPECT_EQ(ReadUtf16(L"Tandrel_20260306.err"), L"\xFEFF" L"Fri Mar 06 14:07:09 2026 :D(Info   )next\r\n");
}

}  // namespace
