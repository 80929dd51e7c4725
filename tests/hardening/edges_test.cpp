// The installer executable at the edges of what it accepts: every case runs
// the real program as a child, with TMP and TEMP set in this process, and
// looks at the exit code, at setup's record and at what is left on disk.
// One source for both builds: the programs under test come from Program()
// (tests/support/programs_under_test.h).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "control/scoped_handle.h"
#include "tests/support/programs_under_test.h"
#include "tests/support/test_support.h"

using namespace kavo_test;

namespace {

constexpr DWORD kSetupExitCode = 7;  // what the setup double is told to return
constexpr DWORD kExitUnpackFailed = 102;
constexpr DWORD kExitArchiveCorrupt = 104;
constexpr DWORD kRunTimeoutMs = 120000;

std::string Listing(const std::vector<std::wstring>& names) {
  const std::string text = JoinedNames(names);
  return text.empty() ? "(nothing)" : text;
}

// Setup's record and exit code, and the product's registry tree absent
// before and after; the temporary folder is the test's to choose.
class EdgeRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ProgramsAreOfTheNamedBuild()); }

  std::vector<std::wstring> SetupRuns() const { return ReadLines(record_); }

  ScopedRegistryKey product_root_{HKEY_CURRENT_USER, L"Software\\KavoOrvane"};
  ScratchDirectory notes_{L"kavo_edges_notes"};
  const std::wstring record_ = notes_ / L"setup_record.txt";
  ScopedEnvironmentVariable record_variable_{L"KAVO_SETUP_RECORD", record_};
  ScopedEnvironmentVariable setup_exit_{L"KAVO_SETUP_EXIT_CODE",
                                        std::to_wstring(kSetupExitCode)};
  ScopedEnvironmentVariable no_hold_{L"KAVO_SETUP_HOLD_MS"};
  ScratchDirectory temp_{L"kavo_edges_temp"};
};

DWORD RunToEnd(const std::wstring& program, const std::wstring& arguments = L"") {
  bool started = false;
  const DWORD code = RunProcess(Quote(program) + arguments, kRunTimeoutMs, &started);
  EXPECT_TRUE(started) << Narrow(program);
  EXPECT_NE(code, static_cast<DWORD>(WAIT_TIMEOUT)) << "the installer did not end in time";
  return code;
}

// Letters of one script, one after the other from a first code point.
class Letters {
 public:
  explicit Letters(char32_t first) : next_(first) {}
  // UTF-16 units of one letter.
  size_t units() const { return next_ > 0xFFFF ? 2 : 1; }
  std::wstring Next() {
    const char32_t c = next_++;
    if (c <= 0xFFFF) return std::wstring(1, static_cast<wchar_t>(c));
    const char32_t v = c - 0x10000;
    return {static_cast<wchar_t>(0xD800 + (v >> 10)), static_cast<wchar_t>(0xDC00 + (v & 0x3FF))};
  }

 private:
  char32_t next_;
};

// Creates folders under parent, named with letters, until the path (no
// trailing backslash) is exactly length units long. Each name stays within
// 240 bytes of UTF-8, so that the Linux file system under Wine (255 bytes a
// name) takes it; a letter of two units is padded with one ASCII letter
// where the count is odd. Empty when a folder cannot be made.
std::wstring MakeFolderOfLength(const std::wstring& parent, size_t length, Letters letters) {
  const size_t bytes_per_letter = letters.units() == 2 ? 4 : 3;
  const size_t max_units = 240 / bytes_per_letter * letters.units();
  std::wstring path = parent;
  while (path.size() < length) {
    size_t units = std::min(length - path.size() - 1, max_units);
    // Never leave one unit: a backslash alone names nothing.
    if (length - path.size() - 1 - units == 1) --units;
    std::wstring name;
    if (units % letters.units() != 0) name += L'x';
    while (name.size() < units) name += letters.Next();
    path += L"\\" + name;
    if (!CreateDirectoryW(path.c_str(), nullptr)) return std::wstring();
  }
  return path;
}

// The work directory is as long as the payload allows (250 units: room for
// "setup.exe" and the nine-unit archive name in 259), in scripts whose
// letters take three and four bytes of UTF-8: the cabinet is expanded and
// setup runs from there, and the end of the run leaves nothing.
TEST_F(EdgeRun, LongestWorkDirectoryInAnyScriptExpandsTheCabinet) {
  const struct {
    const char* script;
    char32_t first_letter;
  } cases[] = {
      {"CJK (three bytes of UTF-8, one unit)", U'\u4E00'},
      {"CJK Extension B (four bytes of UTF-8, two units)", U'\U00020000'},
  };
  // The temporary folder, its backslash, "OV_xxxxx.tmp" and a backslash.
  constexpr size_t kWorkDirectoryLength = 250;
  constexpr size_t kTempLength = kWorkDirectoryLength - 1 - 12 - 1;
  const std::wstring program = Program(L"edges_short_names.exe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    DeleteFileW(record_.c_str());
    const std::wstring temp =
        MakeFolderOfLength(temp_.path(), kTempLength, Letters(c.first_letter));
    ASSERT_EQ(temp.size(), kTempLength);
    TempFolderOverride override_temp(temp);

    EXPECT_EQ(RunToEnd(program, L" --foo"), kSetupExitCode);

    const std::vector<std::wstring> runs = SetupRuns();
    EXPECT_EQ(runs.size(), 1u);
    const std::vector<std::wstring> args = SplitCommandLine(runs.empty() ? L"" : runs[0]);
    EXPECT_EQ(args.size(), 3u) << Listing(runs);
    EXPECT_TRUE(DirectoryEntries(temp).empty()) << Listing(DirectoryEntries(temp));
    if (args.size() != 3) continue;
    // Setup ran from a work directory of 250 units right in that folder.
    EXPECT_EQ(args[0].size(), kWorkDirectoryLength + 9) << Narrow(args[0]);
    EXPECT_EQ(args[0].compare(0, temp.size() + 4, temp + L"\\OV_"), 0) << Narrow(args[0]);
    EXPECT_EQ(args[1], L"--install-archive=" + args[0].substr(0, kWorkDirectoryLength) +
                           L"ORVANE.7Z");
    EXPECT_EQ(args[2], L"--foo");
  }
}

// The guard's name is held by an object of another kind (an event), so the
// mutex cannot be made: that is no second copy, and the run goes ahead.
TEST_F(EdgeRun, GuardNameHeldByAnEventLetsTheRunGoAhead) {
  const wchar_t kGuardName[] = L"KavoOrvane_stubsetup";
  const KernelHandle event(CreateEventW(nullptr, TRUE, FALSE, kGuardName));
  ASSERT_NE(event.get(), nullptr);
  // The surroundings are as meant: the name refuses a mutex, not with 183.
  SetLastError(0);
  const KernelHandle probe(CreateMutexW(nullptr, TRUE, kGuardName));
  const DWORD probe_error = GetLastError();
  ASSERT_EQ(probe.get(), nullptr);
  ASSERT_NE(probe_error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  TempFolderOverride temp(temp_.path());
  EXPECT_EQ(RunToEnd(Program(L"edges_installer.exe"), L" --foo"), kSetupExitCode);
  EXPECT_EQ(SetupRuns().size(), 1u);
  EXPECT_TRUE(DirectoryEntries(temp_.path()).empty()) << Listing(DirectoryEntries(temp_.path()));
  // The event is still the one object of that name.
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

// A run of the installer with this test as its debugger: its exit code and
// the exceptions raised in it, whether or not something caught them. The
// loader's breakpoint at the start is not counted, nor, for a 32-bit
// program on 64-bit Windows, the 32-bit loader's (STATUS_WX86_BREAKPOINT).
// The 64-bit test debugs a 32-bit installer as well: the debugging API
// reports a WoW64 process's exceptions to a 64-bit debugger.
struct DebuggedRun {
  bool started = false;
  bool ended = false;
  bool loader_breakpoint_seen = false;  // the debugger does get its exceptions
  DWORD exit_code = 0;
  std::vector<DWORD> exceptions;
};

DebuggedRun RunUnderDebugger(const std::wstring& program) {
  DebuggedRun run;
  std::wstring command_line = Quote(program);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  run.started = CreateProcessW(nullptr, &command_line[0], nullptr, nullptr, FALSE,
                               DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &startup,
                               &process) != FALSE;
  if (!run.started) return run;
  constexpr DWORD kWow64Breakpoint = 0x4000001F;  // STATUS_WX86_BREAKPOINT
  bool wow64_breakpoint_seen = false;
  const ULONGLONG deadline = GetTickCount64() + kRunTimeoutMs;
  while (!run.ended && GetTickCount64() < deadline) {
    DEBUG_EVENT event = {};
    if (!WaitForDebugEvent(&event, 1000)) continue;
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        if (event.u.CreateProcessInfo.hFile != nullptr) {
          CloseHandle(event.u.CreateProcessInfo.hFile);
        }
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXCEPTION_DEBUG_EVENT: {
        const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
        if (record.ExceptionCode == EXCEPTION_BREAKPOINT && !run.loader_breakpoint_seen) {
          run.loader_breakpoint_seen = true;
          break;
        }
        if (record.ExceptionCode == kWow64Breakpoint && !wow64_breakpoint_seen) {
          wow64_breakpoint_seen = true;
          break;
        }
        if (event.u.Exception.dwFirstChance) run.exceptions.push_back(record.ExceptionCode);
        // The program's own handlers (or the system's) decide what follows.
        status = DBG_EXCEPTION_NOT_HANDLED;
        break;
      }
      case EXIT_PROCESS_DEBUG_EVENT:
        run.exit_code = event.u.ExitProcess.dwExitCode;
        run.ended = true;
        break;
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
  if (!run.ended) {
    TerminateProcess(process.hProcess, 1);
    DebugActiveProcessStop(process.dwProcessId);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return run;
}

std::string Codes(const std::vector<DWORD>& codes) {
  std::string text;
  for (DWORD code : codes) {
    char hex[16];
    std::snprintf(hex, sizeof hex, " %08lx", static_cast<unsigned long>(code));
    text += hex;
  }
  return text.empty() ? " (none)" : text;
}

// A payload resource of "B7", "BL" or "BN" declared with a number: the
// package is refused without a fault (no exception raised, caught or not),
// with 102, setup not run and nothing left. The typical package, run the
// same way, shows that a run raises no exception of its own.
TEST_F(EdgeRun, NumberedPayloadResourcesAreRefusedWithoutAFault) {
  const struct {
    const wchar_t* installer;
    DWORD expected;
  } cases[] = {
      {L"edges_installer.exe", kSetupExitCode},
      {L"edges_numbered_b7.exe", kExitUnpackFailed},
      // A numbered cabinet fails the package although a plain setup
      // program is there.
      {L"edges_numbered_bl.exe", kExitUnpackFailed},
      {L"edges_numbered_bn.exe", kExitUnpackFailed},
  };
  TempFolderOverride temp(temp_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.installer));
    DeleteFileW(record_.c_str());
    const DebuggedRun run = RunUnderDebugger(Program(c.installer));
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.ended) << "the installer did not end in time";
    ASSERT_TRUE(run.loader_breakpoint_seen) << "the debugger was told of no exception at all";
    EXPECT_EQ(run.exit_code, c.expected);
    EXPECT_TRUE(run.exceptions.empty()) << "exceptions raised:" << Codes(run.exceptions);
    EXPECT_EQ(SetupRuns().size(), c.expected == kSetupExitCode ? 1u : 0u);
    EXPECT_TRUE(DirectoryEntries(temp_.path()).empty()) << Listing(DirectoryEntries(temp_.path()));
  }
}

bool ServiceRuns(const wchar_t* name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return false;
  SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS);
  SERVICE_STATUS status = {};
  const bool runs = service != nullptr && QueryServiceStatus(service, &status) &&
                    status.dwCurrentState == SERVICE_RUNNING;
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return runs;
}

// Internet Explorer reachable only through its automation object: no
// iexplore.exe in the Program Files folder of the program under test
// (Wine's own is put aside; a 32-bit program looks in "Program Files
// (x86)"), no App Paths value in either registry view, and the browser's
// class served by the stand-in local server of the build under test, in the
// registry view of that build, which records what its client does.
class AutomationOnlyBrowser {
 public:
  explicit AutomationOnlyBrowser(const std::wstring& record) {
    browser_ = InternetExplorerPath();
    backup_ = browser_ + L".kavo_edges_backup";
    PutBack();  // after an interrupted earlier run
    if (FileExists(browser_)) MoveFileExW(browser_.c_str(), backup_.c_str(), 0);
    const std::wstring server = Quote(Program(L"browser_automation.exe")) + L" " + Quote(record);
    ready_ = !FileExists(browser_) && app_path_32_.Set(nullptr) && app_path_64_.Set(nullptr) &&
             server_.Set(server.c_str());
  }
  ~AutomationOnlyBrowser() { PutBack(); }
  AutomationOnlyBrowser(const AutomationOnlyBrowser&) = delete;
  AutomationOnlyBrowser& operator=(const AutomationOnlyBrowser&) = delete;
  bool ready() const { return ready_; }

 private:
  void PutBack() const {
    if (FileExists(backup_)) MoveFileExW(backup_.c_str(), browser_.c_str(), 0);
  }

  static constexpr const wchar_t* kAppPath =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE";
  std::wstring browser_;
  std::wstring backup_;
  SavedDefaultValue app_path_32_{HKEY_LOCAL_MACHINE, kAppPath, KEY_WOW64_32KEY};
  SavedDefaultValue app_path_64_{HKEY_LOCAL_MACHINE, kAppPath, KEY_WOW64_64KEY};
  SavedDefaultValue server_{
      HKEY_LOCAL_MACHINE,
      L"Software\\Classes\\CLSID\\{0002DF01-0000-0000-C000-000000000046}\\LocalServer32",
      static_cast<REGSAM>(ProgramsAre32Bit() ? KEY_WOW64_32KEY : KEY_WOW64_64KEY)};
  bool ready_ = false;
};

// The corrupt-download road where only the automation object can open the
// page, for an unelevated run: after the notice is confirmed, the object is
// created (which needs COM set up on the installer's thread), its window
// brought forward and shown before the page is asked for, the address
// navigated to with four empty arguments, and the object released; the run
// ends with 104. An elevated run never drives the object, whose local
// server would run with its rights: nothing is created. The tokens are made
// for the cases (Wine 8 starts programs elevated, Wine 10 not).
TEST_F(EdgeRun, CorruptDownloadOpensThePageThroughTheAutomationObject) {
  // COM between processes goes through the RpcSs service; without it the
  // object's creation would only time out.
  ASSERT_TRUE(ServiceRuns(L"RpcSs")) << "RpcSs does not run in this prefix";
  const std::wstring browser_record = notes_ / L"automation_record.txt";
  AutomationOnlyBrowser browser(browser_record);
  ASSERT_TRUE(browser.ready());
  TempFolderOverride temp(temp_.path());
  const struct {
    const char* label;
    TestToken::Kind kind;
    const char* record;
  } cases[] = {
      {"unelevated run", TestToken::kUnelevated,
       "created\n"
       "get_HWND\n"
       "Navigate2 https://www.kavoorvane.com/download/ visible=1 foreground=1 "
       "others=0,0,0,0\n"
       "released\n"},
      {"elevated run", TestToken::kElevatedAdministrator, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DeleteFileW(browser_record.c_str());
    const TestToken token(c.kind);
    ASSERT_NE(token.get(), nullptr) << token.problem();
    const std::wstring report = notes_ / L"notice.txt";
    ChildProcess answerer(Quote(BinaryPath(L"window_answerer.exe")) +
                          L" \"KavoOrvane\u5b89\u88c5\u7a0b\u5e8f\" " + Quote(report) +
                          L" --answer ok --timeout 60000");
    ASSERT_TRUE(answerer.started());

    const ChildProcess run(Quote(Program(L"edges_installer_corrupt.exe")), token.get());
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.Wait(kRunTimeoutMs), kExitArchiveCorrupt);

    EXPECT_EQ(answerer.Wait(60000), 0u) << "the notice was shown and answered";
    // The object is created (or not) before the run ends; its release may
    // come later.
    const ULONGLONG deadline = GetTickCount64() + 30000;
    while (*c.record != '\0' &&
           ReadFileBytes(browser_record).find("released") == std::string::npos &&
           GetTickCount64() < deadline) {
      Sleep(50);
    }
    EXPECT_EQ(ReadFileBytes(browser_record), c.record);
    EXPECT_TRUE(SetupRuns().empty());
    EXPECT_TRUE(DirectoryEntries(temp_.path()).empty())
        << Listing(DirectoryEntries(temp_.path()));
  }
}

}  // namespace
