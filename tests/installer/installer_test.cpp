// The installer executable end to end: each packaged installer runs as a
// child process with its own temporary folder, and the test looks at what a
// user or the updater would see afterwards (exit code, setup's command line,
// the "ap" value, the files left behind, windows).
//
// One source for both builds: the programs under test come from Program()
// (tests/support/programs_under_test.h).
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/programs_under_test.h"
#include "tests/support/test_support.h"

namespace {

using kavo_test::BinaryPath;
using kavo_test::BrowserStandIn;
using kavo_test::ChildProcess;
using kavo_test::DirectoryEntries;
using kavo_test::DirectoryExists;
using kavo_test::FileExists;
using kavo_test::HeldWindow;
using kavo_test::JobRun;
using kavo_test::Narrow;
using kavo_test::Program;
using kavo_test::ProgramsAre32Bit;
using kavo_test::ProgramsAreOfTheNamedBuild;
using kavo_test::Quote;
using kavo_test::ReadFileBytes;
using kavo_test::ReadLines;
using kavo_test::RunProcess;
using kavo_test::ScopedEnvironmentVariable;
using kavo_test::ScopedRegistryKey;
using kavo_test::ScratchDirectory;
using kavo_test::SplitCommandLine;
using kavo_test::TestToken;
using kavo_test::WaitForFile;
using kavo_test::Widen;
using kavo_test::WriteFileBytes;

// The registry views below are named as a 64-bit program sees them.
static_assert(sizeof(void*) == 8, "the end-to-end test program is 64-bit");

const wchar_t kProductRoot[] = L"Software\\KavoOrvane";
const wchar_t kBrowserStateKey[] =
    L"Software\\KavoOrvane\\Update\\ClientState\\{5E0C1A27-3B8D-4f1a-9C6E-21D7A4B09E35}";
// HKLM\Software of a 32-bit program on 64-bit Windows, as a 64-bit one sees it.
const wchar_t kProductRoot32[] = L"Software\\Wow6432Node\\KavoOrvane";
const wchar_t kBrowserStateKey32[] =
    L"Software\\Wow6432Node\\KavoOrvane\\Update\\ClientState\\"
    L"{5E0C1A27-3B8D-4f1a-9C6E-21D7A4B09E35}";
const wchar_t kSetupWindowTitle[] = L"KavoOrvane Install ";
const wchar_t kInstallerWindowTitle[] = L"\u5B89\u88C5KavoOrvane";  // 安装KavoOrvane
const wchar_t kNoticeCaption[] = L"KavoOrvane\u5B89\u88C5\u7A0B\u5E8F";
const wchar_t kNoticeText[] =
    L"\u60A8\u6B63\u5728\u4F7F\u7528\u7684\u5B89\u88C5\u7A0B\u5E8F\u662F\u4E0D\u5B8C\u6574\u7684"
    L"\uFF0C\u8BF7\u66F4\u6362\u4E0B\u8F7D\u5DE5\u5177\u91CD\u65B0\u4E0B\u8F7D\u5E76\u5B89\u88C5";
const wchar_t kDownloadPage[] = L"https://www.kavoorvane.com/download/";
constexpr DWORD kAlreadyRunning = 0xFFFFFFFF;  // exit code -1
constexpr DWORD kRunTimeoutMs = 60000;

bool IsWorkDirectoryName(const std::wstring& name) {
  static const std::wregex pattern(L"OV_[0-9A-F]{5}\\.tmp");
  return std::regex_match(name, pattern);
}

// The work directories (OV_xxxxx.tmp) that a folder holds.
std::vector<std::wstring> WorkDirectories(const std::wstring& folder) {
  std::vector<std::wstring> found;
  for (const std::wstring& name : DirectoryEntries(folder)) {
    if (IsWorkDirectoryName(name) && DirectoryExists(folder + L"\\" + name)) found.push_back(name);
  }
  return found;
}

template <typename Condition>
bool WaitUntil(Condition condition, DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    if (condition()) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(20);
  }
}

std::wstring Installer(const wchar_t* name) { return Program(name); }

// One installer run's surroundings: a temporary folder of its own (TMP and
// TEMP of the children), the product's registry tree absent before and
// after, the browser's state key with an "ap" tag, and setup's record.
class InstallerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ProgramsAreOfTheNamedBuild());
    state_.SetString(L"ap", L"stable");
  }

  // Runs the installer with the arguments (each after a blank) and returns
  // its exit code.
  DWORD Run(const std::wstring& installer, const std::wstring& arguments = std::wstring(),
            DWORD creation_flags = 0) {
    bool started = false;
    const DWORD code =
        RunProcess(Quote(installer) + arguments, kRunTimeoutMs, &started, creation_flags);
    EXPECT_TRUE(started) << Narrow(installer);
    EXPECT_NE(code, static_cast<DWORD>(WAIT_TIMEOUT)) << "the installer did not end in time";
    return code;
  }

  // The same with the primary token given: the run's rights, stated by the
  // test (Wine 8 starts programs elevated, Wine 10 not).
  DWORD RunAs(HANDLE token, const std::wstring& installer,
              const std::wstring& arguments = std::wstring()) {
    ChildProcess run(Quote(installer) + arguments, token);
    EXPECT_TRUE(run.started()) << Narrow(installer);
    const DWORD code = run.Wait(kRunTimeoutMs);
    EXPECT_NE(code, static_cast<DWORD>(WAIT_TIMEOUT)) << "the installer did not end in time";
    return code;
  }

  std::wstring Ap() const {
    bool found = false;
    const std::wstring value = state_.GetString(L"ap", &found);
    return found ? value : L"<absent>";
  }

  // Setup's command lines, one per run of it.
  std::vector<std::wstring> SetupRuns() const { return ReadLines(record_); }

  // Leftovers of earlier runs that the sweep removes, and entries it leaves.
  void PlantSweepTargets(const std::wstring& folder) const {
    ASSERT_TRUE(CreateDirectoryW((folder + L"\\OV_1A2B3.tmp").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((folder + L"\\OV_1A2B3.tmp\\nested").c_str(), nullptr));
    ASSERT_TRUE(WriteFileBytes(folder + L"\\OV_1A2B3.tmp\\nested\\setup.exe", "old"));
    ASSERT_TRUE(CreateDirectoryW((folder + L"\\orvane_data").c_str(), nullptr));
    ASSERT_TRUE(WriteFileBytes(folder + L"\\orvane_data\\ORVANE.PACKED.7Z", "old"));
    ASSERT_TRUE(WriteFileBytes(folder + L"\\OV_notes.txt", "not a directory"));
    ASSERT_TRUE(CreateDirectoryW((folder + L"\\xOV_1").c_str(), nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS);
  }
  const std::vector<std::wstring> kAfterSweep{L"OV_notes.txt", L"xOV_1"};

  void KeepWorkFiles() const {
    product_root_.Create();
    product_root_.SetString(L"OrvaneInstallerCleanup", L"0");
  }

  // Bookkeeping outside the installer's temporary folder.
  ScratchDirectory notes_{L"kavo_e2e_notes"};
  const std::wstring record_ = notes_ / L"setup_record.txt";
  ScopedEnvironmentVariable record_variable_{L"KAVO_SETUP_RECORD", record_};
  ScopedEnvironmentVariable setup_exit_{L"KAVO_SETUP_EXIT_CODE"};

  ScratchDirectory temp_{L"kavo_e2e_temp"};
  ScopedEnvironmentVariable tmp_{L"TMP", temp_.path()};
  ScopedEnvironmentVariable temp_variable_{L"TEMP", temp_.path()};

  // HKEY_CURRENT_USER\Software is one key for both views.
  ScopedRegistryKey product_root_{HKEY_CURRENT_USER, kProductRoot};
  ScopedRegistryKey state_{HKEY_CURRENT_USER, kBrowserStateKey};
  // HKEY_LOCAL_MACHINE in both views, absent before and after.
  ScopedRegistryKey machine_root_32_{HKEY_LOCAL_MACHINE, kProductRoot32};
  ScopedRegistryKey machine_root_64_{HKEY_LOCAL_MACHINE, kProductRoot};
};

// A typical run: sweep, work directory, "ap" mark, setup with the archive
// and the user's arguments as typed, setup's exit code, nothing left.
TEST_F(InstallerRun, TypicalRunHandsTheArchiveToSetupAndExitsWithItsCode) {
  struct Case {
    const wchar_t* arguments;
    const wchar_t* setup_exit;
    DWORD expected;
  };
  const Case cases[] = {
      {L"", L"0", 0},
      {L" --foo \"a b\"  --make-default", L"7", 7},
      {L" --verbose", L"102", 102},
  };
  const std::wstring temp = temp_.path() + L"\\";
  const std::wregex setup_line(L"\"(.*)(OV_[0-9A-F]{5}\\.tmp)\\\\setup\\.exe\" "
                               L"--install-archive=\"(.*)(OV_[0-9A-F]{5}\\.tmp)\\\\"
                               L"ORVANE\\.PACKED\\.7Z\"(.*)");
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.arguments));
    DeleteFileW(record_.c_str());
    state_.SetString(L"ap", L"stable");
    PlantSweepTargets(temp_.path());
    ScopedEnvironmentVariable exit_code(L"KAVO_SETUP_EXIT_CODE", c.setup_exit);

    EXPECT_EQ(Run(Installer(L"installer_typical.exe"), c.arguments), c.expected);

    const std::vector<std::wstring> runs = SetupRuns();
    ASSERT_EQ(runs.size(), 1u);
    std::wsmatch parts;
    ASSERT_TRUE(std::regex_match(runs[0], parts, setup_line)) << Narrow(runs[0]);
    EXPECT_EQ(lstrcmpiW(parts[1].str().c_str(), temp.c_str()), 0) << Narrow(parts[1].str());
    EXPECT_EQ(Narrow(parts[2].str()), Narrow(parts[4].str()));  // one work directory
    EXPECT_EQ(Narrow(parts[1].str()), Narrow(parts[3].str()));
    EXPECT_EQ(Narrow(parts[5].str()), Narrow(c.arguments));  // exactly as typed

    EXPECT_EQ(DirectoryEntries(temp_.path()), kAfterSweep);
    EXPECT_EQ(Ap(), L"stable-full");
  }
}

// --system-level: the state key under HKEY_LOCAL_MACHINE, in the 32-bit
// view that the shipped program sees (Software\Wow6432Node\KavoOrvane\...
// from 64-bit) in both builds. The same key in the 64-bit view and the
// user's key are left alone.
TEST_F(InstallerRun, SystemLevelMarksTheMachineKeyOfThe32BitView) {
  ScopedRegistryKey machine_32(HKEY_LOCAL_MACHINE, kBrowserStateKey32);
  ScopedRegistryKey machine_64(HKEY_LOCAL_MACHINE, kBrowserStateKey);
  machine_32.SetString(L"ap", L"x86-stable");
  machine_64.SetString(L"ap", L"x64-stable");
  ScopedEnvironmentVariable exit_code(L"KAVO_SETUP_EXIT_CODE", L"5");

  EXPECT_EQ(Run(Installer(L"installer_typical.exe"), L" --system-level --foo"), 5u);

  const std::vector<std::wstring> runs = SetupRuns();
  ASSERT_EQ(runs.size(), 1u);
  const std::vector<std::wstring> args = SplitCommandLine(runs[0]);
  ASSERT_EQ(args.size(), 4u) << Narrow(runs[0]);
  EXPECT_EQ(args[2], L"--system-level");
  EXPECT_EQ(args[3], L"--foo");
  EXPECT_EQ(machine_32.GetString(L"ap"), L"x86-stable-full");
  EXPECT_EQ(machine_64.GetString(L"ap"), L"x64-stable");
  EXPECT_EQ(Ap(), L"stable");
  EXPECT_TRUE(DirectoryEntries(temp_.path()).empty());
}

// A patch instead of a setup program: the installed setup program, found
// through "UninstallString" of the state key (the user's, or with
// --system-level the machine's in the 32-bit view), builds the new setup
// program from the patch, and the new one installs the archive. Only the
// patch file stays in the work directory, for the next run's sweep.
// An elevated run without --system-level takes nothing from HKCU, which the
// user's unelevated programs write: its patch road ends as one without an
// installed version (102), starts nothing and leaves nothing.
TEST_F(InstallerRun, PatchRoadRunsTheInstalledSetupFoundInTheRegistry) {
  ScopedRegistryKey machine_32(HKEY_LOCAL_MACHINE, kBrowserStateKey32);
  ScopedRegistryKey machine_64(HKEY_LOCAL_MACHINE, kBrowserStateKey);
  const std::wstring installed = Quote(Program(L"setup_double.exe")) + L" --uninstall";
  const std::wstring nowhere = L"\"C:\\nowhere\\setup.exe\" --uninstall";
  struct Case {
    const char* what;
    TestToken::Kind token;
    const wchar_t* arguments;
    bool system_level;
    bool patched;
  };
  const Case cases[] = {
      {"per-user, unelevated", TestToken::kUnelevated, L" --foo \"a b\"", false, true},
      {"system-level, elevated", TestToken::kElevatedAdministrator, L" --system-level", true,
       true},
      {"per-user, elevated", TestToken::kElevatedAdministrator, L" --foo", false, false},
      {"per-user, elevated outside Administrators", TestToken::kElevatedOutsideAdministrators,
       L"", false, false},
  };
  ScopedEnvironmentVariable exit_code(L"KAVO_SETUP_EXIT_CODE", L"7");
  ScopedEnvironmentVariable patch_exit_code(L"KAVO_SETUP_PATCH_EXIT_CODE", L"0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TestToken token(c.token);
    ASSERT_NE(token.get(), nullptr) << token.problem();
    DeleteFileW(record_.c_str());
    state_.SetString(L"ap", L"stable");
    machine_32.SetString(L"ap", L"stable");
    // Where the run must not look: the other root, the 64-bit view.
    state_.SetString(L"UninstallString", c.system_level ? nowhere : installed);
    machine_32.SetString(L"UninstallString", c.system_level ? installed : nowhere);
    machine_64.SetString(L"UninstallString", nowhere);

    const DWORD code = RunAs(token.get(), Installer(L"installer_patch.exe"), c.arguments);

    const std::vector<std::wstring> runs = SetupRuns();
    if (!c.patched) {
      EXPECT_EQ(code, 102u);
      EXPECT_TRUE(runs.empty()) << "started: " << (runs.empty() ? "" : Narrow(runs[0]));
      EXPECT_EQ(kavo_test::JoinedNames(DirectoryEntries(temp_.path())), "");
      continue;
    }
    EXPECT_EQ(code, 7u);
    const std::vector<std::wstring> left = WorkDirectories(temp_.path());
    ASSERT_EQ(left.size(), 1u);
    const std::wstring work = temp_ / left[0] + L"\\";
    EXPECT_EQ(DirectoryEntries(work), std::vector<std::wstring>{L"SETUP.PATCH"});
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(Narrow(runs[0]), Narrow(installed + L" --update-setup-exe=\"" + work +
                                      L"SETUP.PATCH\" --new-setup-exe=\"" + work +
                                      L"setup.exe\"" + c.arguments));
    EXPECT_EQ(Narrow(runs[1]), Narrow(L"\"" + work + L"setup.exe\" --install-archive=\"" + work +
                                      L"ORVANE.PACKED.7Z\"" + c.arguments));
    EXPECT_EQ(Ap(), c.system_level ? L"stable" : L"stable-full");
    EXPECT_EQ(machine_32.GetString(L"ap"), c.system_level ? L"stable-full" : L"stable");
    kavo_test::RemoveTree(temp_ / left[0]);
  }
}

// What the run itself made goes at its end, also where the system would
// refuse a plain deletion: a setup.exe that its cabinet marks read-only, and
// a setup.exe that the installed setup wrote before its patch road failed.
TEST_F(InstallerRun, TheRunsOwnFilesGoEvenReadOnlyOrLeftByAFailedPatch) {
  const TestToken unelevated(TestToken::kUnelevated);
  ASSERT_NE(unelevated.get(), nullptr) << unelevated.problem();
  state_.SetString(L"UninstallString", Quote(Program(L"setup_double.exe")) + L" --uninstall");
  ScopedEnvironmentVariable exit_code(L"KAVO_SETUP_EXIT_CODE", L"7");
  ScopedEnvironmentVariable patch_exit_code(L"KAVO_SETUP_PATCH_EXIT_CODE", L"5");
  const struct {
    const char* what;
    const wchar_t* installer;
    DWORD code;
    std::size_t setup_runs;
  } cases[] = {
      {"read-only setup.exe from the cabinet", L"installer_read_only_setup.exe", 7u, 1},
      {"setup.exe written by a failed patch road", L"installer_patch.exe", 102u, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteFileW(record_.c_str());
    EXPECT_EQ(RunAs(unelevated.get(), Installer(c.installer)), c.code);
    EXPECT_EQ(SetupRuns().size(), c.setup_runs);
    EXPECT_EQ(kavo_test::JoinedNames(DirectoryEntries(temp_.path())), "");
    for (const std::wstring& name : WorkDirectories(temp_.path())) {
      // Let the next case start clean even when this one failed.
      kavo_test::RemoveTree(temp_ / name);
    }
  }
}

// The demo installer as the build made it: its setup program checks that
// it was given a 7z archive, and says so in its record.
TEST_F(InstallerRun, DemoInstallerHandsItsArchiveToItsSetup) {
  const std::wstring record = notes_ / L"demo_record.txt";
  ScopedEnvironmentVariable demo_record(L"KAVO_DEMO_RECORD", record);

  EXPECT_EQ(Run(Installer(L"KavoOrvaneSetup.exe"), L" --lang=de \"--profile=My Profile\""), 0u);

  const std::wstring text = Widen(ReadFileBytes(record));
  const size_t end = text.find(L'\n');
  ASSERT_NE(end, std::wstring::npos) << Narrow(text);
  EXPECT_EQ(Narrow(text.substr(end + 1)), "--install-archive names a 7z archive: installed\n");
  const std::vector<std::wstring> args = SplitCommandLine(text.substr(0, end));
  ASSERT_EQ(args.size(), 4u) << Narrow(text);
  EXPECT_EQ(args[2], L"--lang=de");
  EXPECT_EQ(args[3], L"--profile=My Profile");
  EXPECT_EQ(Ap(), L"stable-full");
  EXPECT_TRUE(DirectoryEntries(temp_.path()).empty());
}

// Setup is started without a console window (CREATE_NO_WINDOW), with a
// console of its own all the same: the setup program here is a console
// program that records the console it was given. The installer is started
// as Explorer starts a program, with no console (DETACHED_PROCESS); a
// console program that it started without the flag would get a new console
// with a window on the display (Windows and Wine alike; started from this
// console test without DETACHED_PROCESS, Wine would give it no console at
// all, which could not tell the two apart).
TEST_F(InstallerRun, SetupGetsAConsoleWithoutAWindow) {
  EXPECT_EQ(Run(Installer(L"installer_console_setup.exe"), L" --foo", DETACHED_PROCESS), 0u);

  EXPECT_EQ(SetupRuns(), std::vector<std::wstring>{L"console=own window=none"});
  EXPECT_TRUE(DirectoryEntries(temp_.path()).empty());
}

// 102, 103 and setup's own code: every path after the work directory ends
// in the final clean-up, and the switch "0" keeps the files instead.
TEST_F(InstallerRun, EveryOutcomeCleansUpUnlessTheSwitchKeepsTheFiles) {
  struct Case {
    const wchar_t* installer;
    DWORD expected;
    std::vector<std::wstring> kept;  // the work directory's files with "0"
    bool setup_runs;
  };
  const Case cases[] = {
      {L"installer_typical.exe", 7, {L"ORVANE.PACKED.7Z", L"setup.exe"}, true},
      {L"installer_no_archive.exe", 102, {}, false},
      {L"installer_bad_cabinet.exe", 102, {L"ORVANE.PACKED.7Z"}, false},
      {L"installer_bad_setup.exe", 103, {L"ORVANE.PACKED.7Z", L"SETUP.EXE"}, false},
  };
  ScopedEnvironmentVariable exit_code(L"KAVO_SETUP_EXIT_CODE", L"7");
  for (const Case& c : cases) {
    for (const bool keep : {false, true}) {
      SCOPED_TRACE(Narrow(c.installer) + (keep ? " keeping the files" : ""));
      DeleteFileW(record_.c_str());
      state_.SetString(L"ap", L"stable");
      if (keep) KeepWorkFiles();

      EXPECT_EQ(Run(Installer(c.installer)), c.expected);

      EXPECT_EQ(SetupRuns().size(), c.setup_runs ? 1u : 0u);
      // The mark comes before unpacking, so it is there whatever followed.
      EXPECT_EQ(Ap(), L"stable-full");
      const std::vector<std::wstring> left = WorkDirectories(temp_.path());
      if (!keep) {
        EXPECT_TRUE(left.empty()) << Narrow(left.empty() ? L"" : left[0]);
        EXPECT_TRUE(DirectoryEntries(temp_.path()).empty());
        continue;
      }
      ASSERT_EQ(left.size(), 1u);
      const std::wstring work = temp_ / left[0];
      EXPECT_EQ(DirectoryEntries(work), c.kept);
      if (c.setup_runs) {
        EXPECT_EQ(ReadFileBytes(work + L"\\ORVANE.PACKED.7Z"),
                  ReadFileBytes(Program(L"installer_data\\ORVANE.PACKED.7Z")));
        // Expanded from the cabinet byte for byte.
        EXPECT_EQ(ReadFileBytes(work + L"\\setup.exe"),
                  ReadFileBytes(Program(L"setup_double.exe")));
      }
      kavo_test::RemoveTree(work);
      // Anything but "0" removes the files again.
      product_root_.SetString(L"OrvaneInstallerCleanup", L"1");
    }
  }
}

// "--cleanup" anywhere, in any letter case: the sweep and nothing else.
TEST_F(InstallerRun, CleanupOptionOnlySweeps) {
  for (const wchar_t* arguments :
       {L" --cleanup", L" --CleanUp", L" --foo --CLEANUP --orvane-sxs"}) {
    SCOPED_TRACE(Narrow(arguments));
    PlantSweepTargets(temp_.path());

    EXPECT_EQ(Run(Installer(L"installer_typical.exe"), arguments), 0u);

    EXPECT_EQ(DirectoryEntries(temp_.path()), kAfterSweep);
    EXPECT_TRUE(SetupRuns().empty());
    EXPECT_EQ(Ap(), L"stable");
  }
}

// The short (8.3) name of path's last component, or empty when it has none.
std::wstring ShortNameOf(const std::wstring& path) {
  WIN32_FIND_DATAW data = {};
  const HANDLE find = FindFirstFileW(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return std::wstring();
  FindClose(find);
  return data.cAlternateFileName;
}

// The names that a search for pattern in folder lists.
std::vector<std::wstring> Found(const std::wstring& folder, const wchar_t* pattern) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data = {};
  const HANDLE find = FindFirstFileW((folder + L"\\" + pattern).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do names.push_back(data.cFileName);
  while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}

// A directory whose short name begins with "OV_" while its long name does
// not is swept like one whose long name does, by a run and by --cleanup:
// a "OV_*.*" search lists it by its short name. One whose short name begins
// with "OV" alone stays.
TEST_F(InstallerRun, SweepTakesADirectoryByItsShortName) {
  const std::wstring swept = temp_ / L"OV stale dir";
  const std::wstring kept = temp_ / L"OVstale dir";
  for (const wchar_t* arguments : {L" --cleanup", L" --foo"}) {
    SCOPED_TRACE(Narrow(arguments));
    DeleteFileW(record_.c_str());
    for (const std::wstring& folder : {swept, kept}) {
      ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) ||
                  GetLastError() == ERROR_ALREADY_EXISTS);
      ASSERT_TRUE(WriteFileBytes(folder + L"\\left.bin", "old"));
    }
    // What the case needs of the file system, which no program can set
    // under Wine (SetFileShortNameW is missing): a generated short name
    // that keeps the first four characters with a blank made "_" (Wine's;
    // Windows drops blanks), and a search that matches short names too.
    ASSERT_EQ(ShortNameOf(swept).compare(0, 3, L"OV_"), 0) << Narrow(ShortNameOf(swept));
    ASSERT_NE(ShortNameOf(kept).compare(0, 3, L"OV_"), 0) << Narrow(ShortNameOf(kept));
    ASSERT_EQ(Found(temp_.path(), L"OV_*.*"), std::vector<std::wstring>{L"OV stale dir"});

    EXPECT_EQ(Run(Installer(L"installer_typical.exe"), arguments), 0u);

    EXPECT_EQ(DirectoryEntries(temp_.path()), std::vector<std::wstring>{L"OVstale dir"});
    EXPECT_EQ(DirectoryEntries(kept), std::vector<std::wstring>{L"left.bin"});
  }
}

// A folder of exactly length units (no trailing backslash) under parent.
std::wstring MakeFolderOfLength(const std::wstring& parent, size_t length) {
  std::wstring path = parent;
  while (path.size() < length) {
    const size_t left = length - path.size() - 1;  // after the backslash
    if (left == 0) {  // one unit short of a new level: lengthen the last one
      const std::wstring longer = path + L"x";
      if (!MoveFileW(path.c_str(), longer.c_str())) return std::wstring();
      path = longer;
      continue;
    }
    path += L"\\" + std::wstring(std::min<size_t>(left, 40), L'd');
    if (!CreateDirectoryW(path.c_str(), nullptr)) return std::wstring();
  }
  return path;
}

// 101 needs both the temporary folder and the executable's folder to be
// unusable; one usable folder is enough for a run.
TEST_F(InstallerRun, WorkDirectoryFallsBackToTheProgramFolderAndFailsWithoutBoth) {
  ScratchDirectory places(L"kavo_e2e_places", notes_.path());
  for (const wchar_t* folder : {L"t", L"e", L"s"})
    ASSERT_TRUE(CreateDirectoryW((places / folder).c_str(), nullptr));
  // 250 units, 251 with the backslash: no room for a work directory name.
  const std::wstring long_temp = MakeFolderOfLength(places / L"t", 250);
  ASSERT_EQ(long_temp.size(), 250u);
  // 248 units: the program's path (+ "\i.exe") fits in 260, a work
  // directory name beside it does not.
  const std::wstring long_folder = MakeFolderOfLength(places / L"e", 248);
  ASSERT_EQ(long_folder.size(), 248u);
  const std::wstring long_program = long_folder + L"\\i.exe";
  ASSERT_TRUE(CopyFileW(Installer(L"installer_typical.exe").c_str(), long_program.c_str(), FALSE));
  const std::wstring short_program = places / L"s\\inst.exe";
  ASSERT_TRUE(CopyFileW(Installer(L"installer_typical.exe").c_str(), short_program.c_str(), FALSE));

  struct Case {
    const char* what;
    std::wstring temp;
    std::wstring program;
    DWORD expected;
    std::wstring work_parent;  // where setup found its work directory
  };
  const Case cases[] = {
      {"temporary folder too long, program folder too long", long_temp, long_program, 101, L""},
      {"temporary folder missing, program folder too long", places / L"missing", long_program, 101,
       L""},
      {"temporary folder too long, program folder usable", long_temp, short_program, 7,
       places / L"s"},
      {"temporary folder usable, program folder too long", temp_.path(), long_program, 7,
       temp_.path()},
  };
  ScopedEnvironmentVariable exit_code(L"KAVO_SETUP_EXIT_CODE", L"7");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteFileW(record_.c_str());
    ScopedEnvironmentVariable tmp(L"TMP", c.temp);
    ScopedEnvironmentVariable temp(L"TEMP", c.temp);

    EXPECT_EQ(Run(c.program, L" --foo"), c.expected);

    const std::vector<std::wstring> runs = SetupRuns();
    if (c.work_parent.empty()) {
      EXPECT_TRUE(runs.empty());
      EXPECT_EQ(Ap(), L"stable");  // the mark needs a work directory first
    } else {
      ASSERT_EQ(runs.size(), 1u);
      const std::vector<std::wstring> args = SplitCommandLine(runs[0]);
      ASSERT_EQ(args.size(), 3u) << Narrow(runs[0]);
      const std::wstring work = args[0].substr(0, args[0].rfind(L'\\'));
      EXPECT_EQ(lstrcmpiW(work.substr(0, work.rfind(L'\\')).c_str(), c.work_parent.c_str()), 0)
          << Narrow(args[0]);
      EXPECT_TRUE(IsWorkDirectoryName(work.substr(work.rfind(L'\\') + 1))) << Narrow(args[0]);
      EXPECT_EQ(args[2], L"--foo");
      EXPECT_EQ(Ap(), L"stable-full");
    }
    EXPECT_TRUE(WorkDirectories(long_folder).empty());
    EXPECT_TRUE(WorkDirectories(places / L"s").empty());
    EXPECT_TRUE(WorkDirectories(temp_.path()).empty());
    state_.SetString(L"ap", L"stable");
  }
}

// 104: setup is not started, the notice is shown and answered, the
// download page is opened in the browser, and the files go (or stay). The
// demo's corrupt form (tools/run-demo.sh --corrupt) ends the same way.
// Answered with OK only: Wine's MessageBoxW gives IDCANCEL for a closed
// MB_OK box, where Windows gives IDOK, so no page follows there.
TEST_F(InstallerRun, WrongDigestShowsTheNoticeOpensTheDownloadPageAndNeverStartsSetup) {
  const std::wstring browser_record = notes_ / L"browser_record.txt";
  BrowserStandIn browser(browser_record);
  ASSERT_TRUE(browser.installed());
  struct Case {
    const wchar_t* installer;
    const wchar_t* answer;
    bool keep;
  };
  const Case cases[] = {
      {L"installer_wrong_digest.exe", L"ok", false},
      {L"installer_wrong_digest.exe", L"ok", true},
      {L"KavoOrvaneSetupCorrupt.exe", L"ok", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.installer) + " " + Narrow(c.answer) +
                 (c.keep ? " keeping the files" : ""));
    DeleteFileW(browser_record.c_str());
    state_.SetString(L"ap", L"stable");
    if (c.keep) {
      KeepWorkFiles();
    } else {
      product_root_.SetString(L"OrvaneInstallerCleanup", L"1");
    }
    const std::wstring report = notes_ / L"notice.txt";
    DeleteFileW(report.c_str());
    ChildProcess answerer(Quote(BinaryPath(L"window_answerer.exe")) + L" " + Quote(kNoticeCaption) +
                   L" " + Quote(report) + L" --expect " + Quote(kNoticeText) + L" --answer " +
                   c.answer + L" --timeout 30000");
    ASSERT_TRUE(answerer.started());

    // Unelevated, as the page is opened by such a run itself (Wine 8 starts
    // programs elevated).
    const TestToken token(TestToken::kUnelevated);
    ASSERT_NE(token.get(), nullptr) << token.problem();
    const ChildProcess run(Quote(Installer(c.installer)) + L" --foo", token.get());
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.Wait(kRunTimeoutMs), 104u);

    EXPECT_EQ(answerer.Wait(10000), 0u);
    EXPECT_EQ(Widen(ReadFileBytes(report)), std::wstring(L"buttons=1\ntext=") + kNoticeText);
    const std::vector<std::wstring> args =
        SplitCommandLine(Widen(WaitForFile(browser_record, 20000)));
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(lstrcmpiW(args[0].c_str(), browser.path().c_str()), 0) << Narrow(args[0]);
    EXPECT_EQ(args[1], kDownloadPage);
    EXPECT_TRUE(SetupRuns().empty());
    EXPECT_EQ(Ap(), L"stable-full");

    const std::vector<std::wstring> left = WorkDirectories(temp_.path());
    if (c.keep) {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(DirectoryEntries(temp_ / left[0]),
                (std::vector<std::wstring>{L"ORVANE.PACKED.7Z", L"setup.exe"}));
      kavo_test::RemoveTree(temp_ / left[0]);
    } else {
      EXPECT_TRUE(DirectoryEntries(temp_.path()).empty());
    }
  }
}

// What a message box with an OK button alone returns, here, when
// window_answerer gives it answer; 0 when it was not answered in time.
int ResultOfAnOkBox(const wchar_t* answer, const std::wstring& report) {
  struct Box {
    std::wstring caption;
    int result;
  };
  // Left to the thread should it never end.
  Box* box = new Box{L"kavo_e2e_ok_box_" + std::to_wstring(GetCurrentProcessId()), 0};
  const HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* parameter) -> DWORD {
        Box& box = *static_cast<Box*>(parameter);
        box.result = MessageBoxW(nullptr, L"OK alone", box.caption.c_str(), MB_OK);
        return 0;
      },
      box, 0, nullptr);
  if (thread == nullptr) {
    delete box;
    return 0;
  }
  ChildProcess answerer(Quote(BinaryPath(L"window_answerer.exe")) + L" " + Quote(box->caption) +
                        L" " + Quote(report) + L" --answer " + answer + L" --timeout 30000");
  int result = 0;
  if (WaitForSingleObject(thread, 40000) == WAIT_OBJECT_0) {
    result = box->result;
  } else {
    // Not answered: the box is answered here, so that the thread can go.
    const HWND window = FindWindowW(nullptr, box->caption.c_str());
    if (window != nullptr) PostMessageW(window, WM_COMMAND, IDOK, 0);
  }
  const bool ended = WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0;
  CloseHandle(thread);
  if (ended) delete box;
  return result;
}

// The notice closed without OK (its cancel command, the window closed, the
// Escape key) opens no download page: the browser stand-in is not started
// and records nothing. The installer runs in a job, which counts every
// process it started, so the absence is known once the run has ended, with
// no time guessed. The run answered with OK is the control: there the job
// holds the browser as well, and its record is there.
TEST_F(InstallerRun, NoticeClosedWithoutOkOpensNoDownloadPage) {
  const std::wstring browser_record = notes_ / L"browser_record.txt";
  BrowserStandIn browser(browser_record);
  ASSERT_TRUE(browser.installed());
  struct Case {
    const wchar_t* answer;
    bool page;
  };
  const Case cases[] = {{L"ok", true}, {L"cancel", false}, {L"close", false}, {L"escape", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.answer));
    DeleteFileW(browser_record.c_str());
    state_.SetString(L"ap", L"stable");
    const std::wstring report = notes_ / L"notice.txt";
    DeleteFileW(report.c_str());
    if (!c.page) {
      // What the case needs: an answer that closes a box with OK alone
      // otherwise than with IDOK. Wine's boxes return IDCANCEL for these;
      // Windows' return IDOK when closed or left with Escape.
      const int result = ResultOfAnOkBox(c.answer, notes_ / L"ok_box.txt");
      ASSERT_NE(result, 0) << "the box was not answered";
      if (result == IDOK) {
        std::printf("note: \"%s\" gives IDOK here, so it is an OK; case not run\n",
                    Narrow(c.answer).c_str());
        continue;
      }
    }
    ChildProcess answerer(Quote(BinaryPath(L"window_answerer.exe")) + L" " +
                          Quote(kNoticeCaption) + L" " + Quote(report) + L" --expect " +
                          Quote(kNoticeText) + L" --answer " + c.answer + L" --timeout 30000");
    ASSERT_TRUE(answerer.started());

    // Unelevated, as the page is opened by such a run itself.
    const TestToken token(TestToken::kUnelevated);
    ASSERT_NE(token.get(), nullptr) << token.problem();
    JobRun run(Quote(Installer(L"installer_wrong_digest.exe")) + L" --foo", token.get());
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.Wait(kRunTimeoutMs), 104u);
    EXPECT_EQ(answerer.Wait(10000), 0u) << "the notice was not shown and answered";

    // Whatever the installer started has had its chance to record.
    EXPECT_TRUE(run.WaitUntilAllEnded(30000)) << "a program the installer started still runs";
    EXPECT_EQ(run.ProcessesStarted(), c.page ? 2u : 1u);
    EXPECT_EQ(FileExists(browser_record), c.page);
    EXPECT_TRUE(SetupRuns().empty());
    EXPECT_EQ(Ap(), L"stable-full");
    EXPECT_TRUE(DirectoryEntries(temp_.path()).empty());
  }
}

// A second copy while the first waits on setup: -1 at once, the installer
// window shown as it is and brought forward, and no sweep, work directory or "ap"
// change of its own.
TEST_F(InstallerRun, SecondCopyBringsTheInstallerWindowForwardAndTouchesNothing) {
  for (const bool both_titles : {false, true}) {
    SCOPED_TRACE(both_titles ? "both titles open" : "setup's window only");
    DeleteFileW(record_.c_str());
    state_.SetString(L"ap", L"stable");

    HeldWindow setup_window(L"setup");
    HeldWindow other_window(L"other");
    std::unique_ptr<ChildProcess> first;
    {
      HeldWindow::Holding holding(setup_window);
      first = std::make_unique<ChildProcess>(Quote(Installer(L"installer_typical.exe")));
    }
    ASSERT_TRUE(first->started());
    ASSERT_TRUE(setup_window.WaitReady());
    std::unique_ptr<ChildProcess> other;
    if (both_titles) {
      // A window with the first title the guard looks for, from a stand-in
      // that records nothing.
      HeldWindow::Holding holding(other_window);
      ScopedEnvironmentVariable title(L"KAVO_SETUP_WINDOW_TITLE", kInstallerWindowTitle);
      ScopedEnvironmentVariable no_record(L"KAVO_SETUP_RECORD");
      other = std::make_unique<ChildProcess>(Quote(Program(L"setup_double.exe")));
      ASSERT_TRUE(other->started());
      ASSERT_TRUE(other_window.WaitReady());
    }

    const HWND setup = FindWindowW(nullptr, kSetupWindowTitle);
    ASSERT_NE(setup, nullptr);
    const HWND target = both_titles ? FindWindowW(nullptr, kInstallerWindowTitle) : setup;
    ASSERT_NE(target, nullptr);
    for (const HWND window : {setup, target}) {
      ShowWindow(window, SW_MINIMIZE);
      EXPECT_TRUE(WaitUntil([&] { return IsIconic(window) != FALSE; }, 5000));
    }
    // The first copy is in the middle of its run.
    ASSERT_EQ(WorkDirectories(temp_.path()).size(), 1u);
    ASSERT_EQ(Ap(), L"stable-full");
    state_.SetString(L"ap", L"second");

    // The second copy gets a temporary folder of its own, with leftovers
    // that a sweep would remove.
    ScratchDirectory second_temp(L"kavo_e2e_second", notes_.path());
    PlantSweepTargets(second_temp.path());
    const std::vector<std::wstring> planted = DirectoryEntries(second_temp.path());
    DWORD code = 0;
    ULONGLONG elapsed = 0;
    {
      ScopedEnvironmentVariable tmp(L"TMP", second_temp.path());
      ScopedEnvironmentVariable temp(L"TEMP", second_temp.path());
      const ULONGLONG start = GetTickCount64();
      code = Run(Installer(L"installer_typical.exe"), L" --foo");
      elapsed = GetTickCount64() - start;
    }
    EXPECT_EQ(code, kAlreadyRunning);
    EXPECT_EQ(first->Wait(0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the first copy ended";

    // Shown as it is (SW_SHOW: still minimised) and made the foreground
    // window.
    EXPECT_TRUE(WaitUntil([&] { return GetForegroundWindow() == target; }, 3000))
        << "the installer window is not the foreground window";
    EXPECT_TRUE(IsWindowVisible(target));
    EXPECT_TRUE(IsIconic(target)) << "the installer window's state was changed";
    if (both_titles) {
      EXPECT_TRUE(IsIconic(setup)) << "the second title was not to be touched";
    }
    std::printf("[ second copy ] %s: exit after %llu ms; target iconic=%d visible=%d "
                "foreground=%s\n",
                both_titles ? "both titles" : "setup window", elapsed, IsIconic(target) ? 1 : 0,
                IsWindowVisible(target) ? 1 : 0,
                GetForegroundWindow() == target ? "target" : "other");

    EXPECT_EQ(DirectoryEntries(second_temp.path()), planted);
    EXPECT_EQ(Ap(), L"second");
    EXPECT_EQ(SetupRuns().size(), 1u);  // the first copy's setup only

    setup_window.Release();
    other_window.Release();
    EXPECT_EQ(first->Wait(30000), 0u);
    if (other) {
      EXPECT_EQ(other->Wait(30000), 0u);
    }
    EXPECT_TRUE(WorkDirectories(temp_.path()).empty());
  }
}

}  // namespace
