// run_unelevated: starts a program with the unelevated twin of this
// process's token (kavo_test::TestToken::kUnelevated), waits for it and exits
// with its exit code. Wine 8 starts every program elevated, and an elevated
// run of the installer opens the download page only with the desktop
// shell's rights, which Wine 8 has no shell to give; the demo's damaged
// download runs through this, so that both Wines show the same.
//
//   run_unelevated.exe <program> [<argument>...]
//
// The rest of the command line after this program's own name is passed on
// as it is. Exits with 125 when the token cannot be made or the program
// cannot be started.
#include <windows.h>

#include <cstdio>
#include <string>

#include "tests/support/test_support.h"

namespace {

// The command line after its first argument (quoted or not) and the blanks
// behind it.
std::wstring AfterFirstArgument(const wchar_t* line) {
  const wchar_t* p = line;
  if (*p == L'"') {
    ++p;
    while (*p != L'\0' && *p != L'"') ++p;
    if (*p == L'"') ++p;
  } else {
    while (*p != L'\0' && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}

}  // namespace

int wmain() {
  std::wstring command = AfterFirstArgument(GetCommandLineW());
  if (command.empty()) {
    std::fprintf(stderr, "usage: run_unelevated.exe <program> [<argument>...]\n");
    return 125;
  }
  const kavo_test::TestToken token(kavo_test::TestToken::kUnelevated);
  if (token.get() == nullptr) {
    std::fprintf(stderr, "run_unelevated: %s\n", token.problem().c_str());
    return 125;
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessAsUserW(token.get(), nullptr, &command[0], nullptr, nullptr, FALSE, 0,
                            nullptr, nullptr, &startup, &info)) {
    std::fprintf(stderr, "run_unelevated: the program could not be started (error %lu)\n",
                 GetLastError());
    return 125;
  }
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 125;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  return static_cast<int>(code);
}
