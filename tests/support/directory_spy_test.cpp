// The directory spy on a stand-in that makes directories with descriptors of
// every kind: absolute and self-relative, none at all, a null DACL, and one
// made by name in an open folder with a mandatory label. The spy and the
// stand-in are the build under test's (KAVO_E2E_PROGRAMS), so the 32-bit
// spy is tried on 32-bit programs.
#include "tests/support/directory_spy.h"

#include <gtest/gtest.h>

#include "control/scoped_handle.h"
#include "tests/support/programs_under_test.h"
#include "tests/support/test_support.h"

namespace kavo_test {
namespace {

constexpr DWORD kTimeoutMs = 60000;
// Ample for the stand-in to make its directories before it hangs.
constexpr DWORD kHangTimeoutMs = 10000;

std::wstring Spy() { return Program(L"directory_spy.exe"); }

// One line per call: the path, then the SDDL in brackets or "-" without a
// descriptor.
std::string Describe(const std::vector<CreatedDirectoryCall>& calls) {
  std::string out;
  for (const CreatedDirectoryCall& call : calls) {
    out += Narrow(call.path) + " " + (call.has_descriptor ? "[" + Narrow(call.sddl) + "]" : "-") +
           "\n";
  }
  return out;
}

// What the stand-in asks for in folder, in its order, run with token.
std::string ExpectedCalls(const std::wstring& folder, const TestToken& token) {
  const std::wstring user = token.UserSid();
  return Describe({
      {folder + L"\\protected", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
      {folder + L"\\no_attributes", L"", false},
      {folder + L"\\no_descriptor", L"", false},
      {folder + L"\\null_dacl", L"D:NO_ACCESS_CONTROL", true},
      {folder + L"\\empty_dacl", L"D:P", true},
      {folder + L"\\self_relative_\u00e9\u4e2d",
       L"O:" + user + L"G:SYD:PAI(D;;SD;;;WD)(A;OICI;FA;;;" + user + L")(A;;0x1200a9;;;WD)", true},
      {folder + L"\\relative_labelled", L"D:P(A;OICI;FA;;;SY)S:(ML;OICI;NW;;;S-1-16-4096)", true},
  });
}

std::wstring StandIn(const std::wstring& folder, const std::wstring& exit_code,
                     const std::wstring& mode = L"") {
  return Quote(Program(L"create_directory_stand_in.exe")) + L" " + Quote(folder) + L" " +
         exit_code + (mode.empty() ? L"" : L" " + mode);
}

// The stand-in's report.txt: "elevated=<n> debugged=<n> pid=<id>".
std::string Report(const std::wstring& folder) { return ReadFileBytes(folder + L"\\report.txt"); }

// Under each token the spy is given: the program runs with it, its calls are
// all seen, in order, with their descriptors, and the programs it starts run
// undisturbed and unwatched.
TEST(DirectorySpy, RecordsEveryCreationWithItsDescriptorButNotThoseOfChildren) {
  ASSERT_TRUE(ProgramsAreOfTheNamedBuild());
  for (TestToken::Kind kind : {TestToken::kElevatedAdministrator, TestToken::kUnelevated}) {
    const TestToken token(kind);
    ASSERT_NE(token.get(), nullptr) << token.problem();
    const char* elevated = token.Elevated() ? "elevated=1" : "elevated=0";
    SCOPED_TRACE(elevated);
    ScratchDirectory folder(L"spy");
    DWORD exit_code = 0;
    std::vector<CreatedDirectoryCall> calls;
    ASSERT_TRUE(SpyOnDirectoryCreation(Spy(), StandIn(folder.path(), L"3000000007", L"parent"),
                                       token.get(), kTimeoutMs, &exit_code, &calls));
    EXPECT_EQ(3000000007u, exit_code);
    EXPECT_EQ(ExpectedCalls(folder.path(), token) + Narrow(folder / L"child") + " -\n",
              Describe(calls));
    EXPECT_EQ(0u, Report(folder.path()).find(std::string(elevated) + " debugged=1 "))
        << Report(folder.path());
    // The child ran, with the same token, and not under the debugger.
    const std::string child_report = Report(folder / L"child");
    EXPECT_EQ(0u, child_report.find(std::string(elevated) + " debugged=0 ")) << child_report;
    EXPECT_EQ(
        "empty_dacl no_attributes no_descriptor null_dacl protected relative_labelled report.txt "
        "self_relative_\xC3\xA9\xE4\xB8\xAD ",
        JoinedNames(DirectoryEntries(folder / L"child")));
  }
}

TEST(DirectorySpy, KillsAProgramThatOutlivesTheTimeOutAndWatchesTheNextRun) {
  const TestToken token(TestToken::kUnelevated);
  ASSERT_NE(token.get(), nullptr) << token.problem();
  ScratchDirectory folder(L"spy");
  DWORD exit_code = 0;
  std::vector<CreatedDirectoryCall> calls;
  EXPECT_FALSE(SpyOnDirectoryCreation(Spy(), StandIn(folder.path(), L"0", L"hang"), token.get(),
                                      kHangTimeoutMs, &exit_code, &calls));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), exit_code);
  EXPECT_EQ(ExpectedCalls(folder.path(), token), Describe(calls));

  const std::string report = Report(folder.path());
  const size_t pid_at = report.find("pid=");
  ASSERT_NE(std::string::npos, pid_at) << report;
  const DWORD pid = static_cast<DWORD>(std::stoul(report.substr(pid_at + 4)));
  KernelHandle hung(OpenProcess(SYNCHRONIZE, FALSE, pid));
  EXPECT_TRUE(!hung.valid() || WaitForSingleObject(hung.get(), 0) == WAIT_OBJECT_0);

  // Nothing of the killed run is left to confuse the next one.
  ScratchDirectory next(L"spy");
  ASSERT_TRUE(SpyOnDirectoryCreation(Spy(), StandIn(next.path(), L"5"), token.get(), kTimeoutMs,
                                     &exit_code, &calls));
  EXPECT_EQ(5u, exit_code);
  EXPECT_EQ(ExpectedCalls(next.path(), token), Describe(calls));
}

TEST(DirectorySpy, FailsForAProgramThatCannotStart) {
  DWORD exit_code = 0;
  std::vector<CreatedDirectoryCall> calls(1);
  EXPECT_FALSE(SpyOnDirectoryCreation(Spy(), Quote(Program(L"no_such_program.exe")),
                                      nullptr, kTimeoutMs, &exit_code, &calls));
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace kavo_test
