// Where the installed version's setup program is: its "UninstallString".
#pragma once

#include <cstdint>

#include "control/options.h"
#include "control/run_token.h"

// Tries, under the options' root only: the multi-install binaries (when
// multi_install), the frame plug-in (when frame), options.product_guid, the
// app host (when app_host). True at the first value read into buffer.
//
// An elevated run that is not SYSTEM's takes nothing from HKCU: the user's
// unelevated programs write it, and the per-user setup it names lives in the
// user's profile, which they can overwrite too. Such a run finds an
// installed setup only with system_level (HKLM). SYSTEM's own HKCU is
// writable by SYSTEM and administrators only.
bool FindInstalledSetup(const InstallerOptions& options, const RunToken& run, wchar_t* buffer,
                        std::uint32_t capacity);
// The same for the running process's token (an unreadable one counts as
// elevated).
bool FindInstalledSetup(const InstallerOptions& options, wchar_t* buffer,
                        std::uint32_t capacity);

// Reads "UninstallString" of one product's state key.
bool ReadUninstallString(bool system_level, const wchar_t* product_guid, wchar_t* buffer,
                         std::uint32_t capacity);
