// console_setup.exe: stands in for the product's setup program where a test
// needs to know how it was started. A console program, unlike
// setup_double: the system gives it a console as its starter asks.
//
// Appends one line to the file named by KAVO_SETUP_RECORD (UTF-8, "\n"):
//   console=<none|own|shared> window=<none|hidden|shown>
// console: none when it has no console, own when it is the console's only
// process, shared when others are attached to it too (its starter's
// console); window: the console's window (GetConsoleWindow) is absent,
// there but not visible, or shown.
// Exit code: KAVO_SETUP_EXIT_CODE (decimal; default 0).
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

const char* ConsoleState() {
  DWORD processes[8];
  const DWORD count = GetConsoleProcessList(processes, 8);
  if (count == 0) return "none";
  return count == 1 ? "own" : "shared";
}

const char* WindowState() {
  const HWND window = GetConsoleWindow();
  if (window == nullptr) return "none";
  return IsWindowVisible(window) ? "shown" : "hidden";
}

}  // namespace

int wmain() {
  const std::string line =
      std::string("console=") + ConsoleState() + " window=" + WindowState() + "\n";
  wchar_t record[MAX_PATH * 2];
  const DWORD n = GetEnvironmentVariableW(L"KAVO_SETUP_RECORD", record, MAX_PATH * 2);
  if (n > 0 && n < MAX_PATH * 2) {
    HANDLE file = CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
      CloseHandle(file);
    }
  }
  wchar_t code[16];
  const DWORD m = GetEnvironmentVariableW(L"KAVO_SETUP_EXIT_CODE", code, 16);
  return m > 0 && m < 16 ? static_cast<int>(std::wcstol(code, nullptr, 10)) : 0;
}
