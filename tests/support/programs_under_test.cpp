/*
 * Finds the build whose programs a test runs and checks that it matches the machine the run names.
 * It also swaps Internet Explorer's executable for a recorder for a test's lifetime. ProgramFolder
 * reads KAVO_E2E_PROGRAMS once and falls back to this program's own folder. BrowserStandIn sets
 * the record variables, backs up any existing iexplore.exe, copies browser_recorder.exe in its
 * place, and undoes each step at destruction.
 */
#include "tests/support/programs_under_test.h"

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <cstring>

#include "tests/support/test_support.h"

namespace kavo_test {

std::wstring ProgramFolder() {
  // Computed on first call only; later changes to the variable are not seen.
  static const std::wstring folder = [] {
    wchar_t buffer[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableW(L"KAVO_E2E_PROGRAMS", buffer, MAX_PATH);
    // Unset, empty or too long for the buffer: the test program's own folder is used.
    if (n == 0 || n >= MAX_PATH) return ModuleFolder();
    // Given as Linux sees the build tree on drive Z:, with forward slashes.
    std::wstring path(buffer, n);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    if (path.back() != L'\\') path += L'\\';
    return path;
  }();
  return folder;
}

std::wstring Program(const std::wstring& name) { return ProgramFolder() + name; }

bool ProgramsAre32Bit() {
  // Every build under test has the setup stand-in.
  DWORD type = 0;
  // A failed query counts as not 32-bit.
  return GetBinaryTypeW(Program(L"setup_double.exe").c_str(), &type) && type == SCS_32BIT_BINARY;
}

namespace {

bool Expects32BitPrograms() {
  char machine[16] = {};
  const DWORD n = GetEnvironmentVariableA("KAVO_E2E_MACHINE", machine, sizeof machine);
  // Only the exact value "i686" counts; a value too long for the buffer does not.
  return n > 0 && n < sizeof machine && std::strcmp(machine, "i686") == 0;
}

}  // namespace

::testing::AssertionResult ProgramsAreOfTheNamedBuild() {
  const bool is_32 = ProgramsAre32Bit();
  if (is_32 == Expects32BitPrograms()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the programs in " << Narrow(ProgramFolder()) << " are "
         << (is_32 ? "32-bit" : "not 32-bit") << ", the run names "
         << (is_32 ? "no i686 build" : "the i686 build (KAVO_E2E_MACHINE=i686)");
}

std::wstring InternetExplorerPath() {
  wchar_t folder[MAX_PATH] = {};
  SHGetSpecialFolderPathW(nullptr, folder,
                          ProgramsAre32Bit() ? CSIDL_PROGRAM_FILESX86 : CSIDL_PROGRAM_FILES,
                          FALSE);
  return std::wstring(folder) + L"\\Internet Explorer\\iexplore.exe";
}

// With no elevation_record, KAVO_RECORD_ELEVATION_FILE is removed for the object's lifetime rather
// than set empty.
BrowserStandIn::BrowserStandIn(const std::wstring& record, const std::wstring& elevation_record)
    : record_(L"KAVO_RECORD_FILE", record),
      elevation_record_(elevation_record.empty()
                            ? ScopedEnvironmentVariable(L"KAVO_RECORD_ELEVATION_FILE")
                            : ScopedEnvironmentVariable(L"KAVO_RECORD_ELEVATION_FILE",
                                                        elevation_record)) {
  browser_ = InternetExplorerPath();
  folder_ = browser_.substr(0, browser_.find_last_of(L'\\'));
  backup_ = browser_ + L".kavo_test_backup";
  Restore();  // after an interrupted earlier run
  if (FileExists(browser_)) MoveFileExW(browser_.c_str(), backup_.c_str(), 0);
  // CreateDirectoryW fails when the folder exists, so the destructor removes only a folder made
  // here.
  created_folder_ = CreateDirectoryW(folder_.c_str(), nullptr) != FALSE;
  installed_ =
      CopyFileW(Program(L"browser_recorder.exe").c_str(), browser_.c_str(), FALSE) != FALSE;
}

// The recorder goes first, then the original returns, then a folder made here is removed;
// RemoveDirectoryW removes it only once it is empty.
BrowserStandIn::~BrowserStandIn() {
  DeleteFileW(browser_.c_str());
  Restore();
  if (created_folder_) RemoveDirectoryW(folder_.c_str());
}

// The backup is what tells Restore that an original exists; the copied recorder is deleted first
// so the move back can take its name.
void BrowserStandIn::Restore() const {
  if (!FileExists(backup_)) return;
  DeleteFileW(browser_.c_str());
  MoveFileExW(backup_.c_str(), browser_.c_str(), 0);
}

}  // namespace kavo_test
