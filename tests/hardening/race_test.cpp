// A program of the same user races a whole run for its work directory: it
// tries to rename the directory away at the two moments where a directory of
// its own, holding a setup.exe of its own, would be started in its place.
// The rename must fail, and the run must end as it would without the racer.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/programs_under_test.h"
#include "tests/support/test_support.h"
#include "tests/workarea/workarea_test_support.h"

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
  void SetUp() override { ASSERT_TRUE(ProgramsAreOfTheNamedBuild()); }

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
  const std::wstring program = Program(L"faults_installer_large.exe");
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
  ChildProcess run(Quote(Program(L"faults_installer.exe")));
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

// What the racer does below, as a Unix shell script (a Windows program
// cannot make a symbolic link under Wine): waits until setup.exe appears in
// a work directory in real, then builds a directory of the same name in
// fake, with its own setup.exe and the genuine archive (which anybody can
// take from the installer), and turns link from real to fake in one rename.
// "late" records that setup had already started by then.
const char kLinkRacer[] =
    "real=$1 fake=$2 link=$3 own_setup=$4 keep=$5 record=$6 marks=$7\n"
    "touch \"$marks.started\"\n"
    "while [ -e \"$keep\" ]; do\n"
    "  for d in \"$real\"/OV_*; do\n"
    "    [ -e \"$d/setup.exe\" ] || continue\n"
    "    [ -e \"$record\" ] && touch \"$marks.late\"\n"
    "    name=${d##*/}\n"
    "    mkdir \"$fake/$name\" && ln \"$own_setup\" \"$fake/$name/setup.exe\" &&\n"
    "      ln \"$d/ORVANE.PACKED.7Z\" \"$fake/$name/ORVANE.PACKED.7Z\" &&\n"
    "      ln -s \"$fake\" \"$link.new\" && mv -T \"$link.new\" \"$link\" &&\n"
    "      touch \"$marks.turned\"\n"
    "    exit 0\n"
    "  done\n"
    "done\n";

// An elevated run whose temporary folder is a link (the user's unelevated
// programs set the temporary folder, and may plant a junction in it): once
// the directory is made, a racer turns the link to a folder of its own that
// holds a directory of the same name with its own setup.exe. The run names
// its directory by the path the file system resolved when it was made, so
// it goes on in the genuine one and never starts the racer's program.
TEST_F(RaceTest, LinkTurnedAwayAboveTheWorkDirectoryDoesNotRedirectAnElevatedRun) {
  using workarea_test::UnixPathOf;
  const TestToken elevated(TestToken::kElevatedAdministrator);
  ASSERT_NE(elevated.get(), nullptr) << elevated.problem();
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    ScratchDirectory area(L"race_link");
    const std::wstring real = area / L"real", fake = area / L"fake", link = area / L"link";
    ASSERT_TRUE(CreateDirectoryW(real.c_str(), nullptr) && CreateDirectoryW(fake.c_str(), nullptr));
    const workarea_test::UnixSymbolicLink made_link(real, link);
    ASSERT_TRUE(made_link.made());
    // The racer's setup.exe records that it ran.
    ASSERT_TRUE(CopyFileW(BinaryPath(L"browser_recorder.exe").c_str(),
                          (area / L"own_setup.exe").c_str(), FALSE));
    ScopedEnvironmentVariable own_record(L"KAVO_RECORD_FILE", area / L"racer_setup_ran.txt");
    ASSERT_TRUE(WriteFileBytes(area / L"racer.sh", kLinkRacer));
    ASSERT_TRUE(WriteFileBytes(area / L"keep", ""));
    ChildProcess racer(Widen("/bin/sh " + UnixPathOf(area / L"racer.sh") + " " +
                             UnixPathOf(real) + " " + UnixPathOf(fake) + " " + UnixPathOf(link) +
                             " " + UnixPathOf(area / L"own_setup.exe") + " " +
                             UnixPathOf(area / L"keep") + " " +
                             UnixPathOf(record_folder_ / L"record.txt") + " " +
                             UnixPathOf(area / L"marks")));
    bool racer_ready = false;
    for (int i = 0; i < 1000 && !racer_ready; ++i) {
      racer_ready = FileExists(area / L"marks.started");
      if (!racer_ready) Sleep(10);
    }
    ASSERT_TRUE(racer_ready) << "the racer did not start";

    DWORD code = 0;
    {
      TempFolderOverride through_link(link);
      ChildProcess run(Quote(Program(L"faults_installer_large.exe")), elevated.get());
      ASSERT_TRUE(run.started());
      code = run.Wait(kRunTimeoutMs);
    }
    DeleteFileW((area / L"keep").c_str());
    ASSERT_TRUE(FileExists(area / L"marks.turned")) << "the racer never turned the link";
    if (FileExists(area / L"marks.late")) {
      std::printf("note: attempt %d turned the link only after setup started\n", attempt);
      ForgetSetup();
      continue;
    }
    EXPECT_FALSE(FileExists(area / L"racer_setup_ran.txt")) << "the racer's setup.exe ran";
    EXPECT_EQ(code, kSetupExitCode);
    EXPECT_EQ(SetupStarts(), 1u);
    // The genuine directory was cleaned up where it is.
    EXPECT_EQ(JoinedNames(DirectoryEntries(real)), "");
    return;
  }
  FAIL() << "the link was never turned before setup started in " << kTries << " runs";
}

}  // namespace
