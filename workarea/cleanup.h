// Removal of work directories: the sweep of leftovers at the start of a run,
// and the removal of the run's own files at its end. Nothing here can fail a
// run: every failure is silent and leaves what could not be removed.
#pragma once

#include "control/bounded_string.h"
#include "control/scoped_handle.h"
#include "workarea/temp_folder.h"

// Directory name prefixes swept in the temporary folder, in this order.
extern const wchar_t* const kWorkDirectoryPrefixes[2];  // "OV_", "orvane_"

// Registry switch that keeps the work files when it reads "0".
extern const wchar_t kCleanupSwitchKey[];    // HKCU "Software\KavoOrvane"
extern const wchar_t kCleanupSwitchValue[];  // "OrvaneInstallerCleanup"

// Called after each piece of a directory listing is read and before any of
// its entries is acted on, with the path of the listed directory. Lets a
// test change the tree at the moment an attacker would.
struct ListingHook {
  void (*after_listing)(const wchar_t* directory, void* context);
  void* context;
};

// Every deletion here acts on the very object that a listing showed. An
// entry is opened by its name relative to the open handle of the directory
// it was listed in, never through a path, and as itself (a reparse point is
// not followed). Its handle must then show the listed file identity on the
// directory's volume, the listed kind (directory or not) and no reparse
// point unless the listing showed one; otherwise the entry is left alone. A
// directory is listed and deleted through its handle, which is held without
// delete sharing, so it and everything above it stay where they were while
// the removal works inside. A link (junction, symbolic link) is deleted as
// itself, never entered; where the handle does not confirm that it is the
// link (Wine opens the target of a Unix link), it stays.
//
// Names are counted as paths in 260 units, short names preferred: an entry
// whose path would not fit is passed over, and a directory is entered only
// while its path and four more units fit, which bounds the depth below 130
// levels. A read-only mark is taken off an object before its deletion, when
// the object has no other hard link (its attributes are also those of every
// other link); an object with more links stays read-only, and so do the
// directories above it.

// Sweeps every prefix in the temporary folder that query names.
void SweepStaleWorkDirectories();
void SweepStaleWorkDirectories(TempPathQuery query);

// Removes every directory in temp_dir (ending in a backslash) whose name
// (long or short, letter case aside) begins with prefix.
void SweepWorkDirectoriesWithPrefix(const wchar_t* temp_dir, const wchar_t* prefix,
                                    const ListingHook* hook = nullptr);

// Removes the directory named by path (no trailing backslash) with all it
// holds, found in its parent's listing like any entry below it; path itself
// is not changed. When path names a link, only the link goes.
void DeleteDirectoryTree(PathString& path, const ListingHook* hook = nullptr);

bool IsDotOrDotDot(const wchar_t* name);

// False only when the clean-up switch reads "0".
bool IsCleanupEnabled();

// Deletes the archive and the setup program (either path may be empty; a
// read-only one too) while the work directory is still held, then removes
// the directory through the held handle if nothing else is left in it.
void RemoveWorkFiles(KernelHandle& held, const wchar_t* archive_path, const wchar_t* setup_path);
