// create_directory_stand_in.exe <folder> <exit code> [parent | hang]
//
// Makes these directories in <folder> with CreateDirectoryW, in this order:
//   protected        absolute descriptor: owner Administrators, protected
//                    DACL granting SYSTEM and Administrators full access,
//                    inherited by files and folders
//   no_attributes    no SECURITY_ATTRIBUTES
//   no_descriptor    SECURITY_ATTRIBUTES without a descriptor
//   null_dacl        absolute descriptor whose DACL is present but null
//                    (everyone has every right)
//   empty_dacl       absolute descriptor with a protected DACL without
//                    entries (nobody has any right)
//   self_relative_\u00e9\u4e2d  self-relative descriptor: owner the token's user, group
//                    SYSTEM, protected auto-inherited DACL granting the user
//                    full access (inherited), everyone read and execute and
//                    denying everyone deletion
//   relative_labelled  through NtCreateFile, by its name in the open
//                    <folder>: protected DACL granting SYSTEM full access and
//                    a low mandatory label with no-write-up, both inherited;
//                    <folder> itself is opened the same way before, which
//                    makes no directory
// then writes <folder>\report.txt ("elevated=<TokenElevation>
// debugged=<IsDebuggerPresent> pid=<id>") and
// exits with <exit code>. "parent" first makes <folder>\child (no
// attributes) and runs a copy of itself on it, waiting for it; "hang" sleeps
// for ten minutes instead of exiting.
#include <windows.h>
#include <winternl.h>

#include <cstdlib>
#include <string>

namespace {

// Room for an ACL of a few entries on well-known or user SIDs.
struct AclBuffer {
  alignas(DWORD) BYTE bytes[1024];
  PACL get() { return reinterpret_cast<PACL>(bytes); }
};

struct Sid {
  alignas(DWORD) BYTE bytes[SECURITY_MAX_SID_SIZE];
  explicit Sid(WELL_KNOWN_SID_TYPE type) {
    DWORD size = sizeof bytes;
    CreateWellKnownSid(type, nullptr, bytes, &size);
  }
  PSID get() { return bytes; }
};

void Make(const std::wstring& path, SECURITY_ATTRIBUTES* attributes) {
  CreateDirectoryW(path.c_str(), attributes);
}

SECURITY_ATTRIBUTES Attributes(void* descriptor) {
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor;
  return attributes;
}

void MakeProtected(const std::wstring& path) {
  Sid system(WinLocalSystemSid);
  Sid administrators(WinBuiltinAdministratorsSid);
  AclBuffer acl;
  InitializeAcl(acl.get(), sizeof acl.bytes, ACL_REVISION);
  AddAccessAllowedAceEx(acl.get(), ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                        FILE_ALL_ACCESS, system.get());
  AddAccessAllowedAceEx(acl.get(), ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                        FILE_ALL_ACCESS, administrators.get());
  SECURITY_DESCRIPTOR descriptor;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorOwner(&descriptor, administrators.get(), FALSE);
  SetSecurityDescriptorDacl(&descriptor, TRUE, acl.get(), FALSE);
  SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  SECURITY_ATTRIBUTES attributes = Attributes(&descriptor);
  Make(path, &attributes);
}

void MakeWithNullDacl(const std::wstring& path) {
  SECURITY_DESCRIPTOR descriptor;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES attributes = Attributes(&descriptor);
  Make(path, &attributes);
}

void MakeWithEmptyDacl(const std::wstring& path) {
  AclBuffer acl;
  InitializeAcl(acl.get(), sizeof acl.bytes, ACL_REVISION);
  SECURITY_DESCRIPTOR descriptor;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&descriptor, TRUE, acl.get(), FALSE);
  SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  SECURITY_ATTRIBUTES attributes = Attributes(&descriptor);
  Make(path, &attributes);
}

void MakeSelfRelative(const std::wstring& path, PSID user) {
  Sid system(WinLocalSystemSid);
  Sid everyone(WinWorldSid);
  AclBuffer acl;
  InitializeAcl(acl.get(), sizeof acl.bytes, ACL_REVISION);
  AddAccessDeniedAceEx(acl.get(), ACL_REVISION, 0, DELETE, everyone.get());
  AddAccessAllowedAceEx(acl.get(), ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                        FILE_ALL_ACCESS, user);
  AddAccessAllowedAceEx(acl.get(), ACL_REVISION, 0, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE,
                        everyone.get());
  SECURITY_DESCRIPTOR absolute;
  InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorOwner(&absolute, user, FALSE);
  SetSecurityDescriptorGroup(&absolute, system.get(), FALSE);
  SetSecurityDescriptorDacl(&absolute, TRUE, acl.get(), FALSE);
  SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED,
                               SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED);
  alignas(DWORD) BYTE relative[2048];
  DWORD size = sizeof relative;
  MakeSelfRelativeSD(&absolute, relative, &size);
  SECURITY_ATTRIBUTES attributes = Attributes(relative);
  Make(path, &attributes);
}

void MakeRelativeLabelled(const std::wstring& folder, const wchar_t* name) {
  Sid system(WinLocalSystemSid);
  Sid low(WinLowLabelSid);
  AclBuffer acl, label;
  InitializeAcl(acl.get(), sizeof acl.bytes, ACL_REVISION);
  AddAccessAllowedAceEx(acl.get(), ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                        FILE_ALL_ACCESS, system.get());
  InitializeAcl(label.get(), sizeof label.bytes, ACL_REVISION);
  AddMandatoryAce(label.get(), ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                  SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, low.get());
  SECURITY_DESCRIPTOR descriptor;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&descriptor, TRUE, acl.get(), FALSE);
  SetSecurityDescriptorSacl(&descriptor, TRUE, label.get(), FALSE);
  SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);

  HANDLE parent = CreateFileW(folder.c_str(), FILE_TRAVERSE | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (parent == INVALID_HANDLE_VALUE) return;
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, name);
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, parent, &descriptor);
  IO_STATUS_BLOCK io = {};
  HANDLE made = nullptr;
  if (NtCreateFile(&made, FILE_LIST_DIRECTORY | SYNCHRONIZE, &object, &io, nullptr,
                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                   FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0) >= 0)
    CloseHandle(made);
  CloseHandle(parent);
}

// Opens folder as a directory through NtCreateFile without creating it.
void OpenExisting(const std::wstring& folder) {
  const std::wstring nt_path = L"\\??\\" + folder;
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, nt_path.c_str());
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io = {};
  HANDLE opened = nullptr;
  if (NtCreateFile(&opened, FILE_LIST_DIRECTORY | SYNCHRONIZE, &object, &io, nullptr, 0,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                   FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0) >= 0)
    CloseHandle(opened);
}

void Report(const std::wstring& path, HANDLE token) {
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  const std::string text = "elevated=" + std::to_string(elevation.TokenIsElevated) +
                           " debugged=" + std::to_string(IsDebuggerPresent()) +
                           " pid=" + std::to_string(GetCurrentProcessId());
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

void RunCopyOfItself(const std::wstring& folder) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" \"" + folder + L"\" 0";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info))
    return;
  WaitForSingleObject(info.hProcess, 60000);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const std::wstring folder = argv[1];
  const std::wstring mode = argc > 3 ? argv[3] : L"";

  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  alignas(TOKEN_USER) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, user, sizeof user, &size);

  MakeProtected(folder + L"\\protected");
  Make(folder + L"\\no_attributes", nullptr);
  SECURITY_ATTRIBUTES no_descriptor = Attributes(nullptr);
  Make(folder + L"\\no_descriptor", &no_descriptor);
  MakeWithNullDacl(folder + L"\\null_dacl");
  MakeWithEmptyDacl(folder + L"\\empty_dacl");
  MakeSelfRelative(folder + L"\\self_relative_\u00e9\u4e2d",
                   reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
  OpenExisting(folder);
  MakeRelativeLabelled(folder, L"relative_labelled");
  Report(folder + L"\\report.txt", token);
  CloseHandle(token);

  if (mode == L"parent") {
    Make(folder + L"\\child", nullptr);
    RunCopyOfItself(folder + L"\\child");
  } else if (mode == L"hang") {
    Sleep(600000);
  }
  return static_cast<int>(std::wcstoul(argv[2], nullptr, 10));
}
