// The installer session as the custom actions use it: properties, the log,
// and the service's view of the operating system with its console turned
// into installer messages.
#pragma once

#include <string>

#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include "MsiHandle.h"
#include "ServiceOs.h"

// A property of the session (in a deferred action only CustomActionData,
// ProductCode and UserSID); empty when unset.
std::wstring SessionProperty(MSIHANDLE install, const wchar_t* name);

// One message into the installer's log as the text reads, without any
// property of the session expanded in it. Errors also reach the user when
// the installation shows a user interface.
void LogInfo(MSIHANDLE install, const std::wstring& text);
void LogError(MSIHANDLE install, const std::wstring& text);

// The system's operations for the service code, except that its console
// output goes to the installer's log and the program it installs is the
// installed Tandrelsvc.exe, not the process running the action.
class InstallerServiceOs : public IServiceOs {
public:
    InstallerServiceOs(MSIHANDLE install, std::wstring programPath);

    void DebugOutput(const wchar_t* line) override { base_.DebugOutput(line); }
    void Out(const wchar_t* text) override;
    void Err(const wchar_t* text) override;
    HANDLE OpenEventSource(const wchar_t* sourceName) override { return base_.OpenEventSource(sourceName); }
    BOOL WriteEvent(HANDLE source, WORD type, DWORD id, WORD count, const wchar_t** strings) override {
        return base_.WriteEvent(source, type, id, count, strings);
    }
    SERVICE_STATUS_HANDLE RegisterHandler(const wchar_t* serviceName, LPHANDLER_FUNCTION handler) override {
        return base_.RegisterHandler(serviceName, handler);
    }
    BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) override {
        return base_.SetServiceStatus(handle, status);
    }
    BOOL StartDispatcher(const SERVICE_TABLE_ENTRYW* table) override { return base_.StartDispatcher(table); }
    LONG OpenKey(const std::wstring& path, REGSAM access, std::unique_ptr<IRegKey>& key) override {
        return base_.OpenKey(path, access, key);
    }
    LONG CreateKey(const std::wstring& path, REGSAM access, std::unique_ptr<IRegKey>& key) override {
        return base_.CreateKey(path, access, key);
    }
    bool IsDirectory(const std::wstring& path) override { return base_.IsDirectory(path); }
    bool MakeDirectory(const std::wstring& path) override { return base_.MakeDirectory(path); }
    bool ModulePath(std::wstring& path) override;
    bool MakeSecuredDirectory(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor) override {
        return base_.MakeSecuredDirectory(path, descriptor);
    }
    FolderWriters WhoCanWrite(const std::wstring& path) override { return base_.WhoCanWrite(path); }
    bool LookupAccount(const std::wstring& account, std::vector<BYTE>& sid, DWORD& error) override {
        return base_.LookupAccount(account, sid, error);
    }
    std::wstring ServiceAccount(const wchar_t* serviceName) override { return base_.ServiceAccount(serviceName); }
    DWORD ChangeServiceConfig2(const wchar_t* serviceName, DWORD level, void* info) override {
        return base_.ChangeServiceConfig2(serviceName, level, info);
    }
    DWORD QueryServiceConfig2(const wchar_t* serviceName, DWORD level, std::vector<BYTE>& buffer) override {
        return base_.QueryServiceConfig2(serviceName, level, buffer);
    }
    BOOL CreateControllerProcess(const std::wstring& application, const std::wstring& commandLine,
                                 const std::wstring& cwd, PROCESS_INFORMATION& pi, DWORD& error) override {
        return base_.CreateControllerProcess(application, commandLine, cwd, pi, error);
    }
    DWORD WaitOne(HANDLE process, DWORD milliseconds) override { return base_.WaitOne(process, milliseconds); }
    bool MutexExists(const std::wstring& name) override { return base_.MutexExists(name); }
    void CloseHandle(HANDLE handle) override { base_.CloseHandle(handle); }

private:
    IServiceOs& base_;
    MSIHANDLE install_;  // the session's, not owned
    std::wstring programPath_;
};
