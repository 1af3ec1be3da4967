// Our thin application object: the entry point hands it the argument text;
// InitInstance decides whether Run follows. Written for this program, it
// carries only what the controller needs.
#pragma once

#include <string>

#include <windows.h>

namespace fw {

class Application {
public:
    Application() = default;
    virtual ~Application() = default;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // TRUE: Run follows and its result is the exit code. FALSE: the process
    // ends with ExitCode() (0 unless the instance set another one).
    virtual BOOL InitInstance() = 0;
    virtual int Run() = 0;

    // Everything after the program name, as the process received it.
    const std::wstring& ArgumentText() const { return argumentText_; }
    void SetArgumentText(const std::wstring& text) { argumentText_ = text; }
    HINSTANCE Instance() const { return instance_; }
    int ExitCode() const { return exitCode_; }
    void SetExitCode(int code) { exitCode_ = code; }

    // Called by the entry point.
    int Main(HINSTANCE instance, const wchar_t* argumentText);

    // The argument text of a full command line: what follows the program
    // name (quoted or not) and the blanks after it.
    static std::wstring ArgumentsOf(const wchar_t* commandLine);

private:
    std::wstring argumentText_;
    HINSTANCE instance_ = nullptr;
    int exitCode_ = 0;
};

}  // namespace fw
