// What the tests of the installer package under Wine's msiexec share: the
// packages of this build, msiexec runs, the service's entry and parameters.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <windows.h>
#include <msi.h>

#include "Handles.h"
#include "PackagePaths.h"
#include "ServiceTestUtil.h"

namespace pkgtest {

using testutil::kParamsKey;
using testutil::ReadString;

inline const DWORD kMsiexecLimitMs = 300000;
inline const DWORD kInstallFailure = 1603;  // ERROR_INSTALL_FAILURE, what a deployment system reads
inline const wchar_t* const kPrograms[] = {L"Tandrel.exe", L"Tandrelsvc.exe", L"Tandrelctl.exe"};
inline const wchar_t* const kParameterValues[] = {L"PRGPATH", L"WSPATH", L"ARGUMENT", L"TandrelPath"};

inline std::wstring CurrentPackage() { return testutil::BinDir() + TANDREL_PACKAGE_FILE; }
inline std::wstring PreviousPackage() { return testutil::BinDir() + TANDREL_PREVIOUS_PACKAGE_FILE; }

inline std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
    return s;
}

inline bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

inline bool IsDirectory(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

inline bool KeyExists(const std::wstring& key) {
    fw::UniqueKey k;
    return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, k.put()) == ERROR_SUCCESS;
}



// msiexec with these arguments; its exit code as a deployment system reads it.
inline DWORD Msiexec(const std::wstring& args) { return testutil::Run(L"msiexec.exe " + args, L"", kMsiexecLimitMs); }

// A silent installation of package with a verbose log; properties as
// name=value, each value quoted.
inline DWORD Install(const std::wstring& package, const std::wstring& log,
              const std::vector<std::pair<std::wstring, std::wstring>>& properties) {
    std::wstring args = L"/i \"" + package + L"\" /qn /l*v \"" + log + L"\"";
    for (const auto& [name, value] : properties) args += L" " + name + L"=\"" + value + L"\"";
    return Msiexec(args);
}

inline DWORD Remove(const std::wstring& package, const std::wstring& log) {
    return Msiexec(L"/x \"" + package + L"\" /qn /l*v \"" + log + L"\"");
}

inline bool ProductInstalled(const wchar_t* productCode) {
    return ::MsiQueryProductStateW(productCode) == INSTALLSTATE_DEFAULT;
}

inline std::map<std::wstring, std::wstring> StoredParameters() {
    std::map<std::wstring, std::wstring> values;
    for (const wchar_t* name : kParameterValues) values[name] = ReadString(kParamsKey, name);
    return values;
}

// What the service control manager holds for the service, the image path apart.
struct ServiceEntry {
    DWORD type = 0, start = 0, errorControl = 0;
    std::wstring account, displayName, imagePath;
    bool operator==(const ServiceEntry& o) const {
        return type == o.type && start == o.start && errorControl == o.errorControl && account == o.account &&
               displayName == o.displayName;
    }
};

inline ServiceEntry Entry() {
    ServiceEntry e;
    std::vector<BYTE> buffer;
    const QUERY_SERVICE_CONFIGW* config = testutil::QueryServiceConfiguration(buffer);
    if (!config) return e;
    e.type = config->dwServiceType;
    e.start = config->dwStartType;
    e.errorControl = config->dwErrorControl;
    e.account = config->lpServiceStartName ? config->lpServiceStartName : L"";
    e.displayName = config->lpDisplayName ? config->lpDisplayName : L"";
    e.imagePath = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
    return e;
}

inline std::wstring InstalledVersion(const std::wstring& program) {
    testutil::VersionResource version;
    return testutil::ReadVersionResource(program, version) ? version.fileVersion : L"<none>";
}

// Whether bytes hold text (ASCII here) as single bytes or as UTF-16, the two
// ways it is written.
inline bool Holds(const std::string& bytes, const std::wstring& text) {
    const std::string ascii(text.begin(), text.end());
    const std::string wide(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    return bytes.find(ascii) != std::string::npos || bytes.find(wide) != std::string::npos;
}

}  // namespace pkgtest
