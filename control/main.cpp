// The installer bootstrap's entry point.
#include <windows.h>

#include "control/driver.h"
#include "control/guard.h"
#include "control/redirection_trust.h"
#include "control/run_token.h"
#include "control/stage_clock.h"

namespace {

// A function of kernel32 looked up at run time, for those that older
// Windows lacks (a static import would stop the program from starting
// there). Through void(*)(): the one function type GCC lets convert to any
// other.
template <typename Function>
Function Kernel32Function(const char* name) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  FARPROC entry = kernel32 != nullptr ? GetProcAddress(kernel32, name) : nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(entry));
}

// The installer is started from the Downloads folder, where a web page can
// drop a DLL next to it. Before anything can load a library, limit the
// default search to System32 (Windows 7 without KB2533623 lacks the
// function). The static imports are resolved before this runs; marking the
// image itself (the load configuration's DependentLoadFlags) is beyond what
// the GNU linker used here can write.
void RestrictDllSearchToSystem32() {
  using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
  const auto set_default_dll_directories =
      Kernel32Function<SetDefaultDllDirectoriesFunction>("SetDefaultDllDirectories");
  if (set_default_dll_directories != nullptr) {
    set_default_dll_directories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
}

}  // namespace

// The program does no floating-point math. Its own handler of math errors
// keeps the C runtime's default one out of the program, with the messages
// and the formatted printing that it would bring along.
extern "C" int __cdecl _matherr(struct _exception*) { return 0; }

// The C runtime's start-up patches "pseudo-relocations", made for data that
// is imported from a DLL without dllimport. The program is linked with
// --disable-auto-import, so it has none, and the link fails should one ever
// be needed: the runtime's patcher, with its messages and its page
// protection calls, is left out.
extern "C" void _pei386_runtime_relocator() {}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  MarkStage("entry");
  RestrictDllSearchToSystem32();
  RunToken token;
  // An unreadable token counts as elevated (and never as SYSTEM's).
  const bool elevated = !ReadRunToken(token) || token.elevated;
  // Before the sweep, the first stage that touches the file system.
  EnforceRedirectionTrust(elevated, Kernel32Function<SetMitigationPolicyFunction>(
                                        "SetProcessMitigationPolicy"));
  SingleInstanceGuard guard(kSingleInstanceMutexName, token.system);
  int result = kExitAlreadyRunning;
  if (!guard.already_running()) result = RunAndExit();
  guard.Release();
  return result;
}
