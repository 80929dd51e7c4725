// instant_setup: the benchmark's setup program, which exits at once with 0.
//
// It appends one line to the file named by KAVO_SETUP_RECORD: the size of
// the archive that --install-archive names, as it finds it (-1 when there is
// none), then its command line (UTF-8). The benchmark checks from it that
// every run of every installer started it once with the whole archive. It
// otherwise does nothing. Unlike the test's setup double it links no user32
// and no shell32: under Wine those alone add about 25 ms to a process
// start, which would be charged to the installer here.
#include <windows.h>

#include <cwchar>

namespace {

long long ArchiveBytes(const wchar_t* command_line) {
  static const wchar_t kOption[] = L"--install-archive=\"";
  const wchar_t* at = std::wcsstr(command_line, kOption);
  if (at == nullptr) return -1;
  wchar_t path[MAX_PATH];
  at += sizeof kOption / sizeof kOption[0] - 1;
  size_t n = 0;
  while (at[n] != L'\0' && at[n] != L'"' && n + 1 < MAX_PATH) path[n] = at[n], ++n;
  path[n] = L'\0';
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return -1;
  return static_cast<long long>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

// Writes value in decimal and a blank at out; returns the characters written.
// By hand: printf's formatting would grow the program that is timed.
int WriteNumber(long long value, char* out) {
  char digits[24];
  int n = 0, written = 0;
  if (value < 0) out[written++] = '-', value = -value;
  do digits[n++] = static_cast<char>('0' + value % 10); while ((value /= 10) != 0);
  while (n > 0) out[written++] = digits[--n];
  out[written++] = ' ';
  return written;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t record[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"KAVO_SETUP_RECORD", record, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 0;
  HANDLE file = CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  const wchar_t* command_line = GetCommandLineW();
  static char line[32768 * 3 + 32];
  int bytes = WriteNumber(ArchiveBytes(command_line), line);
  const int text = WideCharToMultiByte(CP_UTF8, 0, command_line, -1, line + bytes,
                                       static_cast<int>(sizeof line) - bytes - 1, nullptr, nullptr);
  bytes += text > 0 ? text - 1 : 0;  // without the NUL
  line[bytes++] = '\n';
  DWORD done = 0;
  WriteFile(file, line, static_cast<DWORD>(bytes), &done, nullptr);
  CloseHandle(file);
  return 0;
}
