#include "control/guard.h"

#include <aclapi.h>

#include "control/run_token.h"

const wchar_t kSingleInstanceMutexName[] = L"KavoOrvane_stubsetup";
const wchar_t kInstallerWindowTitle[] = L"\u5B89\u88C5KavoOrvane";  // 安装KavoOrvane
const wchar_t kInstallerWindowTitleAlt[] = L"KavoOrvane Install ";

SingleInstanceGuard::SingleInstanceGuard(const wchar_t* name, bool run_is_system) {
  mutex_ = CreateMutexW(nullptr, TRUE, name);
  // Only an existing mutex means another copy; any failure lets this run go
  // ahead unguarded. A mutex that an ordinary user made does not stop a
  // deployment that runs as SYSTEM.
  if (GetLastError() != ERROR_ALREADY_EXISTS) return;
  if (run_is_system && !OwnedBySystemOrAdministrators(mutex_)) return;
  already_running_ = true;
  HWND window = FindWindowW(nullptr, kInstallerWindowTitle);
  if (window == nullptr) window = FindWindowW(nullptr, kInstallerWindowTitleAlt);
  ActivateWindow(window);
}

void SingleInstanceGuard::Release() {
  if (mutex_ != nullptr) CloseHandle(mutex_);
  mutex_ = nullptr;
  already_running_ = false;
}

bool OwnedBySystemOrAdministrators(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool trusted = owner != nullptr && (EqualSid(owner, LocalSystemSid()) ||
                                            EqualSid(owner, AdministratorsSid()));
  LocalFree(descriptor);
  return trusted;
}

void ActivateWindow(HWND window) {
  if (window == nullptr) return;
  // Shown as it is: a minimised window keeps its state (SW_SHOW, not
  // SW_RESTORE), and activation brings it to the user's attention.
  if (IsIconic(window)) ShowWindow(window, SW_SHOW);
  SetForegroundWindow(window);
  BringWindowToTop(window);
}
