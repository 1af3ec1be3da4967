// Runs a test inside a scratch directory, where the controller's log writers
// put their daily files, and reads back what they wrote.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>

#include "Handles.h"

namespace fakes {

// A file's bytes as UTF-16LE units, byte-order mark included; a trailing odd
// byte shows as U+FFFF so that a broken byte count cannot pass unnoticed.
inline std::wstring ReadUtf16(const std::wstring& name) {
    std::wstring text;
    FILE* f = _wfopen(name.c_str(), L"rb");
    if (!f) return text;
    int lo;
    while ((lo = std::fgetc(f)) != EOF) {
        const int hi = std::fgetc(f);
        text.push_back(hi == EOF ? L'\xFFFF' : static_cast<wchar_t>(lo | (hi << 8)));
    }
    std::fclose(f);
    return text;
}

inline bool FileExists(const std::wstring& name) {
    return ::GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

class LogCapture {
public:
    explicit LogCapture(const wchar_t* tag) {
        static int counter = 0;
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        dir_ = std::wstring(temp) + L"tandrel_" + tag + L"_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
               std::to_wstring(++counter);
        ::CreateDirectoryW(dir_.c_str(), nullptr);
        wchar_t old[MAX_PATH];
        ::GetCurrentDirectoryW(MAX_PATH, old);
        previous_ = old;
        ::SetCurrentDirectoryW(dir_.c_str());
    }
    ~LogCapture() {
        ::SetCurrentDirectoryW(previous_.c_str());
        for (const std::wstring& name : Names(L"*")) ::DeleteFileW((dir_ + L"\\" + name).c_str());
        ::RemoveDirectoryW(dir_.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The text of every trace (error) file written since the last call, in
    // file-name (date) order; the files are removed.
    std::wstring TakeTrace() { return Take(L"Tandrel_*.trace"); }
    std::wstring TakeErrors() { return Take(L"Tandrel_*.err"); }
    const std::wstring& Dir() const { return dir_; }

private:
    std::vector<std::wstring> Names(const wchar_t* pattern) const {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW fd;
        fw::UniqueFind find(::FindFirstFileW((dir_ + L"\\" + pattern).c_str(), &fd));
        if (!find) return names;
        do {
            if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(fd.cFileName);
        } while (::FindNextFileW(find.get(), &fd));
        std::sort(names.begin(), names.end());
        return names;
    }

    std::wstring Take(const wchar_t* pattern) {
        std::wstring text;
        for (const std::wstring& name : Names(pattern)) {
            const std::wstring path = dir_ + L"\\" + name;
            std::wstring content;
            DWORD read = 0;
            {
                fw::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                  OPEN_EXISTING, 0, nullptr));
                if (!file) continue;
                content.assign(::GetFileSize(file.get(), nullptr) / sizeof(wchar_t), L'\0');
                if (!content.empty())
                    ::ReadFile(file.get(), &content[0], static_cast<DWORD>(content.size() * sizeof(wchar_t)),
                               &read, nullptr);
            }
            content.resize(read / sizeof(wchar_t));
            if (!content.empty() && content[0] == L'\xFEFF') content.erase(0, 1);
            text += content;
            ::DeleteFileW(path.c_str());
        }
        return text;
    }

    std::wstring dir_;
    std::wstring previous_;
};

}  // namespace fakes
