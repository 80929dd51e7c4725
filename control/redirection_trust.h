// Redirection trust: where the system offers it (current Windows 11 and
// Server), a process can refuse to follow junctions and symbolic links that
// a non-administrator made. Elevated and SYSTEM runs turn it on before they
// touch the file system, so that a link planted by the user's unelevated
// programs under the temporary folder leads them nowhere.
#pragma once

#include <windows.h>

// kernel32's SetProcessMitigationPolicy, with the policy as a plain number:
// older mingw-w64 headers know neither this policy nor its record.
using SetMitigationPolicyFunction = BOOL(WINAPI*)(int policy, void* record, SIZE_T size);

constexpr int kProcessRedirectionTrustPolicy = 16;
constexpr DWORD kEnforceRedirectionTrust = 1;  // the policy record's first flag

// For an elevated run, asks set_policy (null where the system lacks it) to
// enforce redirection trust. True when it was asked and agreed.
bool EnforceRedirectionTrust(bool run_elevated, SetMitigationPolicyFunction set_policy);
