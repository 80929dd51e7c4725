// The temporary folder: where a run makes its work directory and where the
// sweep looks for the leftovers of earlier runs.
#pragma once

#include <windows.h>

// GetTempPathW's shape; GetTempPath2W has the same.
using TempPathQuery = DWORD(WINAPI*)(DWORD capacity, LPWSTR buffer);

// GetTempPath2W of the given module where it has one (Windows 11 and updated
// Windows 10), else GetTempPathW. For SYSTEM, GetTempPath2W answers
// C:\Windows\SystemTemp, which ordinary users cannot write, instead of the
// shared C:\Windows\Temp; for everyone else it answers what GetTempPathW does.
TempPathQuery FindTempPathQuery(HMODULE kernel32);

// FindTempPathQuery of the system's kernel32.
TempPathQuery SystemTempPathQuery();
