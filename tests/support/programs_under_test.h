// Which build's programs a whole-program test runs. One test source serves
// both builds: by default the programs under test are this build's (the
// x86_64 twin, run under wine64); KAVO_E2E_PROGRAMS names the folder of
// another build's programs, the shipped i686 build, which the test then
// drives in the 32-bit runtime's WoW64 prefix (tools/i686-session.sh) with
// KAVO_E2E_MACHINE=i686. The test program itself is always 64-bit.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "tests/support/test_support.h"

namespace kavo_test {

// The folder of the programs under test, with a trailing backslash.
std::wstring ProgramFolder();
// An installer, a stand-in, a planted DLL or a data file of the build under
// test: ProgramFolder() + name. Tools of the test itself (the message-box
// answerer) stay BinaryPath().
std::wstring Program(const std::wstring& name);
// Whether the programs under test are 32-bit Windows programs.
bool ProgramsAre32Bit();
// Success when the programs under test are of the build that the run names
// (KAVO_E2E_MACHINE), so that an i686 run can never pass on the x86_64
// programs or the other way round.
::testing::AssertionResult ProgramsAreOfTheNamedBuild();

// Where the programs under test look for Internet Explorer's executable:
// iexplore.exe in their Program Files folder ("Program Files (x86)" for a
// 32-bit program).
std::wstring InternetExplorerPath();

// Internet Explorer's executable in the Program Files folder of the build
// under test (a 32-bit installer looks in "Program Files (x86)") replaced by
// browser_recorder, which records its command line into record and, when
// elevation_record is given, whether its token is elevated there. Wine's own
// is put back at destruction.
class BrowserStandIn {
 public:
  explicit BrowserStandIn(const std::wstring& record,
                          const std::wstring& elevation_record = std::wstring());
  ~BrowserStandIn();
  BrowserStandIn(const BrowserStandIn&) = delete;
  BrowserStandIn& operator=(const BrowserStandIn&) = delete;
  bool installed() const { return installed_; }
  const std::wstring& path() const { return browser_; }

 private:
  void Restore() const;

  ScopedEnvironmentVariable record_;
  ScopedEnvironmentVariable elevation_record_;
  std::wstring folder_;
  std::wstring browser_;
  std::wstring backup_;
  bool created_folder_ = false;
  bool installed_ = false;
};

}  // namespace kavo_test
