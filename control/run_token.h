// Who the run is, as far as trust decisions depend on it: an elevated run
// (SYSTEM's included) must not let anything that its user's unelevated
// programs control decide what it loads, starts or waits for.
#pragma once

#include <windows.h>

struct RunToken {
  bool elevated = false;  // the token is elevated (SYSTEM's always counts)
  bool system = false;    // the user is LocalSystem (S-1-5-18)
};

// Reads the running process's token. False when it cannot be read; callers
// then treat the run as elevated, the side that trusts less.
bool ReadRunToken(RunToken& out);

// ReadRunToken, with an unreadable token counted as elevated.
bool RunIsElevated();
