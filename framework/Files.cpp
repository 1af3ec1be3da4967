#include "Files.h"

#include "Handles.h"

namespace fw {

bool WriteFileAtomically(const std::wstring& path, const std::string& bytes, DWORD& error) {
    const std::wstring temporary = path + L".tmp";
    {
        UniqueFile file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            error = ::GetLastError();
            return false;
        }
        DWORD written = 0;
        if (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            written != bytes.size()) {
            error = ::GetLastError();
            file.reset();
            ::DeleteFileW(temporary.c_str());
            return false;
        }
    }
    // A rename within one folder: readers see the old file or the new one.
    if (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        error = ::GetLastError();
        ::DeleteFileW(temporary.c_str());
        return false;
    }
    error = ERROR_SUCCESS;
    return true;
}

bool ReadSmallFile(const std::wstring& path, size_t maxBytes, std::string& bytes,
                   const std::function<void(HANDLE)>& inspect) {
    bytes.clear();
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ | (inspect ? READ_CONTROL : 0),
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    if (inspect) inspect(file.get());
    char buffer[8192];
    DWORD got = 0;
    while (bytes.size() < maxBytes && ::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, got < maxBytes - bytes.size() ? got : maxBytes - bytes.size());
    return true;
}

}  // namespace fw
