// The system for Tandrelctl's unit tests: the service's Parameters key and
// state from memory, the console captured, and mutex lookups answered by the
// real system unless a test scripts an answer for a name.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ControlOs.h"

namespace ctlfakes {

class FakeControlOs : public IControlOs {
public:
    DWORD ProbeMutex(const std::wstring& name) override {
        probed.push_back(name);
        auto it = mutexAnswers.find(name);
        if (it != mutexAnswers.end()) return it->second;
        return SystemMutexProbe().ProbeMutex(name);
    }
    DWORD ProbeBlock(const std::wstring& name) override { return SystemMutexProbe().ProbeBlock(name); }
    bool ServiceParameter(const wchar_t* name, std::wstring& value) override {
        auto it = parameters.find(name);
        if (it == parameters.end()) return false;
        value = it->second;
        return true;
    }
    DWORD ServiceState(DWORD& error) override {
        error = serviceError;
        return serviceState;
    }
    FolderWriters FolderWritersOf(const std::wstring& path, DWORD& error) override {
        folderAsked.push_back(path);
        error = folderError;
        return folderWriters;
    }
    RestartOnFailure ServiceRestartOnFailure(DWORD& error) override {
        error = restartError;
        return restart;
    }
    void Out(const std::wstring& text) override { out += text; }
    void Err(const std::wstring& text) override { err += text; }
    void OutUtf8(const std::string& bytes) override { outUtf8 += bytes; }

    std::map<std::wstring, DWORD> mutexAnswers;
    std::vector<std::wstring> probed;
    std::map<std::wstring, std::wstring> parameters;
    DWORD serviceState = 0;
    DWORD serviceError = ERROR_SERVICE_DOES_NOT_EXIST;
    std::vector<std::wstring> folderAsked;
    FolderWriters folderWriters = FolderWriters::AdministratorsOnly;
    DWORD folderError = 0;
    RestartOnFailure restart = RestartOnFailure::Present;
    DWORD restartError = 0;
    std::wstring out;
    std::wstring err;
    std::string outUtf8;
};

}  // namespace ctlfakes
