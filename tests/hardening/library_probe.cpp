// library_probe.exe: loads cabinet.dll as the installer does, but without
// the restriction of the DLL search that the installer makes at its start:
// as on a system that lacks SetDefaultDllDirectories (Windows 7 without
// KB2533623), where that restriction is skipped. Exit code 0 when the
// library and its entry points are found, 1 otherwise.
#include <windows.h>

#include "payload/cabinet.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return LoadCabinetLibrary() ? 0 : 1; }
