// Stands in for a kernel32 that has GetTempPath2W: it answers the folder in
// the variable KAVO_TEST_SYSTEM_TEMP, with GetTempPathW's conventions (the
// length without the NUL when it fits, else the size needed; 0 when unset).
#include <windows.h>

extern "C" __declspec(dllexport) DWORD WINAPI GetTempPath2W(DWORD capacity, LPWSTR buffer) {
  wchar_t folder[MAX_PATH * 2];
  const DWORD length = GetEnvironmentVariableW(L"KAVO_TEST_SYSTEM_TEMP", folder, MAX_PATH * 2);
  if (length == 0 || length >= MAX_PATH * 2) return 0;
  if (length >= capacity) return length + 1;
  for (DWORD i = 0; i <= length; ++i) buffer[i] = folder[i];
  return length;
}
