// browser_recorder: stands in for Internet Explorer's iexplore.exe.
//
// Writes its full command line (GetCommandLineW, as UTF-8, no terminator)
// to the file named by the environment variable KAVO_RECORD_FILE and exits
// with 0. The file appears complete or not at all (written beside it, then
// renamed), so a test may poll for it. Without the variable it exits with 2,
// when the file cannot be written with 1. With KAVO_RECORD_ELEVATION_FILE
// set as well, it first writes "elevated=1" or "elevated=0" there: whether
// its own token is elevated (the rights it was started with).
#include <windows.h>

namespace {

void RecordElevation() {
  wchar_t path[MAX_PATH * 2];
  const DWORD n = GetEnvironmentVariableW(L"KAVO_RECORD_ELEVATION_FILE", path, MAX_PATH * 2);
  if (n == 0 || n >= MAX_PATH * 2) return;
  HANDLE token = nullptr;
  TOKEN_ELEVATION elevation = {};
  DWORD size = sizeof elevation;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
  const BOOL read = GetTokenInformation(token, TokenElevation, &elevation, size, &size);
  CloseHandle(token);
  if (!read) return;
  const char* text = elevation.TokenIsElevated != 0 ? "elevated=1" : "elevated=0";
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(lstrlenA(text)), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  RecordElevation();
  wchar_t record[MAX_PATH * 2];
  DWORD n = GetEnvironmentVariableW(L"KAVO_RECORD_FILE", record, MAX_PATH * 2);
  if (n == 0 || n >= MAX_PATH * 2 - 8) return 2;
  wchar_t partial[MAX_PATH * 2];
  lstrcpyW(partial, record);
  lstrcatW(partial, L".part");

  const wchar_t* line = GetCommandLineW();
  const int units = lstrlenW(line);
  static char utf8[32768 * 3];
  const int bytes = units == 0 ? 0
                               : WideCharToMultiByte(CP_UTF8, 0, line, units, utf8,
                                                     sizeof utf8, nullptr, nullptr);

  HANDLE file = CreateFileW(partial, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const BOOL ok = bytes == 0 || WriteFile(file, utf8, static_cast<DWORD>(bytes), &written, nullptr);
  CloseHandle(file);
  if (!ok || !MoveFileExW(partial, record, MOVEFILE_REPLACE_EXISTING)) return 1;
  return 0;
}
