// The supervisor's daily logs as Tandrelctl reads them: UTF-16LE text that
// the supervisor may be appending to while we read, of any size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <windows.h>

// The lines of a log file (mark skipped, CR LF or LF ends, a last
// unterminated line kept). False with the system error when it cannot be read.
bool ReadLogLines(const std::wstring& path, std::vector<std::wstring>& lines, DWORD& error);
// The same lines one by one, read in blocks: a log of any size is passed on
// without being held whole.
bool ForEachLogLine(const std::wstring& path, const std::function<void(const std::wstring&)>& onLine, DWORD& error);
// Only the last `count` lines, read from the end of the file backwards in
// blocks, so a log of any size costs memory for those lines alone. lineCount
// (optional) gets the number of lines, counted in blocks over the last
// kMaxLogCountBytes of the file at most, so a log of any size costs as much
// time as one of that size; *wholeCounted says whether that was the whole
// file.
constexpr uint64_t kMaxLogCountBytes = 16 * 1024 * 1024;
bool ReadLastLogLines(const std::wstring& path, size_t count, std::vector<std::wstring>& lines, DWORD& error,
                      size_t* lineCount = nullptr, bool* wholeCounted = nullptr);
