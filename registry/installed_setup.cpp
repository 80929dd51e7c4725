/*
 * Reads the installed setup's command from the "UninstallString" value of per-product state keys,
 * under HKLM or HKCU as the options' system_level picks. The run-aware overload tries products in
 * a fixed order and stops at the first value read; the other overload reads the process token
 * first and passes it in.
 */
#include "registry/installed_setup.h"

#include "registry/registry_key.h"

namespace {

const wchar_t kUninstallStringValue[] = L"UninstallString";

}  // namespace

bool ReadUninstallString(bool system_level, const wchar_t* product_guid, wchar_t* buffer,
                         std::uint32_t capacity) {
  const HKEY root = system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  RegistryKey key;
  if (!OpenClientStateKey(root, product_guid, KEY_QUERY_VALUE, key)) return false;
  // Fails on a missing value, a value that is not REG_SZ, or one too long for capacity units.
  const LONG status = key.ReadString(kUninstallStringValue, buffer, capacity);
  key.Close();
  return status == ERROR_SUCCESS;
}

bool FindInstalledSetup(const InstallerOptions& options, const RunToken& run, wchar_t* buffer,
                        std::uint32_t capacity) {
  const bool level = options.system_level;
  if (!level && run.elevated && !run.system) return false;
  // The multi-install binaries come first, so their value wins over the product's own when both
  // keys hold one.
  if (options.multi_install && ReadUninstallString(level, kMultiInstallAppGuid, buffer, capacity))
    return true;
  if (options.frame && ReadUninstallString(level, kFrameAppGuid, buffer, capacity)) return true;
  if (ReadUninstallString(level, options.product_guid, buffer, capacity)) return true;
  return options.app_host && ReadUninstallString(level, kAppHostAppGuid, buffer, capacity);
}

bool FindInstalledSetup(const InstallerOptions& options, wchar_t* buffer,
                        std::uint32_t capacity) {
  RunToken run;
  if (!ReadRunToken(run)) {
    // Unreadable: elevated and not SYSTEM, the side that trusts less.
    run.elevated = true;
    run.system = false;
  }
  return FindInstalledSetup(options, run, buffer, capacity);
}
