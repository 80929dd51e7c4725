#include "control/redirection_trust.h"

bool EnforceRedirectionTrust(bool run_elevated, SetMitigationPolicyFunction set_policy) {
  if (!run_elevated || set_policy == nullptr) return false;
  // The policy's record is one DWORD of flags.
  DWORD flags = kEnforceRedirectionTrust;
  return set_policy(kProcessRedirectionTrustPolicy, &flags, sizeof flags) != FALSE;
}
