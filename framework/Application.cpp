#include "Application.h"

namespace fw {

int Application::Main(HINSTANCE instance, const wchar_t* argumentText) {
    instance_ = instance;
    argumentText_ = argumentText ? argumentText : L"";
    if (!InitInstance()) return exitCode_;
    return Run();
}

std::wstring Application::ArgumentsOf(const wchar_t* commandLine) {
    if (!commandLine) return std::wstring();
    const wchar_t* p = commandLine;
    if (*p == L'"') {
        ++p;
        while (*p && *p != L'"') ++p;
        if (*p) ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t') ++p;
    }
    while (*p == L' ' || *p == L'\t') ++p;
    return std::wstring(p);
}

}  // namespace fw
