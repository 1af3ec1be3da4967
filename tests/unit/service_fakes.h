// Fakes for the service's unit tests: an operating system that records what
// the service reports (trace, console, events, status) and serves the
// Parameters key, directories and the controller child from memory.
#pragma once

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "ServiceOs.h"

namespace svcfakes {

inline std::wstring Lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

struct RecordedEvent {
    WORD type;
    DWORD id;
    std::vector<std::wstring> strings;
};

struct RecordedStatus {
    SERVICE_STATUS_HANDLE handle;
    SERVICE_STATUS status;
};

struct RegValue {
    DWORD type;
    std::vector<BYTE> data;
};
using RegValues = std::map<std::wstring, RegValue>;  // lower-case names

// A key of the in-memory registry; behaves like RegQueryValueExW and
// RegSetValueExW, including ERROR_MORE_DATA with the needed size.
class FakeRegKey : public IRegKey {
public:
    FakeRegKey(RegValues& values, const std::wstring& failWrite) : values_(values), failWrite_(failWrite) {}
    LONG QueryValue(const wchar_t* name, DWORD* type, BYTE* data, DWORD* size) override {
        auto it = values_.find(Lower(name));
        if (it == values_.end()) return ERROR_FILE_NOT_FOUND;
        const DWORD needed = static_cast<DWORD>(it->second.data.size());
        if (type) *type = it->second.type;
        if (!data) {
            if (size) *size = needed;
            return ERROR_SUCCESS;
        }
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        if (needed) std::memcpy(data, it->second.data.data(), needed);
        *size = needed;
        return ERROR_SUCCESS;
    }
    LONG SetValue(const wchar_t* name, DWORD type, const BYTE* data, DWORD size) override {
        if (Lower(name) == Lower(failWrite_)) return ERROR_ACCESS_DENIED;
        values_[Lower(name)] = RegValue{type, std::vector<BYTE>(data, data + size)};
        return ERROR_SUCCESS;
    }

private:
    RegValues& values_;
    std::wstring failWrite_;
};

struct ConfigChange {
    std::wstring serviceName;
    DWORD level;
    std::vector<SC_ACTION> actions;  // SERVICE_CONFIG_FAILURE_ACTIONS
    DWORD resetPeriod;
    BOOL flag;                       // SERVICE_CONFIG_FAILURE_ACTIONS_FLAG
};

struct StartRecord {
    std::wstring application;
    std::wstring commandLine;
    std::wstring cwd;
    int64_t time;
};

class FakeServiceOs : public IServiceOs {
public:
    explicit FakeServiceOs(fakes::FakeClock* clock = nullptr) : clock_(clock) {}

    // --- output
    void DebugOutput(const wchar_t* line) override { trace.push_back(line); }
    void Out(const wchar_t* text) override { out += text; }
    void Err(const wchar_t* text) override { err += text; }

    // --- events
    HANDLE OpenEventSource(const wchar_t* sourceName) override {
        ++sourceOpens;
        sourceName_ = sourceName;
        if (sourceFails) return nullptr;
        // A real handle, so that its owner can release it as usual.
        return ::RegisterEventSourceW(nullptr, L"TandrelServiceUnitTest");
    }
    BOOL WriteEvent(HANDLE, WORD type, DWORD id, WORD count, const wchar_t** strings) override {
        RecordedEvent e{type, id, {}};
        for (WORD i = 0; i < count; ++i) e.strings.push_back(strings[i]);
        events.push_back(e);
        return TRUE;
    }
    const std::wstring& SourceName() const { return sourceName_; }

    // --- service protocol
    SERVICE_STATUS_HANDLE RegisterHandler(const wchar_t*, LPHANDLER_FUNCTION handler) override {
        registeredHandler = handler;
        return handlerFails ? nullptr : kStatusHandle;
    }
    BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) override {
        statuses.push_back(RecordedStatus{handle, status});
        return TRUE;
    }
    BOOL StartDispatcher(const SERVICE_TABLE_ENTRYW* table) override {
        dispatcherName = table[0].lpServiceName;
        dispatcherEnd = table[1].lpServiceName == nullptr && table[1].lpServiceProc == nullptr;
        ::SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    std::vector<DWORD> States() const {
        std::vector<DWORD> s;
        for (const auto& r : statuses) s.push_back(r.status.dwCurrentState);
        return s;
    }

    // --- registry
    LONG OpenKey(const std::wstring& path, REGSAM, std::unique_ptr<IRegKey>& key) override {
        auto it = keys.find(Lower(path));
        if (it == keys.end()) return ERROR_FILE_NOT_FOUND;
        key.reset(new FakeRegKey(it->second, failWrite));
        return ERROR_SUCCESS;
    }
    LONG CreateKey(const std::wstring& path, REGSAM, std::unique_ptr<IRegKey>& key) override {
        if (createKeyError) return createKeyError;
        key.reset(new FakeRegKey(keys[Lower(path)], failWrite));
        return ERROR_SUCCESS;
    }
    void SetString(const std::wstring& keyPath, const std::wstring& name, const std::wstring& value,
                   bool terminated = true) {
        std::vector<BYTE> bytes(reinterpret_cast<const BYTE*>(value.c_str()),
                                reinterpret_cast<const BYTE*>(value.c_str() + value.size() + (terminated ? 1 : 0)));
        keys[Lower(keyPath)][Lower(name)] = RegValue{REG_SZ, bytes};
    }
    // The value as a text up to its first zero; "<missing>" when absent.
    std::wstring GetString(const std::wstring& keyPath, const std::wstring& name) const {
        auto k = keys.find(Lower(keyPath));
        if (k == keys.end()) return L"<missing>";
        auto v = k->second.find(Lower(name));
        if (v == k->second.end()) return L"<missing>";
        const auto& d = v->second.data;
        std::wstring s(reinterpret_cast<const wchar_t*>(d.data()), d.size() / sizeof(wchar_t));
        return s.substr(0, s.find(L'\0'));
    }

    // --- file system
    bool IsDirectory(const std::wstring& path) override { return directories.count(Lower(path)) != 0; }
    bool MakeDirectory(const std::wstring& path) override {
        madeAttempts.push_back(path);
        const std::wstring parent = Lower(path.substr(0, path.find_last_of(L"\\/") == std::wstring::npos
                                                              ? 0
                                                              : path.find_last_of(L"\\/")));
        if (unmakeable.count(Lower(path)) || IsDirectory(path) || !IsDirectory(parent)) return false;
        directories.insert(Lower(path));
        return true;
    }
    bool ModulePath(std::wstring& path) override {
        path = modulePath;
        return true;
    }
    // As MakeDirectory; the descriptor's bytes are kept by path.
    bool MakeSecuredDirectory(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor) override {
        if (!MakeDirectory(path)) return false;
        const BYTE* first = static_cast<const BYTE*>(descriptor);
        descriptors[Lower(path)].assign(first, first + ::GetSecurityDescriptorLength(descriptor));
        return true;
    }
    FolderWriters WhoCanWrite(const std::wstring& path) override {
        writableQueries.push_back(path);
        return writers;
    }
    bool LookupAccount(const std::wstring& account, std::vector<BYTE>& sid, DWORD& error) override {
        lookedUp.push_back(account);
        sid.clear();
        if (account.empty()) return true;  // LocalSystem, as the real lookup answers
        auto it = accounts.find(Lower(account));
        if (it == accounts.end()) {
            error = ERROR_NONE_MAPPED;
            return false;
        }
        sid = it->second;
        return true;
    }
    std::wstring ServiceAccount(const wchar_t*) override { return installedAccount; }

    // --- the service manager's second-level calls
    DWORD ChangeServiceConfig2(const wchar_t* serviceName, DWORD level, void* info) override {
        ConfigChange change{serviceName, level, {}, 0, false};
        if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
            const auto* failure = static_cast<const SERVICE_FAILURE_ACTIONSW*>(info);
            change.resetPeriod = failure->dwResetPeriod;
            change.actions.assign(failure->lpsaActions, failure->lpsaActions + failure->cActions);
        } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
            change.flag = static_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(info)->fFailureActionsOnNonCrashFailures;
        }
        configChanges.push_back(change);
        auto it = changeErrors.find(level);
        return it == changeErrors.end() ? 0 : it->second;
    }
    // Answers as the real call lays its data out: the structure first, the
    // actions after it in the same buffer.
    DWORD QueryServiceConfig2(const wchar_t*, DWORD level, std::vector<BYTE>& buffer) override {
        auto it = queryErrors.find(level);
        if (it != queryErrors.end()) return it->second;
        if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
            buffer.assign(sizeof(SERVICE_FAILURE_ACTIONS_FLAG), 0);
            reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(buffer.data())->fFailureActionsOnNonCrashFailures =
                storedFlag;
            return 0;
        }
        buffer.assign(sizeof(SERVICE_FAILURE_ACTIONSW) + storedActions.size() * sizeof(SC_ACTION), 0);
        auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
        failure->dwResetPeriod = storedResetPeriod;
        failure->cActions = static_cast<DWORD>(storedActions.size());
        failure->lpsaActions = storedActions.empty()
                                   ? nullptr
                                   : reinterpret_cast<SC_ACTION*>(buffer.data() + sizeof(SERVICE_FAILURE_ACTIONSW));
        for (size_t i = 0; i < storedActions.size(); ++i) failure->lpsaActions[i] = storedActions[i];
        return 0;
    }

    // --- controller child
    BOOL CreateControllerProcess(const std::wstring& application, const std::wstring& commandLine,
                                 const std::wstring& cwd, PROCESS_INFORMATION& pi, DWORD& error) override {
        starts.push_back(StartRecord{application, commandLine, cwd, clock_ ? clock_->Now() : 0});
        const bool ok = startSucceeds ? startSucceeds(static_cast<int>(starts.size())) : true;
        if (onStart) onStart(static_cast<int>(starts.size()));
        if (!ok) {
            error = ERROR_FILE_NOT_FOUND;
            return FALSE;
        }
        const auto n = static_cast<uintptr_t>(starts.size());
        pi.hProcess = reinterpret_cast<HANDLE>(0x1000 + n * 16);
        pi.hThread = reinterpret_cast<HANDLE>(0x2000 + n * 16);
        pi.dwProcessId = static_cast<DWORD>(100 + n);
        pi.dwThreadId = static_cast<DWORD>(200 + n);
        return TRUE;
    }
    // By default a wait times out after its full time; wait decides otherwise
    // (it returns WAIT_OBJECT_0 or WAIT_TIMEOUT and the seconds that pass).
    DWORD WaitOne(HANDLE process, DWORD milliseconds) override {
        waits.push_back({process, milliseconds});
        int64_t seconds = milliseconds / 1000;
        DWORD result = WAIT_TIMEOUT;
        if (wait) result = wait(static_cast<int>(waits.size()), seconds);
        if (clock_) clock_->Advance(seconds);
        return result;
    }
    void CloseHandle(HANDLE handle) override { closed.push_back(handle); }
    bool MutexExists(const std::wstring& name) override {
        mutexQueries.push_back(name);
        return mutexExists;
    }

    static inline const SERVICE_STATUS_HANDLE kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x4242);

    std::vector<std::wstring> trace;
    std::wstring out, err;
    int sourceOpens = 0;
    bool sourceFails = false;
    std::vector<RecordedEvent> events;
    bool handlerFails = false;
    LPHANDLER_FUNCTION registeredHandler = nullptr;
    std::vector<RecordedStatus> statuses;
    std::wstring dispatcherName;
    bool dispatcherEnd = false;

    std::map<std::wstring, RegValues> keys;  // lower-case key paths
    std::wstring failWrite;
    LONG createKeyError = 0;

    std::set<std::wstring> directories;  // lower-case
    std::set<std::wstring> unmakeable;
    std::vector<std::wstring> madeAttempts;
    std::map<std::wstring, std::vector<BYTE>> descriptors;  // by lower-case path
    FolderWriters writers = FolderWriters::AdministratorsOnly;
    std::vector<std::wstring> writableQueries;
    std::map<std::wstring, std::vector<BYTE>> accounts;  // lower-case name -> SID; LocalSystem: empty SID
    std::vector<std::wstring> lookedUp;
    std::wstring installedAccount;

    std::vector<ConfigChange> configChanges;
    std::map<DWORD, DWORD> changeErrors;  // by level
    std::map<DWORD, DWORD> queryErrors;   // by level
    std::vector<SC_ACTION> storedActions;
    DWORD storedResetPeriod = 0;
    BOOL storedFlag = FALSE;
    std::wstring modulePath = L"C:\\Program Files\\Velmora\\bin\\Tandrelsvc.exe";

    std::vector<StartRecord> starts;
    std::function<bool(int)> startSucceeds;  // by the start's number, from 1
    std::function<void(int)> onStart;
    std::vector<std::pair<HANDLE, DWORD>> waits;
    std::function<DWORD(int, int64_t&)> wait;  // by the wait's number, from 1
    std::vector<HANDLE> closed;
    bool mutexExists = false;
    std::vector<std::wstring> mutexQueries;

private:
    fakes::FakeClock* clock_;
    std::wstring sourceName_;
};

// A sleeper that moves a fake clock and lets a test act after each sleep
// (for instance clear `running`, as a stop request would).
class HookSleeper : public ISleeper {
public:
    explicit HookSleeper(fakes::FakeClock* clock) : inner_(clock) {}
    void Sleep(unsigned long ms) override {
        inner_.Sleep(ms);
        if (after) after(ms);
    }
    const std::vector<unsigned long>& Sleeps() const { return inner_.sleeps; }
    size_t CountOf(unsigned long ms) const { return static_cast<size_t>(std::count(Sleeps().begin(), Sleeps().end(), ms)); }

    std::function<void(unsigned long)> after;

private:
    fakes::FakeSleeper inner_;
};

// True when any of the texts contains needle.
inline bool AnyContains(const std::vector<std::wstring>& texts, const std::wstring& needle) {
    for (const auto& t : texts)
        if (t.find(needle) != std::wstring::npos) return true;
    return false;
}

}  // namespace svcfakes
