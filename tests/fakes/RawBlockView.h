// Raw access to a shared block, as another party would have it, and block
// names no other test or process uses.
#pragma once

#include <string>

#include <windows.h>

#include "GlobalMemManager.h"
#include "ReplMemData.h"

namespace fakes {

inline std::wstring FreshBlockName(const wchar_t* tag) {
    static int counter = 0;
    return L"TANDREL_UNIT_" + std::wstring(tag) + L"_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
           std::to_wstring(++counter);
}

struct RawView {
    explicit RawView(const std::wstring& name) {
        mem.OpenOrCreate(name.c_str(), kFullMapAccess, kReplMemSize, 1);
        data = static_cast<ReplMemData*>(mem.MapView(0, kFullMapAccess));
    }
    GlobalMemManager mem;
    ReplMemData* data = nullptr;
};

}  // namespace fakes
