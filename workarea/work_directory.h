// The run's own work directory: "OV_" + five hex digits + ".tmp" + "\", under
// the temporary folder, or in the executable's folder when that fails.
#pragma once

#include <windows.h>

#include <cstdint>

#include "control/bounded_string.h"
#include "workarea/temp_folder.h"

// The first part of every work directory's name.
extern const wchar_t kWorkDirectoryPrefix[];  // "OV_"

// The security every work directory is created with: a protected DACL,
// passed on to everything created inside, that lets in only the accounts the
// run trusts. A run as SYSTEM without GetTempPath2W has C:\Windows\Temp as
// its temporary folder, where ordinary users may add and replace files in any
// new subdirectory under the inherited rights; setup.exe could then be
// swapped between its writing and its start.
//
// - A run that is not elevated: full access for its user, SYSTEM and
//   Administrators.
// - An elevated run, and a run as SYSTEM: full access for SYSTEM and
//   Administrators only. The user's own entry would let the same user's
//   unelevated programs replace setup.exe before it starts. The entry for
//   OWNER RIGHTS (read control only) takes from the owner, who is often that
//   same user, the right to rewrite the DACL that an owner otherwise has.
class WorkDirectorySecurity {
 public:
  WorkDirectorySecurity() = default;
  WorkDirectorySecurity(const WorkDirectorySecurity&) = delete;
  WorkDirectorySecurity& operator=(const WorkDirectorySecurity&) = delete;

  // For the running process's token. False when the descriptor cannot be
  // built; then no directory is made.
  bool Build();
  // For a token of user that is (or is not) elevated.
  bool BuildFor(PSID user, bool elevated);
  // Valid after a successful Build, for as long as this object lives.
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  // Three entries, each with a SID of at most the maximum size.
  DWORD acl_[(sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)) /
             sizeof(DWORD)] = {};
  SECURITY_DESCRIPTOR descriptor_ = {};
  SECURITY_ATTRIBUTES attributes_ = {};
};

// The name seed for a tick count: t XOR (t >> 12).
std::uint32_t WorkDirectorySeed(std::uint32_t tick_count);

// Tries the temporary folder first, then the executable's folder. On success
// out holds the new directory's path with one trailing backslash.
bool CreateWorkDirectory(HMODULE module, PathString& out);
// The same with the temporary folder that query names.
bool CreateWorkDirectory(HMODULE module, PathString& out, TempPathQuery query);

// Creates a new work directory in base (a folder path ending in a backslash),
// with a seed taken from the tick count.
bool CreateWorkDirectoryIn(const wchar_t* base, PathString& out);

// CreateWorkDirectoryIn with a given first seed: at most ten names, seed,
// seed + 1, ..., each tried with CreateDirectoryW.
bool CreateWorkDirectoryFromSeed(const wchar_t* base, std::uint32_t seed, PathString& out);
