#include "tests/support/programs_under_test.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "tests/support/test_support.h"

namespace kavo_test {

std::wstring ProgramFolder() {
  static const std::wstring folder = [] {
    wchar_t buffer[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableW(L"KAVO_E2E_PROGRAMS", buffer, MAX_PATH);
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
  return GetBinaryTypeW(Program(L"setup_double.exe").c_str(), &type) && type == SCS_32BIT_BINARY;
}

namespace {

bool Expects32BitPrograms() {
  char machine[16] = {};
  const DWORD n = GetEnvironmentVariableA("KAVO_E2E_MACHINE", machine, sizeof machine);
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

}  // namespace kavo_test
