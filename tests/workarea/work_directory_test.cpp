#include "workarea/work_directory.h"

#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "control/scoped_handle.h"
#include "workarea/temp_folder.h"
#include "tests/support/test_support.h"
#include "tests/workarea/workarea_test_support.h"

namespace {

using kavo_test::DirectoryExists;
using kavo_test::ScopedEnvironmentVariable;
using kavo_test::ScratchDirectory;
using kavo_test::TempFolderOverride;

// The name from the digits' definition: seed bits 4-7, 0-3, 12-15, 8-11 and
// 20-23, in that order.
std::wstring NameOfSeed(std::uint32_t seed) {
  wchar_t name[16];
  swprintf(name, 16, L"OV_%X%X%X%X%X.tmp", (seed >> 4) & 15, seed & 15, (seed >> 12) & 15,
           (seed >> 8) & 15, (seed >> 20) & 15);
  return name;
}

// A copy of the probe module in folder (made with its parents); the path.
std::wstring CopyProbeModuleTo(const std::wstring& folder) {
  const std::wstring path = folder + L"\\m.dll";
  workarea_test::CreateDirectories(folder);
  CopyFileW(kavo_test::BinaryPath(L"workarea_probe_module.dll").c_str(), path.c_str(), FALSE);
  return path;
}

// The probe module, loaded from a copy in folder: its folder stands in for
// the executable's.
class ModuleIn : public kavo_test::LoadedModule {
 public:
  explicit ModuleIn(const std::wstring& folder) : LoadedModule(CopyProbeModuleTo(folder)) {}
};

TEST(WorkDirectory, NamesFollowTheSeed) {
  struct Case {
    std::uint32_t tick;
    std::uint32_t seed;
    const wchar_t* first;
    const wchar_t* second;
  } cases[] = {
      {0x12345678u, 0x1235753Du, L"OV_3D753.tmp", L"OV_3E753.tmp"},
      {0x0000FFFFu, 0x0000FFF0u, L"OV_F0FF0.tmp", L"OV_F1FF0.tmp"},
      {0xFFFFFFFFu, 0xFFF00000u, L"OV_0000F.tmp", L"OV_0100F.tmp"},
      {0u, 0u, L"OV_00000.tmp", L"OV_01000.tmp"},
      {0x000FFFFFu, 0x000FFF00u, L"OV_00FF0.tmp", L"OV_01FF0.tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WorkDirectorySeed(c.tick), c.seed) << std::hex << c.tick;
    EXPECT_EQ(NameOfSeed(c.seed), c.first);
    ScratchDirectory scratch(L"wd_names");
    const std::wstring base = scratch.path() + L"\\";
    KernelHandle held[2];
    for (int i = 0; i < 2; ++i) {
      const wchar_t* expected = i == 0 ? c.first : c.second;
      PathString out;
      ASSERT_TRUE(CreateWorkDirectoryFromSeed(base.c_str(), c.seed, out, held[i]));
      EXPECT_TRUE(held[i].valid());
      EXPECT_EQ(std::wstring(out.data()), base + expected + L"\\");
      EXPECT_TRUE(DirectoryExists(base + expected));
      EXPECT_EQ(out.guard(), L'\0');
    }
  }
}

TEST(WorkDirectory, TriesTenNamesThenGivesUp) {
  ScratchDirectory scratch(L"wd_ten");
  const std::wstring base = scratch.path() + L"\\";
  const std::uint32_t seed = 0xFFFFFFFBu;  // wraps to 0 on the sixth attempt
  for (std::uint32_t i = 0; i < 9; ++i) {
    ASSERT_TRUE(CreateDirectoryW((base + NameOfSeed(seed + i)).c_str(), nullptr));
  }
  PathString out;
  KernelHandle held[3];
  ASSERT_TRUE(CreateWorkDirectoryFromSeed(base.c_str(), seed, out, held[0]));
  EXPECT_EQ(std::wstring(out.data()), base + NameOfSeed(seed + 9) + L"\\");
  EXPECT_EQ(NameOfSeed(seed + 9), L"OV_04000.tmp");

  // All ten taken: false, nothing held, and the eleventh name is not tried.
  ASSERT_FALSE(CreateWorkDirectoryFromSeed(base.c_str(), seed, out, held[1]));
  EXPECT_FALSE(held[1].valid());
  EXPECT_FALSE(DirectoryExists(base + NameOfSeed(seed + 10)));

  // A plain file with the name counts as taken, too.
  ASSERT_TRUE(kavo_test::WriteFileBytes(base + NameOfSeed(seed + 10), "x"));
  EXPECT_FALSE(CreateWorkDirectoryFromSeed(base.c_str(), seed + 1, out, held[1]));
  ASSERT_TRUE(CreateWorkDirectoryFromSeed(base.c_str(), seed + 2, out, held[2]));
  EXPECT_EQ(std::wstring(out.data()), base + NameOfSeed(seed + 11) + L"\\");
}

TEST(WorkDirectory, BaseFolderLengthLimit) {
  ScratchDirectory scratch(L"wd_len");
  for (std::uint32_t length : {245u, 246u, 247u, 248u, 256u}) {
    // The folder exists, so only the remaining room can refuse it.
    const std::wstring folder = workarea_test::PathOfLength(scratch.path(), length - 1);
    ASSERT_TRUE(workarea_test::CreateDirectories(folder)) << length;
    const std::wstring base = folder + L"\\";
    ASSERT_EQ(base.size(), length);
    PathString out;
    KernelHandle held;
    const bool created = CreateWorkDirectoryIn(base.c_str(), out, held);
    EXPECT_EQ(created, length <= 246) << length;
    if (created) {
      const std::wstring path = out.data();
      EXPECT_EQ(path.size(), length + 13u);
      EXPECT_EQ(path.compare(0, base.size(), base), 0);
      EXPECT_EQ(path.back(), L'\\');
      EXPECT_NE(path[path.size() - 2], L'\\');
      EXPECT_TRUE(DirectoryExists(path));
    }
  }
}

TEST(WorkDirectory, MissingFolderFails) {
  ScratchDirectory scratch(L"wd_missing");
  PathString out;
  KernelHandle held;
  EXPECT_FALSE(CreateWorkDirectoryIn((scratch.path() + L"\\absent\\").c_str(), out, held));
  EXPECT_FALSE(DirectoryExists(scratch.path() + L"\\absent"));
}

// Where CreateWorkDirectory puts the directory, for temporary folders that
// work and that do not.
TEST(WorkDirectory, FallsBackToTheExecutablesFolder) {
  ScratchDirectory scratch(L"wd_fallback");
  const std::wstring usable_temp = scratch.path() + L"\\temp";
  ASSERT_TRUE(workarea_test::CreateDirectories(usable_temp));
  const std::wstring temp_246 = workarea_test::PathOfLength(scratch.path(), 245);
  const std::wstring temp_247 = workarea_test::PathOfLength(scratch.path() + L"\\b", 246);
  ASSERT_TRUE(workarea_test::CreateDirectories(temp_246));
  ASSERT_TRUE(workarea_test::CreateDirectories(temp_247));
  ModuleIn module(scratch.path() + L"\\program");
  ASSERT_NE(module.get(), nullptr);
  const std::wstring program_folder = scratch.path() + L"\\program\\";

  struct Case {
    const wchar_t* label;
    std::wstring temp;
    bool in_temp;
  } cases[] = {
      {L"usable temporary folder", usable_temp, true},
      {L"temporary folder of 246 units", temp_246, true},
      {L"temporary folder of 247 units", temp_247, false},
      {L"temporary folder missing", scratch.path() + L"\\absent", false},
      {L"temporary folder longer than a path", L"C:\\" + std::wstring(300, L't'), false},
  };
  for (const Case& c : cases) {
    TempFolderOverride temp(c.temp);
    PathString out;
    KernelHandle held;
    ASSERT_TRUE(CreateWorkDirectory(module.get(), out, held)) << c.label;
    const std::wstring path = out.data();
    const std::wstring expected_base = c.in_temp ? c.temp + L"\\" : program_folder;
    EXPECT_EQ(path.compare(0, expected_base.size(), expected_base), 0)
        << c.label << ": " << kavo_test::Narrow(path);
    EXPECT_EQ(path.size(), expected_base.size() + 13u) << c.label;
    EXPECT_TRUE(DirectoryExists(path)) << c.label;
    held.Close();
    RemoveDirectoryW(path.c_str());
  }
}

TEST(WorkDirectory, FallsBackWhenAllTenNamesAreTaken) {
  ScratchDirectory scratch(L"wd_taken");
  const std::wstring temp = scratch.path() + L"\\temp";
  ASSERT_TRUE(workarea_test::CreateDirectories(temp));
  ModuleIn module(scratch.path() + L"\\program");
  ASSERT_NE(module.get(), nullptr);
  struct RemoveTaken {  // by a Unix tool: through Wine, a thousand removals are slow
    std::wstring temp;
    ~RemoveTaken() {
      workarea_test::RunUnixShell("rm -rf " + workarea_test::UnixPathOf(temp), temp, false);
    }
  } remove_taken{temp};

  // Every name that a call can try during a window that starts a little in
  // the future; then the clock is awaited, so the call falls in the window.
  // A window that has begun before the names exist is given up for a
  // later one.
  constexpr std::uint32_t kWindowMs = 500;
  std::uint32_t lead_ms = 2000;
  std::uint32_t first = 0;
  bool ready = false;
  for (int attempt = 0; attempt < 4 && !ready; ++attempt, lead_ms *= 3) {
    first = GetTickCount() + lead_ms;
    std::set<std::wstring> taken;
    for (std::uint32_t t = first; t != first + kWindowMs; ++t) {
      for (std::uint32_t k = 0; k < 10; ++k) taken.insert(NameOfSeed(WorkDirectorySeed(t) + k));
    }
    std::string list;
    for (const std::wstring& name : taken) list += kavo_test::Narrow(name) + "\n";
    const std::wstring list_path = scratch.path() + L"\\names.txt";
    ASSERT_TRUE(kavo_test::WriteFileBytes(list_path, list));
    ASSERT_TRUE(workarea_test::RunUnixShell("cd " + workarea_test::UnixPathOf(temp) +
                                                " && xargs -a " +
                                                workarea_test::UnixPathOf(list_path) + " mkdir -p",
                                            temp + L"\\" + *taken.rbegin(), true));
    ready = static_cast<std::int32_t>(GetTickCount() - first) < 0;
  }
  ASSERT_TRUE(ready) << "the names could not be made ahead of the clock";
  while (static_cast<std::int32_t>(GetTickCount() - first) < 0) Sleep(1);

  TempFolderOverride override_temp(temp);
  PathString out;
  KernelHandle held;
  const bool created = CreateWorkDirectory(module.get(), out, held);
  ASSERT_LT(GetTickCount() - first, kWindowMs) << "the call left the window of taken names";
  ASSERT_TRUE(created);
  const std::wstring program_folder = scratch.path() + L"\\program\\";
  EXPECT_EQ(std::wstring(out.data()).compare(0, program_folder.size(), program_folder), 0)
      << kavo_test::Narrow(out.data());
}

TEST(WorkDirectory, FailsWhenNeitherPlaceWorks) {
  ScratchDirectory scratch(L"wd_neither");
  TempFolderOverride temp(scratch.path() + L"\\absent");
  PathString out;
  KernelHandle held;
  // No module name at all.
  EXPECT_FALSE(
      CreateWorkDirectory(reinterpret_cast<HMODULE>(static_cast<INT_PTR>(0x10)), out, held));

  // The module's folder leaves no room for a name (247 units with the
  // backslash), or the module's own path does not fit in 260 units.
  for (std::uint32_t folder_length : {246u, 256u}) {
    const std::wstring folder = workarea_test::PathOfLength(
        scratch.path() + L"\\f" + std::to_wstring(folder_length), folder_length);
    ModuleIn module(folder);
    ASSERT_NE(module.get(), nullptr) << folder_length;
    EXPECT_FALSE(CreateWorkDirectory(module.get(), out, held)) << folder_length;
  }
  EXPECT_FALSE(held.valid());
  // And it works once the module lies in a short folder.
  ModuleIn module(scratch.path() + L"\\short");
  ASSERT_TRUE(CreateWorkDirectory(module.get(), out, held));
}

// The volume check's answers for the probe below, one character per place
// tried ('1': the volume keeps ACLs), and how often it was asked.
std::wstring g_acl_answers;
std::size_t g_acl_asked = 0;

bool AnsweredAclQuery(HANDLE) {
  const bool keeps = g_acl_asked < g_acl_answers.size() && g_acl_answers[g_acl_asked] == L'1';
  ++g_acl_asked;
  return keeps;
}

std::wstring Variable(const wchar_t* name) {
  wchar_t value[MAX_PATH] = L"";
  const DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH);
  return n > 0 && n < MAX_PATH ? value : L"";
}

// Runs in a child with the token of the case (see the test below): where
// the directory is made, with the volume check answered as asked.
TEST(WorkDirectoryAclProbe, ReportsWhereTheDirectoryIsMade) {
  g_acl_answers = Variable(L"KAVO_WD_ACL_ANSWERS");
  if (g_acl_answers.empty()) GTEST_SKIP() << "runs only as a child of WorkDirectory tests";
  const kavo_test::LoadedModule module(Variable(L"KAVO_WD_ACL_MODULE"));
  ASSERT_NE(module.get(), nullptr);
  PathString out;
  KernelHandle held;
  const bool made =
      CreateWorkDirectory(module.get(), out, held, SystemTempPathQuery(), AnsweredAclQuery);
  const std::wstring report = std::to_wstring(g_acl_asked) + L" " + (made ? out.data() : L"-");
  ASSERT_TRUE(kavo_test::WriteFileBytes(Variable(L"KAVO_WD_ACL_REPORT"), kavo_test::Narrow(report)));
  if (made) RemoveHeldDirectory(held);
}

// An elevated run works only on a volume that keeps ACLs: a directory made
// elsewhere goes again and the next place is tried; with none left, no
// directory. An unelevated run does not ask. (Wine reports every drive as
// NTFS: the volume's answer is given here.)
TEST(WorkDirectory, AnElevatedRunUsesOnlyAVolumeThatKeepsAcls) {
  using kavo_test::TestToken;
  ScratchDirectory scratch(L"wd_acls");
  const std::wstring temp = scratch.path() + L"\\temp";
  const std::wstring program = scratch.path() + L"\\program";
  ASSERT_TRUE(workarea_test::CreateDirectories(temp));
  const std::wstring module = CopyProbeModuleTo(program);
  const std::wstring report = scratch.path() + L"\\report.txt";
  const struct {
    const char* label;
    TestToken::Kind kind;
    const wchar_t* answers;
    const wchar_t* place;  // the folder the directory is made in; nullptr: none
    const char* asked;
  } cases[] = {
      {"elevated, ACLs in the temporary folder", TestToken::kElevatedAdministrator, L"1",
       temp.c_str(), "1"},
      {"elevated, none there: the program's folder", TestToken::kElevatedAdministrator, L"01",
       program.c_str(), "2"},
      {"elevated, ACLs nowhere", TestToken::kElevatedAdministrator, L"00", nullptr, "2"},
      {"elevated outside Administrators, none there", TestToken::kElevatedOutsideAdministrators,
       L"01", program.c_str(), "2"},
      {"unelevated: not asked", TestToken::kUnelevated, L"00", temp.c_str(), "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const TestToken token(c.kind);
    ASSERT_NE(token.get(), nullptr) << token.problem();
    TempFolderOverride temp_override(temp);
    ScopedEnvironmentVariable answers(L"KAVO_WD_ACL_ANSWERS", c.answers);
    ScopedEnvironmentVariable module_variable(L"KAVO_WD_ACL_MODULE", module);
    ScopedEnvironmentVariable report_variable(L"KAVO_WD_ACL_REPORT", report);
    DeleteFileW(report.c_str());
    kavo_test::ChildProcess probe(
        kavo_test::Quote(kavo_test::BinaryPath(L"workarea_tests.exe")) +
            L" --gtest_filter=WorkDirectoryAclProbe.*",
        token.get());
    ASSERT_TRUE(probe.started());
    ASSERT_EQ(probe.Wait(60000), 0u) << "the probe failed or did not end in time";
    const std::string said = kavo_test::ReadFileBytes(report);
    const std::size_t blank = said.find(' ');
    ASSERT_NE(blank, std::string::npos) << said;
    EXPECT_EQ(said.substr(0, blank), c.asked);
    const std::string where = said.substr(blank + 1);
    if (c.place == nullptr) {
      EXPECT_EQ(where, "-");
    } else {
      const std::string expected = kavo_test::Narrow(std::wstring(c.place) + L"\\OV_");
      EXPECT_EQ(where.compare(0, expected.size(), expected), 0) << where;
    }
    // The refused directories went again.
    EXPECT_EQ(kavo_test::JoinedNames(kavo_test::DirectoryEntries(temp)), "");
    EXPECT_EQ(kavo_test::JoinedNames(kavo_test::DirectoryEntries(program)), "m.dll ");
  }
}

// The identity of what path names now, or 0.
ULONGLONG FileIdOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return 0;
  return (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}
ULONGLONG FileIdOf(const std::wstring& path) {
  KernelHandle handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return handle.valid() ? FileIdOf(handle.get()) : 0;
}

// The names in a directory, listed through a handle that shares deletion:
// the run holds its directory with DELETE access (it removes it through that
// handle), so only such an open succeeds. Windows' FindFirstFile shares
// deletion; Wine's does not.
std::string ListedNames(const std::wstring& path) {
  KernelHandle directory(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  std::string names;
  alignas(FILE_ID_BOTH_DIR_INFO) unsigned char listing[4096];
  FILE_INFO_BY_HANDLE_CLASS piece = FileIdBothDirectoryRestartInfo;
  while (directory.valid() &&
         GetFileInformationByHandleEx(directory.get(), piece, listing, sizeof listing)) {
    piece = FileIdBothDirectoryInfo;
    for (DWORD offset = 0;;) {
      const auto& entry = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(listing + offset);
      const std::wstring name(entry.FileName, entry.FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names += kavo_test::Narrow(name) + " ";
      if (entry.NextEntryOffset == 0) break;
      offset += entry.NextEntryOffset;
    }
  }
  return names;
}

// From its creation the directory is held: nobody can rename or remove it,
// while anyone allowed may still work in it as usual (write, list, read,
// delete and rename files), setup among them; once let go, it moves again.
TEST(WorkDirectory, IsHeldAgainstRenameAndRemovalUntilLetGo) {
  ScratchDirectory scratch(L"wd_held");
  const std::wstring base = scratch.path() + L"\\";
  PathString out;
  KernelHandle held;
  ASSERT_TRUE(CreateWorkDirectoryIn(base.c_str(), out, held));
  ASSERT_TRUE(held.valid());
  const std::wstring dir = out.data();
  const std::wstring path = dir.substr(0, dir.size() - 1);
  // The handle is the directory made, and no child process inherits it.
  EXPECT_NE(FileIdOf(held.get()), 0u);
  EXPECT_EQ(FileIdOf(held.get()), FileIdOf(path));
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(held.get(), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

  const std::wstring moved = base + L"moved";
  EXPECT_FALSE(MoveFileExW(path.c_str(), moved.c_str(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileExW(path.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(RemoveDirectoryW(path.c_str()));
  EXPECT_TRUE(DirectoryExists(path));

  ASSERT_TRUE(kavo_test::WriteFileBytes(dir + L"setup.exe", "MZ"));
  EXPECT_EQ(kavo_test::ReadFileBytes(dir + L"setup.exe"), "MZ");
  EXPECT_EQ(ListedNames(path), "setup.exe ");
  EXPECT_TRUE(MoveFileExW((dir + L"setup.exe").c_str(), (dir + L"setup.old").c_str(), 0));
  EXPECT_TRUE(DeleteFileW((dir + L"setup.old").c_str()));

  held.Close();
  EXPECT_TRUE(MoveFileExW(path.c_str(), moved.c_str(), 0));
  EXPECT_TRUE(DirectoryExists(moved));
}

// A SID in a buffer of its own.
struct Sid {
  unsigned char bytes[SECURITY_MAX_SID_SIZE] = {};
  PSID get() { return bytes; }
};

Sid WellKnown(WELL_KNOWN_SID_TYPE type) {
  Sid sid;
  DWORD size = sizeof sid.bytes;
  EXPECT_TRUE(CreateWellKnownSid(type, nullptr, sid.get(), &size)) << type;
  return sid;
}

Sid SidOfText(const wchar_t* text) {
  Sid sid;
  PSID parsed = nullptr;
  EXPECT_TRUE(ConvertStringSidToSidW(text, &parsed)) << kavo_test::Narrow(text);
  if (parsed != nullptr) {
    CopySid(sizeof sid.bytes, sid.get(), parsed);
    LocalFree(parsed);
  }
  return sid;
}

// The running process's user, elevation and membership of Administrators.
struct OwnToken {
  Sid user;
  bool elevated = false;
  bool administrator = false;
  OwnToken() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, size, &size));
    CopySid(sizeof user.bytes, user.get(), reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    TOKEN_ELEVATION elevation = {};
    size = sizeof elevation;
    EXPECT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, size, &size));
    elevated = elevation.TokenIsElevated != 0;
    CloseHandle(token);
    Sid administrators = WellKnown(WinBuiltinAdministratorsSid);
    BOOL member = FALSE;
    EXPECT_TRUE(CheckTokenMembership(nullptr, administrators.get(), &member));
    administrator = member != FALSE;
  }
};

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  const std::string result = kavo_test::Narrow(text);
  LocalFree(text);
  return result;
}

PSID AceSid(ACE_HEADER* ace) {
  return &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
}

std::vector<ACE_HEADER*> AcesOf(PACL acl) {
  std::vector<ACE_HEADER*> aces;
  for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (GetAce(acl, i, &ace)) aces.push_back(static_cast<ACE_HEADER*>(ace));
  }
  return aces;
}

// An entry as "type SID mask flags", for whole-list comparisons.
std::string AceText(ACE_HEADER* ace) {
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, " %lx %x",
                static_cast<unsigned long>(reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask),
                static_cast<unsigned>(ace->AceFlags));
  return (ace->AceType == ACCESS_ALLOWED_ACE_TYPE ? "allow " : "other ") + SidText(AceSid(ace)) +
         numbers;
}

std::vector<std::string> AceTexts(const std::vector<ACE_HEADER*>& aces) {
  std::vector<std::string> texts;
  for (ACE_HEADER* ace : aces) texts.push_back(AceText(ace));
  return texts;
}

// Full access, or read control only, passed on to files and folders inside.
std::string Full(const std::string& sid) {
  return "allow " + sid + " 1f01ff 3";
}
std::string ReadControlOnly(const std::string& sid) {
  return "allow " + sid + " 20000 3";
}

// What a work directory of a token of user grants, entry by entry.
std::vector<std::string> ExpectedAces(const std::string& user, bool elevated,
                                      bool administrator) {
  if (user == "S-1-5-18" || (elevated && administrator)) {
    return {Full("S-1-5-18"), Full("S-1-5-32-544"), ReadControlOnly("S-1-3-4")};
  }
  if (elevated) {
    // Everything but deleting children, WRITE_DAC and WRITE_OWNER.
    return {"allow " + user + " 1301bf 3", Full("S-1-5-18"), Full("S-1-5-32-544"),
            ReadControlOnly("S-1-3-4")};
  }
  return {Full(user), Full("S-1-5-18"), Full("S-1-5-32-544")};
}

// The DACL of a built descriptor: protected, present, not defaulted, not
// null (a null DACL would grant everybody everything).
std::vector<std::string> DaclOfDescriptor(WorkDirectorySecurity& security) {
  PSECURITY_DESCRIPTOR descriptor = security.descriptor();
  if (!IsValidSecurityDescriptor(descriptor)) {
    ADD_FAILURE() << "invalid descriptor";
    return {};
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  EXPECT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE, defaulted = TRUE;
  PACL acl = nullptr;
  EXPECT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  if (acl == nullptr || !IsValidAcl(acl)) {
    ADD_FAILURE() << "no valid DACL";
    return {};
  }
  // No owner or group of its own: the system gives the creator's.
  PSID owner = nullptr;
  EXPECT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
  EXPECT_EQ(owner, nullptr);
  return AceTexts(AcesOf(acl));
}

// The descriptor's mandatory label as "label <level SID> <policy> <flags>",
// or "" without one.
std::string LabelOfDescriptor(WorkDirectorySecurity& security) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL sacl = nullptr;
  EXPECT_TRUE(GetSecurityDescriptorSacl(security.descriptor(), &present, &sacl, &defaulted));
  if (!present) return "";
  if (sacl == nullptr || !IsValidAcl(sacl) || sacl->AceCount != 1) return "not one entry";
  void* entry = nullptr;
  EXPECT_TRUE(GetAce(sacl, 0, &entry));
  auto* ace = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(entry);
  if (ace->Header.AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) return "not a label";
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, " %lx %x", static_cast<unsigned long>(ace->Mask),
                static_cast<unsigned>(ace->Header.AceFlags));
  return "label " + SidText(&ace->SidStart) + numbers;
}

// Each kind of token the program may run with: the user's own entry only
// while the token is neither elevated nor SYSTEM's, unless the elevated token
// is outside Administrators; then a label at its level as well.
TEST(WorkDirectorySecurity, FollowsTheToken) {
  const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
  const std::string high = "S-1-16-12288";
  struct Case {
    const char* label;
    std::string sid;
    bool elevated;
    bool administrator;
    std::string integrity;  // "" for none
    std::string expected_label;
  } cases[] = {
      {"user, not elevated", user, false, false, "", ""},
      {"administrator, not elevated", user, false, true, "S-1-16-8192", ""},
      {"administrator, elevated", user, true, true, high, ""},
      {"elevated outside Administrators", user, true, false, high, "label " + high + " 1 3"},
      {"elevated outside Administrators, system level", user, true, false, "S-1-16-16384",
       "label S-1-16-16384 1 3"},
      {"SYSTEM", "S-1-5-18", true, true, "S-1-16-16384", ""},
      {"SYSTEM, Administrators not enabled", "S-1-5-18", true, false, "S-1-16-16384", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sid sid = SidOfText(kavo_test::Widen(c.sid).c_str());
    Sid integrity = c.integrity.empty() ? Sid{} : SidOfText(kavo_test::Widen(c.integrity).c_str());
    RunAccount account;
    account.user = sid.get();
    account.elevated = c.elevated;
    account.administrator = c.administrator;
    account.integrity = c.integrity.empty() ? nullptr : integrity.get();
    WorkDirectorySecurity security;
    ASSERT_TRUE(security.BuildFor(account));
    EXPECT_EQ(DaclOfDescriptor(security), ExpectedAces(c.sid, c.elevated, c.administrator));
    EXPECT_EQ(LabelOfDescriptor(security), c.expected_label);
  }
  // The literal lists, once, so that ExpectedAces cannot drift with the code.
  EXPECT_EQ(ExpectedAces(user, false, false),
            (std::vector<std::string>{"allow " + user + " 1f01ff 3", "allow S-1-5-18 1f01ff 3",
                                      "allow S-1-5-32-544 1f01ff 3"}));
  EXPECT_EQ(ExpectedAces(user, true, true),
            (std::vector<std::string>{"allow S-1-5-18 1f01ff 3", "allow S-1-5-32-544 1f01ff 3",
                                      "allow S-1-3-4 20000 3"}));
  EXPECT_EQ(ExpectedAces(user, true, false),
            (std::vector<std::string>{"allow " + user + " 1301bf 3", "allow S-1-5-18 1f01ff 3",
                                      "allow S-1-5-32-544 1f01ff 3", "allow S-1-3-4 20000 3"}));

  // A second build on the same object starts afresh: no label is kept.
  Sid sid = SidOfText(kavo_test::Widen(user).c_str());
  Sid integrity = SidOfText(kavo_test::Widen(high).c_str());
  WorkDirectorySecurity security;
  RunAccount account;
  account.user = sid.get();
  account.elevated = true;
  account.integrity = integrity.get();
  ASSERT_TRUE(security.BuildFor(account));
  account.elevated = false;
  ASSERT_TRUE(security.BuildFor(account));
  EXPECT_EQ(DaclOfDescriptor(security), ExpectedAces(user, false, false));
  EXPECT_EQ(LabelOfDescriptor(security), "");
  // No user, or an elevated token outside Administrators without a level:
  // no descriptor, so no directory.
  account.user = nullptr;
  EXPECT_FALSE(security.BuildFor(account));
  account.user = sid.get();
  account.elevated = true;
  account.integrity = nullptr;
  EXPECT_FALSE(security.BuildFor(account));
}

TEST(WorkDirectorySecurity, BuildReadsTheRunningToken) {
  OwnToken own;
  WorkDirectorySecurity security;
  ASSERT_TRUE(security.Build());
  EXPECT_EQ(DaclOfDescriptor(security),
            ExpectedAces(SidText(own.user.get()), own.elevated, own.administrator));
}

// The account a token shows, as Build reads it from the running process.
struct AccountOf {
  Sid user;
  Sid integrity;
  RunAccount account;
  explicit AccountOf(const kavo_test::TestToken& token)
      : user(SidOfText(token.UserSid().c_str())),
        integrity(SidOfText(token.IntegritySid().c_str())) {
    account.user = user.get();
    account.elevated = token.Elevated();
    account.administrator = token.Administrator();
    account.integrity = integrity.get();
  }
};

// The rights token gets to an object with the built DACL, owned as the
// system would own it for a token of owner_kind, by the platform's own
// access check. Mandatory labels play no part: not every platform enforces
// them (Wine does not).
ACCESS_MASK GrantedBy(WorkDirectorySecurity& security, const kavo_test::TestToken& owner_kind,
                      const kavo_test::TestToken& token, ACCESS_MASK wanted) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  EXPECT_TRUE(GetSecurityDescriptorDacl(security.descriptor(), &present, &dacl, &defaulted));
  // Objects an elevated administrator makes belong to Administrators.
  Sid owner = owner_kind.Elevated() && owner_kind.Administrator()
                  ? WellKnown(WinBuiltinAdministratorsSid)
                  : SidOfText(owner_kind.UserSid().c_str());
  SECURITY_DESCRIPTOR descriptor;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorOwner(&descriptor, owner.get(), FALSE);
  SetSecurityDescriptorGroup(&descriptor, owner.get(), FALSE);
  SetSecurityDescriptorDacl(&descriptor, TRUE, dacl, FALSE);
  HANDLE impersonation = nullptr;
  if (!DuplicateToken(token.get(), SecurityImpersonation, &impersonation)) {
    ADD_FAILURE() << "no impersonation token";
    return 0;
  }
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  PRIVILEGE_SET privileges;
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL status = FALSE;
  EXPECT_TRUE(AccessCheck(&descriptor, impersonation, wanted, &mapping, &privileges,
                          &privileges_size, &granted, &status))
      << GetLastError();
  CloseHandle(impersonation);
  return status ? granted : 0;
}

// What a run does in its directory and with the files it puts there.
constexpr ACCESS_MASK kRunNeeds = FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY |
                                  FILE_TRAVERSE | FILE_READ_ATTRIBUTES | DELETE | SYNCHRONIZE |
                                  FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE;

// Each token the tests can make gets what a run needs in the directory built
// for it; the unelevated twin of an elevated administrator gets nothing. (The
// twin of an elevated token outside Administrators is the same user, kept
// out by the label alone, which FollowsTheToken checks.)
TEST(WorkDirectorySecurity, GrantsEachTokenWhatTheRunNeeds) {
  using kavo_test::TestToken;
  const TestToken unelevated(TestToken::kUnelevated);
  ASSERT_NE(unelevated.get(), nullptr) << unelevated.problem();
  for (TestToken::Kind kind : {TestToken::kElevatedAdministrator, TestToken::kUnelevated,
                               TestToken::kElevatedOutsideAdministrators}) {
    const TestToken token(kind);
    ASSERT_NE(token.get(), nullptr) << token.problem();
    SCOPED_TRACE(kind);
    AccountOf account(token);
    WorkDirectorySecurity security;
    ASSERT_TRUE(security.BuildFor(account.account));
    EXPECT_EQ(GrantedBy(security, token, token, kRunNeeds), kRunNeeds);
    if (kind == TestToken::kElevatedAdministrator) {
      EXPECT_EQ(GrantedBy(security, token, unelevated, FILE_ADD_FILE), 0u);
      EXPECT_EQ(GrantedBy(security, token, unelevated, DELETE), 0u);
      EXPECT_EQ(GrantedBy(security, token, unelevated, WRITE_DAC), 0u);
      EXPECT_EQ(GrantedBy(security, token, unelevated, FILE_LIST_DIRECTORY), 0u);
    }
  }
}

// A path's DACL as read back through the API.
class DaclOf {
 public:
  explicit DaclOf(const std::wstring& path) {
    status_ = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl_, nullptr, &descriptor_);
    DWORD revision = 0;
    if (status_ == ERROR_SUCCESS) GetSecurityDescriptorControl(descriptor_, &control_, &revision);
  }
  ~DaclOf() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  DaclOf(const DaclOf&) = delete;
  DaclOf& operator=(const DaclOf&) = delete;
  DWORD status() const { return status_; }
  PACL dacl() const { return dacl_; }
  SECURITY_DESCRIPTOR_CONTROL control() const { return control_; }
  std::vector<ACE_HEADER*> Aces() const { return AcesOf(dacl_); }

 private:
  DWORD status_ = ERROR_INVALID_FUNCTION;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  PACL dacl_ = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control_ = 0;
};

// Gives Everyone and Users full, inherited access to folder, the way the
// temporary folder of a run as SYSTEM lets ordinary users in.
void OpenToEveryone(const std::wstring& folder) {
  Sid everyone = WellKnown(WinWorldSid);
  Sid users = WellKnown(WinBuiltinUsersSid);
  unsigned char buffer[512];
  PACL acl = reinterpret_cast<PACL>(buffer);
  ASSERT_TRUE(InitializeAcl(acl, sizeof buffer, ACL_REVISION));
  for (Sid* sid : {&everyone, &users}) {
    ASSERT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION,
                                      OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                      FILE_ALL_ACCESS, sid->get()));
  }
  std::wstring path = folder;
  ASSERT_EQ(SetNamedSecurityInfoW(&path[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, acl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  // Read back, so that a pass below does not come from a folder that never
  // offered anything to inherit.
  DaclOf parent(folder);
  ASSERT_EQ(parent.status(), static_cast<DWORD>(ERROR_SUCCESS));
  bool everyone_granted = false;
  for (ACE_HEADER* ace : parent.Aces())
    everyone_granted |= EqualSid(AceSid(ace), everyone.get()) != 0;
  ASSERT_TRUE(everyone_granted);
}

// Whether the file system keeps a descriptor as given. Wine does not: it
// turns a DACL into Unix permission bits and builds the DACL back from them
// (owner, SYSTEM, Everyone), without groups, protection or inheritance.
bool PlatformKeepsDescriptors(const std::wstring& folder) {
  Sid administrators = WellKnown(WinBuiltinAdministratorsSid);
  unsigned char buffer[512];
  PACL acl = reinterpret_cast<PACL>(buffer);
  if (!InitializeAcl(acl, sizeof buffer, ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, 0, FILE_ALL_ACCESS, administrators.get()))
    return false;
  std::wstring path = folder;
  if (SetNamedSecurityInfoW(&path[0], SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, acl, nullptr) != ERROR_SUCCESS)
    return false;
  DaclOf back(folder);
  if (back.status() != ERROR_SUCCESS || !(back.control() & SE_DACL_PROTECTED)) return false;
  for (ACE_HEADER* ace : back.Aces()) {
    if (EqualSid(AceSid(ace), administrators.get())) return true;
  }
  return false;
}

// Both places where a work directory is made, each open to everybody: what
// the directory grants, read back from the file system.
TEST(WorkDirectory, HasItsOwnProtectedDacl) {
  ScratchDirectory scratch(L"wd_dacl");
  const std::wstring probe = scratch.path() + L"\\probe";
  ASSERT_TRUE(workarea_test::CreateDirectories(probe));
  const bool keeps_descriptors = PlatformKeepsDescriptors(probe);
  if (!keeps_descriptors) {
    std::printf("note: this file system does not keep security descriptors as given; only "
                "that nothing is granted to others is checked here\n");
  }
  OwnToken own;
  const std::vector<std::string> expected =
      ExpectedAces(SidText(own.user.get()), own.elevated, own.administrator);
  // The accounts a read-back DACL may name where the platform rebuilds it.
  Sid allowed[] = {own.user, WellKnown(WinLocalSystemSid), WellKnown(WinBuiltinAdministratorsSid),
                   SidOfText(L"S-1-3-4")};
  const std::wstring temp = scratch.path() + L"\\temp";
  ASSERT_TRUE(workarea_test::CreateDirectories(temp));
  ModuleIn module(scratch.path() + L"\\program");
  ASSERT_NE(module.get(), nullptr);
  OpenToEveryone(temp);
  OpenToEveryone(scratch.path() + L"\\program");

  struct Case {
    const wchar_t* label;
    std::wstring temp;
    std::wstring expected_base;
  } cases[] = {
      {L"temporary folder", temp, temp + L"\\"},
      {L"executable's folder", scratch.path() + L"\\absent", scratch.path() + L"\\program\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kavo_test::Narrow(c.label));
    TempFolderOverride override_temp(c.temp);
    PathString out;
    KernelHandle held;
    ASSERT_TRUE(CreateWorkDirectory(module.get(), out, held));
    const std::wstring dir = out.data();
    ASSERT_EQ(dir.compare(0, c.expected_base.size(), c.expected_base), 0)
        << kavo_test::Narrow(dir);
    std::vector<std::wstring> inside = {L""};
    if (keeps_descriptors) {
      // What the run puts inside inherits the same entries only.
      ASSERT_TRUE(kavo_test::WriteFileBytes(dir + L"setup.exe", "MZ"));
      ASSERT_TRUE(CreateDirectoryW((dir + L"sub").c_str(), nullptr));
      inside.push_back(L"setup.exe");
      inside.push_back(L"sub");
    }
    for (const std::wstring& name : inside) {
      SCOPED_TRACE(kavo_test::Narrow(name));
      DaclOf dacl(name.empty() ? dir.substr(0, dir.size() - 1) : dir + name);
      ASSERT_EQ(dacl.status(), static_cast<DWORD>(ERROR_SUCCESS));
      ASSERT_NE(dacl.dacl(), nullptr);
      if (keeps_descriptors && name.empty()) {
        EXPECT_TRUE(dacl.control() & SE_DACL_PROTECTED);
        EXPECT_EQ(AceTexts(dacl.Aces()), expected);
      }
      // Never anything for Everyone or Users, whatever the platform keeps.
      for (ACE_HEADER* ace : dacl.Aces()) {
        bool known = false;
        for (Sid& sid : allowed) known |= EqualSid(AceSid(ace), sid.get()) != 0;
        EXPECT_TRUE(known) << "grants " << SidText(AceSid(ace));
      }
    }
    DeleteFileW((dir + L"setup.exe").c_str());
    RemoveDirectoryW((dir + L"sub").c_str());
    held.Close();
    RemoveDirectoryW(dir.c_str());
  }
}

}  // namespace
