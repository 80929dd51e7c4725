// A whole run's work directory grants what the run's token calls for: the
// installer runs under the directory spy with a token made for the case, and
// the descriptor it hands over with the directory's creation is compared
// (Wine keeps none on disk to read back). SYSTEM's token cannot be made
// here; its descriptor is checked as built, beside the others, in the work
// directory's own tests.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/directory_spy.h"
#include "tests/support/programs_under_test.h"
#include "tests/support/test_support.h"

using namespace kavo_test;

namespace {

constexpr DWORD kSetupExitCode = 7;

// The DACL part of sddl as this system writes it back (aliases such as SY
// and BA), followed by the label part as given.
std::wstring Canonical(const std::wstring& sddl) {
  const size_t label_at = sddl.find(L"S:");
  const std::wstring dacl = sddl.substr(0, label_at);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(dacl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return L"<unparsable " + sddl + L">";
  wchar_t* text = nullptr;
  std::wstring result;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    result = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  return label_at == std::wstring::npos ? result : result + sddl.substr(label_at);
}

TEST(Elevation, WorkDirectoryGrantsWhatTheRunsTokenCallsFor) {
  ASSERT_TRUE(ProgramsAreOfTheNamedBuild());
  struct Case {
    const char* label;
    TestToken::Kind kind;
  } cases[] = {
      {"elevated administrator", TestToken::kElevatedAdministrator},
      {"token that is not elevated", TestToken::kUnelevated},
      {"elevated token outside Administrators", TestToken::kElevatedOutsideAdministrators},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TestToken token(c.kind);
    ASSERT_NE(token.get(), nullptr) << token.problem();
    const std::wstring user = token.UserSid();
    ASSERT_FALSE(user.empty());
    std::wstring expected;
    switch (c.kind) {
      case TestToken::kElevatedAdministrator:
        expected = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;RC;;;S-1-3-4)";
        break;
      case TestToken::kUnelevated:
        expected = L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
        break;
      case TestToken::kElevatedOutsideAdministrators:
        // Everything but deleting children and rewriting the DACL or the
        // owner, and a no-write-up label at the token's level that keeps its
        // unelevated twin (the same user) out.
        ASSERT_FALSE(token.IntegritySid().empty());
        expected = L"D:P(A;OICI;0x1301bf;;;" + user +
                   L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;RC;;;S-1-3-4)S:(ML;OICI;NW;;;" +
                   token.IntegritySid() + L")";
        break;
    }

    ScratchDirectory temp(L"elevation");
    TempFolderOverride temp_folder(temp.path());
    ScopedEnvironmentVariable exit_code_variable(L"KAVO_SETUP_EXIT_CODE",
                                                 std::to_wstring(kSetupExitCode));
    DWORD exit_code = 0;
    std::vector<CreatedDirectoryCall> calls;
    ASSERT_TRUE(SpyOnDirectoryCreation(Program(L"directory_spy.exe"),
                                       Quote(Program(L"installer_typical.exe")),
                                       token.get(), 120000, &exit_code, &calls));
    // The run works with the directory it made.
    EXPECT_EQ(exit_code, kSetupExitCode);
    EXPECT_EQ(JoinedNames(DirectoryEntries(temp.path())), "");

    std::vector<CreatedDirectoryCall> work_directories;
    for (const CreatedDirectoryCall& call : calls) {
      if (call.path.find(L"\\OV_") != std::wstring::npos) work_directories.push_back(call);
    }
    ASSERT_EQ(work_directories.size(), 1u);
    // Made in the temporary folder the run was given.
    const std::wstring& made = work_directories[0].path;
    EXPECT_EQ(lstrcmpiW(made.substr(0, made.rfind(L'\\')).c_str(), temp.path().c_str()), 0)
        << Narrow(made);
    ASSERT_TRUE(work_directories[0].has_descriptor);
    // The whole descriptor is the DACL and the label: no owner or group of
    // its own.
    EXPECT_EQ(Narrow(Canonical(work_directories[0].sddl)), Narrow(Canonical(expected)));
  }
}

}  // namespace
