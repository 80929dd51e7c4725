// A damaged download where nobody sees the process's windows, or run with
// other rights than the desktop user's, and the guard's name as a run that
// is not SYSTEM sees it. Each case runs the real installer as a child, in a
// job that holds every process it starts, with a token made for the case
// (Wine 8 starts programs elevated, Wine 10 not), and looks at the exit
// code, the notice, the browser stand-in's record and what is left on disk.
// One source for both builds: the programs under test come from Program().
#include <windows.h>
#include <sddl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/scoped_handle.h"
#include "tests/support/programs_under_test.h"
#include "tests/support/test_support.h"

using namespace kavo_test;

namespace {

constexpr DWORD kSetupExitCode = 7;
constexpr DWORD kExitArchiveCorrupt = 104;
constexpr DWORD kExitAlreadyRunning = static_cast<DWORD>(-1);
constexpr DWORD kRunTimeoutMs = 120000;
// A corrupt download where nobody can answer the notice ends at once; this
// is the bound on "by itself".
constexpr DWORD kEndsByItselfMs = 30000;
const wchar_t kNoticeCaption[] = L"KavoOrvane\u5b89\u88c5\u7a0b\u5e8f";
const wchar_t kDownloadPage[] = L"https://www.kavoorvane.com/download/";

std::string Listing(const std::vector<std::wstring>& names) {
  const std::string text = JoinedNames(names);
  return text.empty() ? "(nothing)" : text;
}

// A window station made without WSF_VISIBLE, as a service's is, with a
// desktop "Default" in it. A message box there is shown to nobody.
class UnseenWindowStation {
 public:
  UnseenWindowStation()
      : name_(L"kavo_unseen_" + std::to_wstring(GetCurrentProcessId())),
        station_(CreateWindowStationW(name_.c_str(), 0, WINSTA_ALL_ACCESS, nullptr)) {
    HWINSTA own = GetProcessWindowStation();
    if (station_ == nullptr || !SetProcessWindowStation(station_)) return;
    desktop_ = CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    SetProcessWindowStation(own);
  }
  ~UnseenWindowStation() {
    if (desktop_ != nullptr) CloseDesktop(desktop_);
    if (station_ != nullptr) CloseWindowStation(station_);
  }
  UnseenWindowStation(const UnseenWindowStation&) = delete;
  UnseenWindowStation& operator=(const UnseenWindowStation&) = delete;

  // Made, and not visible: the case is the one meant.
  bool ready() const {
    USEROBJECTFLAGS flags = {};
    return desktop_ != nullptr &&
           GetUserObjectInformationW(station_, UOI_FLAGS, &flags, sizeof flags, nullptr) &&
           (flags.dwFlags & WSF_VISIBLE) == 0;
  }
  std::wstring desktop() const { return name_ + L"\\Default"; }

 private:
  std::wstring name_;
  HWINSTA station_;
  HDESK desktop_ = nullptr;
};

// Whether the desktop shell's process runs unelevated, read as the
// installer reads it; false when there is no shell window.
bool ShellRunsUnelevated() {
  DWORD process_id = 0;
  const HWND shell = GetShellWindow();
  if (shell == nullptr || GetWindowThreadProcessId(shell, &process_id) == 0) return false;
  const KernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  KernelHandle token;
  TOKEN_ELEVATION elevation = {};
  DWORD size = sizeof elevation;
  return process.get() != nullptr &&
         OpenProcessToken(process.get(), TOKEN_QUERY, token.receive()) &&
         GetTokenInformation(token.get(), TokenElevation, &elevation, size, &size) &&
         elevation.TokenIsElevated == 0;
}

// The product's registry tree absent before and after, setup's record, and
// a temporary folder of the test's own; the browser stand-in in place.
class UnseenRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ProgramsAreOfTheNamedBuild());
    ASSERT_TRUE(browser_.installed());
  }

  std::vector<std::wstring> SetupRuns() const { return ReadLines(setup_record_); }
  void ForgetRecords() const {
    for (const std::wstring* file : {&setup_record_, &browser_record_, &elevation_record_})
      DeleteFileW(file->c_str());
  }

  ScopedRegistryKey product_root_{HKEY_CURRENT_USER, L"Software\\KavoOrvane"};
  ScratchDirectory notes_{L"kavo_unseen_notes"};
  const std::wstring setup_record_ = notes_ / L"setup_record.txt";
  const std::wstring browser_record_ = notes_ / L"browser_record.txt";
  const std::wstring elevation_record_ = notes_ / L"browser_elevation.txt";
  ScopedEnvironmentVariable setup_record_variable_{L"KAVO_SETUP_RECORD", setup_record_};
  ScopedEnvironmentVariable setup_exit_{L"KAVO_SETUP_EXIT_CODE", std::to_wstring(kSetupExitCode)};
  ScopedEnvironmentVariable no_hold_{L"KAVO_SETUP_HOLD_MS"};
  BrowserStandIn browser_{browser_record_, elevation_record_};
  ScratchDirectory temp_{L"kavo_unseen_temp"};
  TempFolderOverride temp_override_{temp_.path()};
};

// In a window station that nobody sees (a SYSTEM deployment in session 0, a
// task that runs whether or not the user is logged on), a corrupt download
// shows no notice, which nobody could answer, and opens no page: the run
// ends by itself with 104, starts nothing and leaves nothing. The token is
// an unelevated one, which would open the page where the notice is seen.
TEST_F(UnseenRun, CorruptDownloadInAWindowStationNobodySeesEndsByItself) {
  const UnseenWindowStation station;
  ASSERT_TRUE(station.ready()) << "no window station without WSF_VISIBLE could be made";
  const TestToken token(TestToken::kUnelevated);
  ASSERT_NE(token.get(), nullptr) << token.problem();

  const JobRun run(Quote(Program(L"edges_installer_corrupt.exe")), token.get(),
                   station.desktop());
  ASSERT_TRUE(run.started());
  const DWORD code = run.Wait(kEndsByItselfMs);
  ASSERT_NE(code, static_cast<DWORD>(WAIT_TIMEOUT))
      << "the run had not ended after " << kEndsByItselfMs / 1000
      << " s: it waits on a notice that nobody sees";
  EXPECT_EQ(code, kExitArchiveCorrupt);

  EXPECT_TRUE(run.WaitUntilAllEnded(30000)) << "a program the installer started still runs";
  EXPECT_EQ(run.ProcessesStarted(), 1u) << "the installer started another program";
  EXPECT_FALSE(FileExists(browser_record_)) << "the browser was started";
  EXPECT_TRUE(SetupRuns().empty());
  EXPECT_TRUE(DirectoryEntries(temp_.path()).empty()) << Listing(DirectoryEntries(temp_.path()));
}

// Where the notice is seen and answered with OK, the page opens with the
// desktop user's rights, never with an elevated run's: an unelevated run
// starts the browser itself; an elevated one starts it with the token of the
// desktop shell's process, which runs unelevated, or, where there is no
// shell window to take it from (Wine 8 has none), starts nothing. The
// notice is shown in every case and the run ends with 104, leaving nothing.
TEST_F(UnseenRun, CorruptDownloadOpensThePageOnlyWithTheDesktopUsersRights) {
  const bool shell = GetShellWindow() != nullptr;
  if (shell) {
    ASSERT_TRUE(ShellRunsUnelevated()) << "the desktop shell runs elevated here";
  }
  const struct {
    const char* label;
    TestToken::Kind kind;
    bool page;
  } cases[] = {
      {"unelevated run", TestToken::kUnelevated, true},
      {"elevated run", TestToken::kElevatedAdministrator, shell},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (shell ? ", shell window present" : ", no shell window"));
    ForgetRecords();
    const TestToken token(c.kind);
    ASSERT_NE(token.get(), nullptr) << token.problem();
    const std::wstring report = notes_ / L"notice.txt";
    DeleteFileW(report.c_str());
    ChildProcess answerer(Quote(BinaryPath(L"window_answerer.exe")) + L" " +
                          Quote(kNoticeCaption) + L" " + Quote(report) +
                          L" --answer ok --timeout 60000");
    ASSERT_TRUE(answerer.started());

    const JobRun run(Quote(Program(L"edges_installer_corrupt.exe")), token.get());
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.Wait(kRunTimeoutMs), kExitArchiveCorrupt);
    EXPECT_EQ(answerer.Wait(10000), 0u) << "the notice was not shown and answered";

    if (c.page) {
      // Started as the shell's user, the browser need not be in the job.
      const std::vector<std::wstring> args =
          SplitCommandLine(Widen(WaitForFile(browser_record_, 20000)));
      ASSERT_EQ(args.size(), 2u) << "the page was not opened";
      EXPECT_EQ(lstrcmpiW(args[0].c_str(), browser_.path().c_str()), 0) << Narrow(args[0]);
      EXPECT_EQ(args[1], kDownloadPage);
      EXPECT_EQ(ReadFileBytes(elevation_record_), "elevated=0");
    } else {
      EXPECT_TRUE(run.WaitUntilAllEnded(30000)) << "a program the installer started still runs";
      EXPECT_EQ(run.ProcessesStarted(), 1u) << "the installer started another program";
      EXPECT_FALSE(FileExists(browser_record_))
          << "the browser was started: " << ReadFileBytes(elevation_record_);
    }
    EXPECT_TRUE(SetupRuns().empty());
    EXPECT_TRUE(DirectoryEntries(temp_.path()).empty()) << Listing(DirectoryEntries(temp_.path()));
  }
}

// A mutex of the guard's name, whoever owns it, stops a run that is not
// SYSTEM with -1 before it touches anything: only a SYSTEM run (which Wine
// cannot make) looks at the owner.
TEST_F(UnseenRun, TheGuardsMutexOfAnyOwnerStopsARunThatIsNotSystem) {
  const TestToken token(TestToken::kUnelevated);
  ASSERT_NE(token.get(), nullptr) << token.problem();
  const std::wstring user = token.UserSid();
  ASSERT_FALSE(user.empty());
  const struct {
    const char* label;
    std::wstring owner_sddl;  // empty: the mutex as the platform makes it
  } cases[] = {
      {"made as usual", L""},
      {"owned by the user", L"O:" + user},
      {"owned by Administrators", L"O:BA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ForgetRecords();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!c.owner_sddl.empty()) {
      ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
          c.owner_sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    const KernelHandle mutex(CreateMutexW(&attributes, TRUE, L"KavoOrvane_stubsetup"));
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    ASSERT_NE(mutex.get(), nullptr);
    ASSERT_NE(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "another copy runs";

    const JobRun run(Quote(Program(L"edges_installer.exe")), token.get());
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.Wait(kRunTimeoutMs), kExitAlreadyRunning);
    EXPECT_TRUE(SetupRuns().empty());
    EXPECT_TRUE(DirectoryEntries(temp_.path()).empty()) << Listing(DirectoryEntries(temp_.path()));
  }
}

}  // namespace
