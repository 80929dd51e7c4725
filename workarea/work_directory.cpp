#include "workarea/work_directory.h"

#include <winternl.h>

const wchar_t kWorkDirectoryPrefix[] = L"OV_";

namespace {

const wchar_t kWorkDirectorySuffix[] = L".tmp";
constexpr std::uint32_t kNameDigits = 5;
constexpr int kAttempts = 10;
// Five digits, ".tmp", the backslash and the NUL.
constexpr std::uint32_t kRoomNeeded = kNameDigits + 4 + 1 + 1;
// Listing counts as reading, so the handle's sharing is in force: anyone may
// still list and read, and nobody may delete or rename. DELETE is for the
// run itself: the directory is removed through this handle, never by its
// path once the hold is let go.
constexpr ACCESS_MASK kHeldAccess = FILE_LIST_DIRECTORY | DELETE | SYNCHRONIZE;
constexpr ULONG kHeldSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
// What an elevated token outside Administrators is granted (see the header).
constexpr ACCESS_MASK kLabelledUserAccess =
    FILE_ALL_ACCESS & ~(FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER);

// The folder the directory is made in, opened only to name it: creating a
// subdirectory needs no more (the folder's own rights decide).
HANDLE OpenBaseFolder(const wchar_t* path) {
  return CreateFileW(path, FILE_TRAVERSE | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Makes name (one path component) a new directory in folder and opens it,
// in one step: the handle is the directory that was made, whatever happens
// to the name afterwards. Fails when the name is taken.
bool MakeHeldDirectory(HANDLE folder, const wchar_t* name, std::uint32_t units,
                       WorkDirectorySecurity& security, KernelHandle& held) {
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name);
  text.Length = static_cast<USHORT>(units * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES object;
  // Names compare as the system compares them for CreateDirectoryW.
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, folder,
                             security.descriptor());
  IO_STATUS_BLOCK io;  // written by the call
  HANDLE handle = nullptr;
  if (NtCreateFile(&handle, kHeldAccess, &object, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                   kHeldSharing, FILE_CREATE, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                   nullptr, 0) < 0)
    return false;
  *held.receive() = handle;
  return true;
}

// OWNER RIGHTS (S-1-3-4), as a fixed SID like SYSTEM's and Administrators'.
struct FixedSid {
  BYTE revision;
  BYTE sub_authority_count;
  SID_IDENTIFIER_AUTHORITY authority;
  DWORD sub_authority[1];
};
constexpr FixedSid kOwnerRights = {SID_REVISION, 1, SECURITY_CREATOR_SID_AUTHORITY,
                                   {SECURITY_CREATOR_OWNER_RIGHTS_RID}};

// Names the held directory by its path as the file system resolves it, with
// one trailing backslash. False, with out as it was, for a path that is not
// on a local drive (\\?\C:\... before its prefix is dropped) or that
// does not fit with the backslash.
bool ResolveHeldPath(HANDLE held, PathString& out) {
  wchar_t resolved[kPathCapacity + 4];
  const DWORD length = GetFinalPathNameByHandleW(held, resolved, kPathCapacity + 4,
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // "\\?\" and a drive letter; without the prefix, and with the backslash
  // and the NUL, it must fit: 7 <= length <= kPathCapacity + 2, in one
  // unsigned comparison.
  return length - 7 <= kPathCapacity - 5 && resolved[5] == L':' &&
         SafeCopy(out, out.capacity(), resolved + 4) && SafeAppend(out, out.capacity(), L"\\");
}

}  // namespace

bool VolumeKeepsAcls(HANDLE held) {
  DWORD flags = 0;
  return GetVolumeInformationByHandleW(held, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
         (flags & FILE_PERSISTENT_ACLS) != 0;
}

void RemoveHeldDirectory(KernelHandle& held) {
  if (!held.valid()) return;
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  // Refused for a directory that is not empty: then it stays.
  SetFileInformationByHandle(held.get(), FileDispositionInfo, &disposition, sizeof disposition);
  held.Close();
}

bool WorkDirectorySecurity::BuildFor(const RunAccount& account) {
  PSID user = account.user;
  if (user == nullptr || !IsValidSid(user)) return false;
  PSID system = LocalSystemSid();
  const bool system_run = EqualSid(user, system) != FALSE;
  const bool trusted_only = system_run || (account.elevated && account.administrator);
  const bool labelled = account.elevated && !trusted_only;
  elevated_ = account.elevated || system_run;
  if (labelled && account.integrity == nullptr) return false;

  // The ACL keeps copies of the SIDs.
  struct Entry {
    PSID sid;
    ACCESS_MASK access;
  } entries[4];
  int count = 0;
  if (!trusted_only) entries[count++] = {user, labelled ? kLabelledUserAccess : FILE_ALL_ACCESS};
  entries[count++] = {system, FILE_ALL_ACCESS};
  entries[count++] = {AdministratorsSid(), FILE_ALL_ACCESS};
  // The API takes SIDs as writable pointers but only reads them.
  if (system_run || account.elevated)
    entries[count++] = {const_cast<FixedSid*>(&kOwnerRights), READ_CONTROL};

  PACL acl = reinterpret_cast<PACL>(acl_);
  if (!InitializeAcl(acl, sizeof acl_, ACL_REVISION)) return false;
  for (int i = 0; i < count; ++i) {
    if (!AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                               entries[i].access, entries[i].sid))
      return false;
  }
  // An absolute descriptor, laid out as the system defines it. Protected:
  // nothing of the temporary folder's rights is inherited.
  descriptor_ = SECURITY_DESCRIPTOR{};
  descriptor_.Revision = SECURITY_DESCRIPTOR_REVISION;
  descriptor_.Control = SE_DACL_PRESENT | SE_DACL_PROTECTED;
  descriptor_.Dacl = acl;
  if (!labelled) return true;
  // A label at the token's own level needs no privilege to set.
  PACL label = reinterpret_cast<PACL>(label_);
  if (!InitializeAcl(label, sizeof label_, ACL_REVISION) ||
      !AddMandatoryAce(label, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                       SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, account.integrity))
    return false;
  descriptor_.Control |= SE_SACL_PRESENT;
  descriptor_.Sacl = label;
  return true;
}

bool WorkDirectorySecurity::Build() {
  // Unknown elevation is no reason to trust less or more: no directory.
  RunToken token;
  if (!ReadRunToken(token)) return false;
  RunAccount account;
  account.user = token.user();
  account.elevated = token.elevated;
  account.administrator = token.administrator;
  account.integrity = token.integrity();
  return BuildFor(account);
}

std::uint32_t WorkDirectorySeed(std::uint32_t tick_count) {
  return tick_count ^ (tick_count >> 12);
}

bool CreateWorkDirectoryFromSeed(const wchar_t* base, std::uint32_t seed, PathString& out,
                                 KernelHandle& held, AclVolumeQuery keeps_acls) {
  if (!SafeCopy(out, out.capacity(), base)) return false;
  const std::uint32_t base_length = out.length();
  if (!SafeAppend(out, out.capacity(), kWorkDirectoryPrefix)) return false;
  const std::uint32_t length = out.length();
  const std::uint32_t room = out.capacity() - length;
  if (room < kRoomNeeded) return false;
  // Without its own security no directory is made: falling back to the
  // inherited rights would quietly bring back the exposure that the
  // descriptor closes.
  WorkDirectorySecurity security;
  if (!security.Build()) return false;
  // The directory is made by its name in the folder's handle: the folder
  // that was opened is the one it is made in.
  KernelHandle folder(OpenBaseFolder(base));
  if (!folder.valid()) return false;

  for (int attempt = 0; attempt < kAttempts; ++attempt, ++seed) {
    // Least significant byte first, whatever the machine's byte order.
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(seed), static_cast<unsigned char>(seed >> 8),
        static_cast<unsigned char>(seed >> 16), static_cast<unsigned char>(seed >> 24)};
    if (!HexEncode(bytes, 4, out.data() + length, room)) return false;
    out.Truncate(length + kNameDigits);
    SafeAppend(out, out.capacity(), kWorkDirectorySuffix);
    // Any failure (name taken, access denied) moves on.
    if (!MakeHeldDirectory(folder.get(), out.data() + base_length, out.length() - base_length,
                           security, held))
      continue;
    if (!security.elevated()) return SafeAppend(out, out.capacity(), L"\\");
    // Without ACLs on its volume (FAT, exFAT) the descriptor and the label
    // are dropped, and the user's unelevated programs could write inside.
    if (keeps_acls(held.get()) && ResolveHeldPath(held.get(), out)) return true;
    // Not a place for an elevated run: the empty directory goes again,
    // through the handle, so that nothing else can take its name between.
    RemoveHeldDirectory(held);
    return false;
  }
  return false;
}

bool CreateWorkDirectoryIn(const wchar_t* base, PathString& out, KernelHandle& held,
                           AclVolumeQuery keeps_acls) {
  return CreateWorkDirectoryFromSeed(base, WorkDirectorySeed(GetTickCount()), out, held,
                                     keeps_acls);
}

bool CreateWorkDirectory(HMODULE module, PathString& out, KernelHandle& held) {
  return CreateWorkDirectory(module, out, held, SystemTempPathQuery());
}

bool CreateWorkDirectory(HMODULE module, PathString& out, KernelHandle& held,
                         TempPathQuery query, AclVolumeQuery keeps_acls) {
  PathString folder;
  const DWORD temp_length = query(folder.capacity(), folder);
  if (temp_length > 0 && temp_length < folder.capacity() &&
      CreateWorkDirectoryIn(folder, out, held, keeps_acls))
    return true;

  folder.Truncate(0);
  const DWORD module_length = GetModuleFileNameW(module, folder, folder.capacity());
  if (module_length == 0 || module_length >= folder.capacity()) return false;
  wchar_t* name = FileNameOf(folder, module_length);
  if (name == nullptr) return false;
  *name = L'\0';
  return CreateWorkDirectoryIn(folder, out, held, keeps_acls);
}
