#include "workarea/work_directory.h"

#include "control/scoped_handle.h"

const wchar_t kWorkDirectoryPrefix[] = L"OV_";

namespace {

const wchar_t kWorkDirectorySuffix[] = L".tmp";
constexpr std::uint32_t kNameDigits = 5;
constexpr int kAttempts = 10;
// Five digits, ".tmp", the backslash and the NUL.
constexpr std::uint32_t kRoomNeeded = kNameDigits + 4 + 1 + 1;

// The one place where the directory is made.
bool MakeDirectory(const wchar_t* path, WorkDirectorySecurity& security) {
  return CreateDirectoryW(path, security.attributes()) != FALSE;
}

}  // namespace

bool WorkDirectorySecurity::BuildFor(PSID user, bool elevated) {
  if (user == nullptr || !IsValidSid(user)) return false;
  DWORD system[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
  DWORD administrators[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
  DWORD owner_rights[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
  DWORD size = sizeof system;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size)) return false;
  size = sizeof administrators;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size))
    return false;
  // S-1-3-4, built by hand: not every system names it as a well-known SID.
  SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
  if (!InitializeSid(owner_rights, &creator, 1)) return false;
  *GetSidSubAuthority(owner_rights, 0) = SECURITY_CREATOR_OWNER_RIGHTS_RID;

  // The ACL keeps copies of the SIDs: none of them is needed afterwards.
  const struct {
    PSID sid;
    ACCESS_MASK access;
  } trusted_only[3] = {{system, FILE_ALL_ACCESS},
                       {administrators, FILE_ALL_ACCESS},
                       {owner_rights, READ_CONTROL}},
    with_user[3] = {{user, FILE_ALL_ACCESS},
                    {system, FILE_ALL_ACCESS},
                    {administrators, FILE_ALL_ACCESS}};
  const auto& entries = elevated || EqualSid(user, system) ? trusted_only : with_user;
  PACL acl = reinterpret_cast<PACL>(acl_);
  if (!InitializeAcl(acl, sizeof acl_, ACL_REVISION)) return false;
  for (const auto& entry : entries) {
    if (!AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                               entry.access, entry.sid))
      return false;
  }
  if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
      // Protected: nothing of the temporary folder's rights is inherited.
      !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return false;
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
  return true;
}

bool WorkDirectorySecurity::Build() {
  KernelHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive())) return false;
  // The TOKEN_USER record with room for a SID of the maximum size behind it.
  alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof user;
  if (!GetTokenInformation(token.get(), TokenUser, user, size, &size)) return false;
  // Unknown elevation is no reason to trust less or more: no directory.
  TOKEN_ELEVATION elevation = {};
  size = sizeof elevation;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, size, &size)) return false;
  return BuildFor(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, elevation.TokenIsElevated != 0);
}

std::uint32_t WorkDirectorySeed(std::uint32_t tick_count) {
  return tick_count ^ (tick_count >> 12);
}

bool CreateWorkDirectoryFromSeed(const wchar_t* base, std::uint32_t seed, PathString& out) {
  if (!SafeCopy(out, out.capacity(), base)) return false;
  if (!SafeAppend(out, out.capacity(), kWorkDirectoryPrefix)) return false;
  const std::uint32_t length = out.length();
  const std::uint32_t room = out.capacity() - length;
  if (room < kRoomNeeded) return false;
  // Without its own security no directory is made: falling back to the
  // inherited rights would quietly bring back the exposure that the
  // descriptor closes.
  WorkDirectorySecurity security;
  if (!security.Build()) return false;

  for (int attempt = 0; attempt < kAttempts; ++attempt, ++seed) {
    // Least significant byte first, whatever the machine's byte order.
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(seed), static_cast<unsigned char>(seed >> 8),
        static_cast<unsigned char>(seed >> 16), static_cast<unsigned char>(seed >> 24)};
    if (!HexEncode(bytes, 4, out.data() + length, room)) return false;
    out.Truncate(length + kNameDigits);
    SafeAppend(out, out.capacity(), kWorkDirectorySuffix);
    // Any failure (name taken, access denied, folder missing) moves on.
    if (MakeDirectory(out, security)) return SafeAppend(out, out.capacity(), L"\\");
  }
  return false;
}

bool CreateWorkDirectoryIn(const wchar_t* base, PathString& out) {
  return CreateWorkDirectoryFromSeed(base, WorkDirectorySeed(GetTickCount()), out);
}

bool CreateWorkDirectory(HMODULE module, PathString& out) {
  return CreateWorkDirectory(module, out, SystemTempPathQuery());
}

bool CreateWorkDirectory(HMODULE module, PathString& out, TempPathQuery query) {
  PathString folder;
  const DWORD temp_length = query(folder.capacity(), folder);
  if (temp_length > 0 && temp_length < folder.capacity() && CreateWorkDirectoryIn(folder, out))
    return true;

  folder.Truncate(0);
  const DWORD module_length = GetModuleFileNameW(module, folder, folder.capacity());
  if (module_length == 0 || module_length >= folder.capacity()) return false;
  wchar_t* name = FileNameOf(folder, module_length);
  if (name == nullptr) return false;
  *name = L'\0';
  return CreateWorkDirectoryIn(folder, out);
}
