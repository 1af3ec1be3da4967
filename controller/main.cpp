// Entry point of Tandrel.exe: one application object per process.
#include <windows.h>

#include "TandrelApp.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR argumentText, int) {
    CTandrelApp app;
    return app.Main(instance, argumentText);
}
