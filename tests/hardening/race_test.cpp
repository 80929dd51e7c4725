// A program of the same user races a whole run for its work directory: it
// tries to rename the directory away at the two moments where a directory of
// its own, holding a setup.exe of its own, would be started in its place.
// The rename must fail, and the run must end as it would without the racer.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

using namespace kavo_test;

namespace {

constexpr DWORD kSetupExitCode = 7;
constexpr DWORD kRunTimeoutMs = 120000;
constexpr int kTries = 3;

// The first work directory (OV_*) in folder, without a trailing backslash,
// or empty.
std::wstring WorkDirectoryIn(const std::wstring& folder) {
  for (const std::wstring& name : DirectoryEntries(folder)) {
    if (name.compare(0, 3, L"OV_") == 0) return folder + L"\\" + name;
  }
  return std::wstring();
}

// One attempt of the racer: MoveFileExW, as any program may call it.
struct Rename {
  bool done = false;
  DWORD error = 0;
};

Rename RenameAway(const std::wstring& directory) {
  Rename rename;
  rename.done = MoveFileExW(directory.c_str(), (directory + L".moved").c_str(), 0) != FALSE;
  rename.error = rename.done ? 0 : GetLastError();
  return rename;
}

// A temporary folder of the run's own, and setup's record and exit code in
// another folder.
class RaceTest : public ::testing::Test {
 protected:
  RaceTest()
      : temp_(L"race_temp"),
        record_folder_(L"race_record"),
        temp_override_(temp_.path()),
        record_(L"KAVO_SETUP_RECORD", record_folder_ / L"record.txt"),
        exit_code_(L"KAVO_SETUP_EXIT_CODE", std::to_wstring(kSetupExitCode)) {}

  bool SetupStarted() const { return FileExists(record_folder_ / L"record.txt"); }
  size_t SetupStarts() const { return ReadLines(record_folder_ / L"record.txt").size(); }
  void ForgetSetup() const { DeleteFileW((record_folder_ / L"record.txt").c_str()); }
  std::string LeftInTemp() const { return JoinedNames(DirectoryEntries(temp_.path())); }

  ScratchDirectory temp_;
  ScratchDirectory record_folder_;
  TempFolderOverride temp_override_;
  ScopedEnvironmentVariable record_;
  ScopedEnvironmentVariable exit_code_;
};

// setup.exe has just been written and setup has not yet started: the digest
// of a large archive keeps that window open. A racer that moved the directory
// away now could put its own in place before the start.
TEST_F(RaceTest, RenameFailsOnceSetupExeIsWrittenAndBeforeSetupStarts) {
  const std::wstring program = BinaryPath(L"faults_installer_large.exe");
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    ChildProcess run(Quote(program));
    ASSERT_TRUE(run.started());
    std::wstring work;
    bool setup_written = false;
    const ULONGLONG deadline = GetTickCount64() + kRunTimeoutMs;
    while (!setup_written && !run.Ended() && GetTickCount64() < deadline) {
      if (work.empty()) work = WorkDirectoryIn(temp_.path());
      setup_written = !work.empty() && FileExists(work + L"\\setup.exe");
      if (!setup_written) Sleep(1);
    }
    ASSERT_TRUE(setup_written) << "setup.exe never appeared";
    const Rename rename = RenameAway(work);
    const bool setup_started = SetupStarted();
    if (rename.done) run.Kill();  // what would run next is the racer's setup.exe
    if (setup_started && !rename.done) {
      // Too late for this moment: the other test covers it. Try again.
      std::printf("note: attempt %d reached setup.exe only after setup started\n", attempt);
      run.Wait(kRunTimeoutMs);
      ForgetSetup();
      continue;
    }
    EXPECT_FALSE(rename.done) << "the work directory was renamed away before setup started";
    EXPECT_EQ(run.Wait(kRunTimeoutMs), kSetupExitCode);
    EXPECT_EQ(SetupStarts(), 1u);
    EXPECT_EQ(LeftInTemp(), "");
    return;
  }
  FAIL() << "setup.exe was never caught between its writing and its start in " << kTries
         << " runs";
}

// Setup runs from the directory: a racer that moved it away could replace
// what setup reads next, or leave the run's clean-up to delete elsewhere.
TEST_F(RaceTest, RenameFailsWhileSetupRuns) {
  HeldWindow setup_window(L"race");
  HeldWindow::Holding holding(setup_window);
  ChildProcess run(Quote(BinaryPath(L"faults_installer.exe")));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(setup_window.WaitReady(kRunTimeoutMs)) << "setup never started";
  const std::wstring work = WorkDirectoryIn(temp_.path());
  ASSERT_FALSE(work.empty());
  const Rename rename = RenameAway(work);
  setup_window.Release();
  EXPECT_FALSE(rename.done) << "the work directory was renamed away while setup ran";
  EXPECT_EQ(run.Wait(kRunTimeoutMs), kSetupExitCode);
  EXPECT_EQ(SetupStarts(), 1u);
  EXPECT_EQ(LeftInTemp(), "");
}

}  // namespace
