// Who the run is, as far as trust decisions depend on it: an elevated run
// (SYSTEM's included) must not let anything that its user's unelevated
// programs control decide what it loads, starts or waits for.
#pragma once

#include <windows.h>

struct RunToken {
  bool elevated = false;       // the token is elevated (SYSTEM's always counts)
  bool system = false;         // the user is LocalSystem (S-1-5-18)
  bool administrator = false;  // Administrators enabled; read for elevated tokens only
  bool has_level = false;      // integrity() was read (elevated tokens outside Administrators)
  DWORD session = 0;           // the token's session (0: services', seen by nobody)
  alignas(TOKEN_USER) unsigned char user_record[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  alignas(TOKEN_MANDATORY_LABEL) unsigned char level_record[sizeof(TOKEN_MANDATORY_LABEL) +
                                                            SECURITY_MAX_SID_SIZE];

  // The token's user; null unless read.
  PSID user() const;
  // Its mandatory level (S-1-16-...); null unless has_level.
  PSID integrity() const;
};

// The SIDs that trust decisions compare with: SYSTEM (S-1-5-18) and
// Administrators (S-1-5-32-544).
PSID LocalSystemSid();
PSID AdministratorsSid();

// Reads the running process's token. False when it cannot be read; callers
// then trust less, never more.
bool ReadRunToken(RunToken& out);
