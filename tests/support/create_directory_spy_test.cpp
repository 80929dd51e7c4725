// The spy on a stand-in that makes directories with descriptors of every
// kind: absolute and self-relative, none at all, and a null DACL.
#include "tests/support/create_directory_spy.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include "control/scoped_handle.h"
#include "tests/support/test_support.h"

namespace kavo_test {
namespace {

constexpr DWORD kTimeoutMs = 60000;
// Ample for the stand-in to make its directories before it hangs.
constexpr DWORD kHangTimeoutMs = 10000;

// Returns "?" when the token cannot be read, so the expected self_relative line cannot match and
// the test fails instead of crashing.
std::wstring UserSid() {
  KernelHandle token;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive());
  // Room for TOKEN_USER plus the largest SID, which the token stores right after the struct; the
  // alignment keeps the cast valid.
  alignas(TOKEN_USER) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
  DWORD size = 0;
  wchar_t* text = nullptr;
  if (!GetTokenInformation(token.get(), TokenUser, user, sizeof user, &size) ||
      !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &text))
    return L"?";
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// One line per call: the path, then the SDDL in brackets or "-" without a
// descriptor.
std::string Describe(const std::vector<CreatedDirectoryCall>& calls) {
  std::string out;
  for (const CreatedDirectoryCall& call : calls) {
    // Example: a call on C:\x\no_descriptor without a descriptor gives "C:\x\no_descriptor -".
    out += Narrow(call.path) + " " + (call.has_descriptor ? "[" + Narrow(call.sddl) + "]" : "-") +
           "\n";
  }
  return out;
}

// What the stand-in asks for in folder, in its order.
std::string ExpectedCalls(const std::wstring& folder) {
  const std::wstring user = UserSid();
  return Describe({
      {folder + L"\\protected", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
      {folder + L"\\no_attributes", L"", false},
      {folder + L"\\no_descriptor", L"", false},
      {folder + L"\\null_dacl", L"D:NO_ACCESS_CONTROL", true},
      {folder + L"\\empty_dacl", L"D:P", true},
      {folder + L"\\self_relative_\u00e9\u4e2d",
       L"O:" + user + L"G:SYD:PAI(D;;SD;;;WD)(A;OICI;FA;;;" + user + L")(A;;0x1200a9;;;WD)", true},
  });
}

// The exit code travels as text, so a value above INT_MAX such as 3000000007 reaches the helper's
// wcstoul unchanged; the mode is appended only when given.
std::wstring StandIn(const std::wstring& folder, const std::wstring& exit_code,
                     const std::wstring& mode = L"") {
  return Quote(BinaryPath(L"create_directory_stand_in.exe")) + L" " + Quote(folder) + L" " +
         exit_code + (mode.empty() ? L"" : L" " + mode);
}

// The stand-in's report.txt: "elevated=<n> debugged=<n> pid=<id>".
std::string Report(const ScratchDirectory& folder) { return ReadFileBytes(folder / L"report.txt"); }

// In "parent" mode the helper makes child without attributes after its own directories, so that
// call comes last and shows "-". The copy it starts is not watched, yet its directories in child
// prove it ran.
TEST(CreateDirectorySpy, RecordsEveryCallWithItsDescriptorButNotThoseOfChildren) {
  ScratchDirectory folder(L"spy");
  DWORD exit_code = 0;
  std::vector<CreatedDirectoryCall> calls;
  ASSERT_TRUE(SpyOnCreateDirectory(StandIn(folder.path(), L"3000000007", L"parent"), nullptr,
                                   kTimeoutMs, &exit_code, &calls));
  // 3000000007 does not fit a signed 32-bit int, so this checks that the whole DWORD comes back.
  EXPECT_EQ(3000000007u, exit_code);
  EXPECT_EQ(ExpectedCalls(folder.path()) + Narrow(folder / L"child") + " -\n", Describe(calls));
  // Wine's default token is elevated, and the spy leaves it so.
  EXPECT_EQ(0u, Report(folder).find("elevated=1 debugged=1 ")) << Report(folder);
  // The child ran, and not under the debugger.
  const std::string child_report = ReadFileBytes(folder / L"child\\report.txt");
  EXPECT_EQ(0u, child_report.find("elevated=1 debugged=0 ")) << child_report;
  EXPECT_EQ(
      "empty_dacl no_attributes no_descriptor null_dacl protected report.txt "
      "self_relative_\xC3\xA9\xE4\xB8\xAD ",
      JoinedNames(DirectoryEntries(folder / L"child")));
}

TEST(CreateDirectorySpy, RunsWithTheTokenGiven) {
  KernelHandle own;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, own.receive()));
  TOKEN_LINKED_TOKEN linked = {};
  DWORD size = 0;
  // The test process's token is elevated, so it has a linked limited token; the handle it returns
  // is owned here and closed by KernelHandle.
  ASSERT_TRUE(GetTokenInformation(own.get(), TokenLinkedToken, &linked, sizeof linked, &size));
  KernelHandle limited(linked.LinkedToken);

  ScratchDirectory folder(L"spy");
  DWORD exit_code = 0;
  std::vector<CreatedDirectoryCall> calls;
  ASSERT_TRUE(SpyOnCreateDirectory(StandIn(folder.path(), L"0"), limited.get(), kTimeoutMs,
                                   &exit_code, &calls));
  EXPECT_EQ(0u, exit_code);
  EXPECT_EQ(ExpectedCalls(folder.path()), Describe(calls));
  // elevated=0 shows that the run used the given token and not the caller's.
  EXPECT_EQ(0u, Report(folder).find("elevated=0 debugged=1 ")) << Report(folder);
}

TEST(CreateDirectorySpy, KillsAProgramThatOutlivesTheTimeOutAndWatchesTheNextRun) {
  ScratchDirectory folder(L"spy");
  DWORD exit_code = 0;
  std::vector<CreatedDirectoryCall> calls;
  // The "hang" mode sleeps ten minutes, far beyond this timeout, so the spy must end the run
  // itself.
  EXPECT_FALSE(SpyOnCreateDirectory(StandIn(folder.path(), L"0", L"hang"), nullptr, kHangTimeoutMs,
                                    &exit_code, &calls));
  // The spy's exit code for a run it killed.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), exit_code);
  // Calls recorded before the kill are still returned.
  EXPECT_EQ(ExpectedCalls(folder.path()), Describe(calls));

  const std::string report = Report(folder);
  const size_t pid_at = report.find("pid=");
  ASSERT_NE(std::string::npos, pid_at) << report;
  // Skips the four characters of "pid=" and reads the decimal id that follows.
  const DWORD pid = static_cast<DWORD>(std::stoul(report.substr(pid_at + 4)));
  KernelHandle hung(OpenProcess(SYNCHRONIZE, FALSE, pid));
  // The process either no longer exists, so it cannot be opened, or its handle is already
  // signalled.
  EXPECT_TRUE(!hung.valid() || WaitForSingleObject(hung.get(), 0) == WAIT_OBJECT_0);

  // Nothing of the killed run is left to confuse the next one.
  ScratchDirectory next(L"spy");
  // exit_code and calls are reused, and the exact match below shows that the spy replaces calls
  // instead of appending to them.
  ASSERT_TRUE(
      SpyOnCreateDirectory(StandIn(next.path(), L"5"), nullptr, kTimeoutMs, &exit_code, &calls));
  EXPECT_EQ(5u, exit_code);
  EXPECT_EQ(ExpectedCalls(next.path()), Describe(calls));
}

TEST(CreateDirectorySpy, FailsForAProgramThatCannotStart) {
  DWORD exit_code = 0;
  // Starts with one element so that the empty check proves the spy clears calls when the start
  // fails.
  std::vector<CreatedDirectoryCall> calls(1);
  EXPECT_FALSE(SpyOnCreateDirectory(Quote(BinaryPath(L"no_such_program.exe")), nullptr, kTimeoutMs,
                                    &exit_code, &calls));
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace kavo_test
