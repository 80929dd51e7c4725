// Only one copy runs: a named mutex, and a second copy brings the installer
// window forward instead.
#pragma once

#include <windows.h>

extern const wchar_t kSingleInstanceMutexName[];  // "KavoOrvane_stubsetup"
extern const wchar_t kInstallerWindowTitle[];     // "安装KavoOrvane"
extern const wchar_t kInstallerWindowTitleAlt[];  // "KavoOrvane Install "

class SingleInstanceGuard {
 public:
  // Creates the mutex with initial ownership. When it already existed, the
  // installer window (if any) is brought forward. A SYSTEM run's name lives
  // in the global namespace, where any user could create it first: there
  // (run_is_system) only a mutex owned by SYSTEM or Administrators counts
  // as another copy.
  SingleInstanceGuard(const wchar_t* name, bool run_is_system);
  ~SingleInstanceGuard() { Release(); }
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  void Release();
  bool already_running() const { return already_running_; }

 private:
  bool already_running_ = false;
  HANDLE mutex_ = nullptr;
};

// Whether object's owner is SYSTEM or Administrators. False when the owner
// cannot be read or there is none.
bool OwnedBySystemOrAdministrators(HANDLE object);

// Shows a minimised window (SW_SHOW), then makes it the foreground window
// and brings it to the top. Does nothing for a null window.
void ActivateWindow(HWND window);
