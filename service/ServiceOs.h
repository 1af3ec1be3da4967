// What the service asks of the operating system: debugger output, the
// console, the event log, the service protocol, the Parameters key, the file
// system and the controller child. The real one is thin calls of the Windows
// API; tests pass fakes, so that the logic runs without a service manager and
// without waiting.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "FolderSecurity.h"
#include "ServiceRecovery.h"

// One open registry key; closed when the object is destroyed.
class IRegKey {
public:
    virtual ~IRegKey() = default;
    // RegQueryValueExW: ERROR_MORE_DATA with the needed size in *size when
    // data is too small; with data null only the size is returned.
    virtual LONG QueryValue(const wchar_t* name, DWORD* type, BYTE* data, DWORD* size) = 0;
    // RegSetValueExW.
    virtual LONG SetValue(const wchar_t* name, DWORD type, const BYTE* data, DWORD size) = 0;
};

// The service manager's second-level calls (ServiceRecovery.h) are part of
// it, so that the installation sets the recovery through the same seam.
class IServiceOs : public IServiceConfigOs {
public:
    virtual ~IServiceOs() = default;

    // OutputDebugStringW.
    virtual void DebugOutput(const wchar_t* line) = 0;
    // Standard output and standard error of the command-line mode.
    virtual void Out(const wchar_t* text) = 0;
    virtual void Err(const wchar_t* text) = 0;

    // RegisterEventSourceW on the local machine; null on failure. The handle
    // is released with DeregisterEventSource by its owner.
    virtual HANDLE OpenEventSource(const wchar_t* sourceName) = 0;
    // ReportEventW with category 0, no user identifier and no raw data.
    virtual BOOL WriteEvent(HANDLE source, WORD type, DWORD id, WORD count, const wchar_t** strings) = 0;

    virtual SERVICE_STATUS_HANDLE RegisterHandler(const wchar_t* serviceName, LPHANDLER_FUNCTION handler) = 0;
    virtual BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) = 0;
    virtual BOOL StartDispatcher(const SERVICE_TABLE_ENTRYW* table) = 0;

    // A key below HKEY_LOCAL_MACHINE. OpenKey opens an existing key,
    // CreateKey creates it when missing. Return the system error code.
    virtual LONG OpenKey(const std::wstring& path, REGSAM access, std::unique_ptr<IRegKey>& key) = 0;
    virtual LONG CreateKey(const std::wstring& path, REGSAM access, std::unique_ptr<IRegKey>& key) = 0;

    virtual bool IsDirectory(const std::wstring& path) = 0;       // GetFileAttributesW
    virtual bool MakeDirectory(const std::wstring& path) = 0;   // CreateDirectoryW, default security
    virtual bool ModulePath(std::wstring& path) = 0;              // the program's full path
    // CreateDirectoryW with that security descriptor.
    virtual bool MakeSecuredDirectory(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor) = 0;
    // Whether ordinary users can write an existing folder (WhoCanWriteFolder).
    virtual FolderWriters WhoCanWrite(const std::wstring& path) = 0;
    // The SID of an account name (AccountSid): empty for LocalSystem.
    virtual bool LookupAccount(const std::wstring& account, std::vector<BYTE>& sid, DWORD& error) = 0;
    // The account an installed service runs as; empty when it cannot be read.
    virtual std::wstring ServiceAccount(const wchar_t* serviceName) = 0;

    // Starts the controller: application path, command line, inheritable
    // handles, CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS with the
    // service's own environment, current directory cwd, STARTF_USESHOWWINDOW
    // with SW_SHOW. On failure returns FALSE and error holds the system error.
    virtual BOOL CreateControllerProcess(const std::wstring& application, const std::wstring& commandLine,
                                         const std::wstring& cwd, PROCESS_INFORMATION& pi, DWORD& error) = 0;
    virtual DWORD WaitOne(HANDLE process, DWORD milliseconds) = 0;  // WaitForSingleObject
    // A named mutex of that name exists (OpenMutexW).
    virtual bool MutexExists(const std::wstring& name) = 0;
    virtual void CloseHandle(HANDLE handle) = 0;
};

IServiceOs& SystemServiceOs();

// A REG_SZ-like value read whole, however long it is, cut at its first zero.
// The value type is not looked at. Returns the system error code.
LONG ReadStringValue(IRegKey& key, const wchar_t* name, std::wstring& value);
// A REG_SZ value written with its terminating zero.
LONG WriteStringValue(IRegKey& key, const wchar_t* name, const std::wstring& value);
