// The run's own work directory: "OV_" + five hex digits + ".tmp" + "\", under
// the temporary folder, or in the executable's folder when that fails.
#pragma once

#include <windows.h>

#include <cstdint>

#include "control/bounded_string.h"
#include "control/run_token.h"
#include "control/scoped_handle.h"
#include "workarea/temp_folder.h"

// The first part of every work directory's name.
extern const wchar_t kWorkDirectoryPrefix[];  // "OV_"

// The accounts a run's token shows, as far as the security of its work
// directory depends on them.
struct RunAccount {
  PSID user = nullptr;
  bool elevated = false;
  bool administrator = false;  // Administrators enabled in the token
  PSID integrity = nullptr;    // the token's mandatory level (S-1-16-...)
};

// The security every work directory is created with: a protected DACL,
// passed on to everything created inside, that lets in only the accounts the
// run trusts. A run as SYSTEM without GetTempPath2W has C:\Windows\Temp as
// its temporary folder, where ordinary users may add and replace files in any
// new subdirectory under the inherited rights; setup.exe could then be
// swapped between its writing and its start.
//
// - A run that is not elevated: full access for its user, SYSTEM and
//   Administrators.
// - An elevated administrator, and SYSTEM: full access for SYSTEM and
//   Administrators only. The user's own entry would let the same user's
//   unelevated programs replace setup.exe before it starts. The entry for
//   OWNER RIGHTS (read control only) takes from the owner, who is often that
//   same user, the right to rewrite the DACL that an owner otherwise has.
// - An elevated token outside Administrators (a Backup Operator who accepted
//   the elevation prompt, say) is let in by its user entry, which its
//   unelevated twin shares. A mandatory label at the token's integrity level
//   with no-write-up, inherited by everything inside, keeps the twin from
//   writing; the user entry leaves out what the run never needs and a label
//   might not cover (deleting children through the folder, rewriting the
//   DACL or the owner), and OWNER RIGHTS again takes the owner's implicit
//   rights.
class WorkDirectorySecurity {
 public:
  WorkDirectorySecurity() = default;
  WorkDirectorySecurity(const WorkDirectorySecurity&) = delete;
  WorkDirectorySecurity& operator=(const WorkDirectorySecurity&) = delete;

  // For the running process's token. False when the descriptor cannot be
  // built; then no directory is made.
  bool Build();
  bool BuildFor(const RunAccount& account);
  // Valid after a successful Build, for as long as this object lives.
  PSECURITY_DESCRIPTOR descriptor() { return &descriptor_; }
  // The run is elevated (SYSTEM's included): its work directory must not be
  // reachable through anything its user's unelevated programs can change.
  bool elevated() const { return elevated_; }

 private:
  bool elevated_ = false;
  // At most four entries, each with a SID of at most the maximum size.
  DWORD acl_[(sizeof(ACL) + 4 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)) /
             sizeof(DWORD)] = {};
  DWORD label_[(sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) + SECURITY_MAX_SID_SIZE) /
               sizeof(DWORD)] = {};
  SECURITY_DESCRIPTOR descriptor_ = {};
};

// The name seed for a tick count: t XOR (t >> 12).
std::uint32_t WorkDirectorySeed(std::uint32_t tick_count);

// Every work directory is made new and opened in the same step, and held
// from then on: held receives a handle that lets nobody else delete or
// rename the directory (no delete sharing) while it is open, which on NTFS
// also keeps every folder above it where it is. The run holds it until its
// final clean-up, so that no other program can move the directory away and
// put one of its own, with a setup.exe of its own, in its place.
//
// An elevated run's directory is then named by its path as the file system
// resolves it through the held handle, on a local drive: a junction or link
// on the way there (the user's unelevated programs set the temporary folder
// and may plant one in it) could be turned elsewhere between two opens by
// path. The resolved path has none, and on NTFS none of its folders can
// become one or be renamed while they hold the directory. A base folder that
// resolves to a network share, or to no path that fits, is not used.

// It must also lie on a volume that keeps ACLs (NTFS, ReFS; not FAT or exFAT,
// where the descriptor and the label would be dropped and the user's
// unelevated programs could write inside). A directory refused for an
// elevated run is removed again through its handle, and the next place is
// tried.
//
// Whether the held directory's volume keeps ACLs (FILE_PERSISTENT_ACLS).
using AclVolumeQuery = bool (*)(HANDLE held);
bool VolumeKeepsAcls(HANDLE held);

// Removes the held directory through its handle, if it is empty, and lets
// the handle go. Never by path: once the hold is let go, a folder above
// could be renamed and the path lead elsewhere.
void RemoveHeldDirectory(KernelHandle& held);

// Tries the temporary folder first, then the executable's folder. On success
// out holds the new directory's path with one trailing backslash.
bool CreateWorkDirectory(HMODULE module, PathString& out, KernelHandle& held);
// The same with the temporary folder that query names and the volume check
// given.
bool CreateWorkDirectory(HMODULE module, PathString& out, KernelHandle& held, TempPathQuery query,
                         AclVolumeQuery keeps_acls = VolumeKeepsAcls);

// Creates a new work directory in base (a folder path ending in a backslash),
// with a seed taken from the tick count.
bool CreateWorkDirectoryIn(const wchar_t* base, PathString& out, KernelHandle& held,
                           AclVolumeQuery keeps_acls = VolumeKeepsAcls);

// CreateWorkDirectoryIn with a given first seed: at most ten names, seed,
// seed + 1, ..., each tried as a new directory in base.
bool CreateWorkDirectoryFromSeed(const wchar_t* base, std::uint32_t seed, PathString& out,
                                 KernelHandle& held, AclVolumeQuery keeps_acls = VolumeKeepsAcls);
