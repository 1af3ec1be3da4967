// One small owner type per kind of operating-system resource. Each states its
// invalid value and how it is released; nothing else closes what it owns.
#pragma once

#include <windows.h>

namespace fw {

template <typename Traits>
class UniqueResource {
public:
    using type = typename Traits::type;

    UniqueResource() noexcept : value_(Traits::Invalid()) {}
    explicit UniqueResource(type value) noexcept : value_(value) {}
    ~UniqueResource() { reset(); }

    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    type get() const noexcept { return value_; }
    bool valid() const noexcept { return value_ != Traits::Invalid(); }
    explicit operator bool() const noexcept { return valid(); }

    type release() noexcept {
        type v = value_;
        value_ = Traits::Invalid();
        return v;
    }
    void reset(type value = Traits::Invalid()) noexcept {
        if (valid()) Traits::Close(value_);
        value_ = value;
    }
    // Address for an out-parameter; releases what is held first.
    type* put() noexcept {
        reset();
        return &value_;
    }

private:
    type value_;
};

struct HandleTraits {
    using type = HANDLE;
    static type Invalid() { return nullptr; }
    static void Close(type h) { ::CloseHandle(h); }
};
struct FileHandleTraits {
    using type = HANDLE;
    static type Invalid() { return INVALID_HANDLE_VALUE; }
    static void Close(type h) { ::CloseHandle(h); }
};
struct FindHandleTraits {
    using type = HANDLE;
    static type Invalid() { return INVALID_HANDLE_VALUE; }
    static void Close(type h) { ::FindClose(h); }
};
struct KeyTraits {
    using type = HKEY;
    static type Invalid() { return nullptr; }
    static void Close(type h) { ::RegCloseKey(h); }
};
struct ServiceHandleTraits {
    using type = SC_HANDLE;
    static type Invalid() { return nullptr; }
    static void Close(type h) { ::CloseServiceHandle(h); }
};
struct EventSourceTraits {
    using type = HANDLE;
    static type Invalid() { return nullptr; }
    static void Close(type h) { ::DeregisterEventSource(h); }
};
struct MapViewTraits {
    using type = void*;
    static type Invalid() { return nullptr; }
    static void Close(type p) { ::UnmapViewOfFile(p); }
};
struct EnvironmentTraits {
    using type = wchar_t*;
    static type Invalid() { return nullptr; }
    static void Close(type p) { ::FreeEnvironmentStringsW(p); }
};

// A critical section and the scope that holds it.
class CriticalSection {
public:
    CriticalSection() { ::InitializeCriticalSection(&section_); }
    ~CriticalSection() { ::DeleteCriticalSection(&section_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    class Scope {
    public:
        explicit Scope(CriticalSection& cs) : cs_(cs) { ::EnterCriticalSection(&cs_.section_); }
        ~Scope() { ::LeaveCriticalSection(&cs_.section_); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        CriticalSection& cs_;
    };

private:
    CRITICAL_SECTION section_;
};

using UniqueHandle = UniqueResource<HandleTraits>;
using UniqueFile = UniqueResource<FileHandleTraits>;
using UniqueFind = UniqueResource<FindHandleTraits>;
using UniqueKey = UniqueResource<KeyTraits>;
using UniqueServiceHandle = UniqueResource<ServiceHandleTraits>;
using UniqueEventSource = UniqueResource<EventSourceTraits>;
using UniqueMapView = UniqueResource<MapViewTraits>;
using UniqueEnvironment = UniqueResource<EnvironmentTraits>;

}  // namespace fw
