#include "control/run_token.h"

#include "control/scoped_handle.h"

bool ReadRunToken(RunToken& out) {
  out = RunToken{};
  KernelHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive())) return false;
  TOKEN_ELEVATION elevation = {};
  DWORD size = sizeof elevation;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, size, &size)) return false;
  // The TOKEN_USER record with room for a SID of the maximum size behind it.
  alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  size = sizeof user;
  if (!GetTokenInformation(token.get(), TokenUser, user, size, &size)) return false;
  out.system = IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(user)->User.Sid,
                              WinLocalSystemSid) != FALSE;
  out.elevated = elevation.TokenIsElevated != 0 || out.system;
  return true;
}

bool RunIsElevated() {
  RunToken token;
  return !ReadRunToken(token) || token.elevated;
}
