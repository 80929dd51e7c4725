/*
 * Reads the running process's token into a RunToken: its user, elevation and session, then, for
 * elevated tokens only, enabled Administrators membership and, outside it, the integrity label.
 * Fixed SIDs for SYSTEM and Administrators serve both this read and callers that compare an owner
 * with them. The flags and session are reset first, so a read that fails early leaves them false
 * and 0.
 */
#include "control/run_token.h"

#include "control/scoped_handle.h"

namespace {

// Fixed SIDs instead of CreateWellKnownSid: no buffers to fill, no imports.
struct FixedSid {
  // Laid out like a SID's header with room for two subauthorities; sub_authority_count says how
  // many are read, so kLocalSystem uses one.
  BYTE revision;
  BYTE sub_authority_count;
  SID_IDENTIFIER_AUTHORITY authority;
  DWORD sub_authority[2];
};
constexpr FixedSid kLocalSystem = {SID_REVISION, 1, SECURITY_NT_AUTHORITY,
                                   {SECURITY_LOCAL_SYSTEM_RID}};
constexpr FixedSid kAdministrators = {SID_REVISION, 2, SECURITY_NT_AUTHORITY,
                                      {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}};

// The API takes SIDs as writable pointers but only reads them.
PSID Sid(const FixedSid& sid) { return const_cast<FixedSid*>(&sid); }

}  // namespace

PSID LocalSystemSid() { return Sid(kLocalSystem); }
PSID AdministratorsSid() { return Sid(kAdministrators); }

PSID RunToken::user() const {
  return reinterpret_cast<const TOKEN_USER*>(user_record)->User.Sid;
}

PSID RunToken::integrity() const {
  return has_level ? reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(level_record)->Label.Sid
                   : nullptr;
}

bool ReadRunToken(RunToken& out) {
  out.elevated = out.system = out.administrator = out.has_level = false;
  out.session = 0;
  KernelHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive())) return false;
  DWORD size = sizeof out.user_record;
  if (!GetTokenInformation(token.get(), TokenUser, out.user_record, size, &size)) return false;
  TOKEN_ELEVATION elevation = {};
  size = sizeof elevation;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, size, &size)) return false;
  size = sizeof out.session;
  if (!GetTokenInformation(token.get(), TokenSessionId, &out.session, size, &size)) return false;
  out.system = EqualSid(out.user(), LocalSystemSid()) != FALSE;
  // SYSTEM counts as elevated even when TokenIsElevated is 0.
  out.elevated = elevation.TokenIsElevated != 0 || out.system;
  // Unelevated runs stop here: administrator and has_level stay false.
  if (!out.elevated) return true;
  BOOL member = FALSE;
  // Enabled membership only: a group the token holds for deny only grants
  // it nothing.
  if (!CheckTokenMembership(nullptr, AdministratorsSid(), &member)) return false;
  out.administrator = member != FALSE;
  size = sizeof out.level_record;
  // A failed read of the level leaves has_level false, yet the token still counts as read.
  out.has_level = !out.administrator &&
                  GetTokenInformation(token.get(), TokenIntegrityLevel, out.level_record, size,
                                      &size);
  return true;
}
