// A whole run's work directory grants what the run's token calls for: with
// an elevated token (Wine's default) SYSTEM and Administrators only, with
// the same user's unelevated token also that user.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/create_directory_spy.h"
#include "tests/support/test_support.h"

using namespace kavo_test;

namespace {

constexpr DWORD kSetupExitCode = 7;

// The process token, or (linked) the unelevated token linked to it.
class Token {
 public:
  explicit Token(bool linked) {
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) return;
    if (!linked) {
      handle_ = own;
      return;
    }
    TOKEN_LINKED_TOKEN link = {};
    DWORD size = sizeof link;
    if (GetTokenInformation(own, TokenLinkedToken, &link, size, &size)) handle_ = link.LinkedToken;
    CloseHandle(own);
  }
  ~Token() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  HANDLE get() const { return handle_; }

  bool Elevated() const {
    TOKEN_ELEVATION elevation = {};
    DWORD size = sizeof elevation;
    return GetTokenInformation(handle_, TokenElevation, &elevation, size, &size) &&
           elevation.TokenIsElevated != 0;
  }
  std::wstring UserSid() const {
    alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    wchar_t* text = nullptr;
    if (!GetTokenInformation(handle_, TokenUser, buffer, size, &size) ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text))
      return std::wstring();
    std::wstring result = text;
    LocalFree(text);
    return result;
  }

 private:
  HANDLE handle_ = nullptr;
};

// sddl as this system writes it back (aliases such as SY and BA).
std::wstring Canonical(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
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
  return result;
}

TEST(Elevation, WorkDirectoryGrantsWhatTheRunsTokenCallsFor) {
  struct Case {
    const char* label;
    bool linked;
    bool elevated;
  } cases[] = {
      {"elevated token", false, true},
      {"the same user's unelevated token", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Token token(c.linked);
    ASSERT_NE(token.get(), nullptr);
    ASSERT_EQ(token.Elevated(), c.elevated);
    const std::wstring user = token.UserSid();
    ASSERT_FALSE(user.empty());
    const std::wstring expected =
        Canonical(c.elevated ? L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;RC;;;S-1-3-4)"
                             : L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");

    ScratchDirectory temp(L"elevation");
    TempFolderOverride temp_folder(temp.path());
    ScopedEnvironmentVariable exit_code_variable(L"KAVO_SETUP_EXIT_CODE",
                                                 std::to_wstring(kSetupExitCode));
    DWORD exit_code = 0;
    std::vector<CreatedDirectoryCall> calls;
    ASSERT_TRUE(SpyOnCreateDirectory(Quote(BinaryPath(L"planting_installer.exe")),
                                     c.linked ? token.get() : nullptr, 120000, &exit_code,
                                     &calls));
    EXPECT_EQ(exit_code, kSetupExitCode);

    std::vector<CreatedDirectoryCall> work_directories;
    for (const CreatedDirectoryCall& call : calls) {
      if (call.path.find(temp.path() + L"\\OV_") == 0) work_directories.push_back(call);
    }
    ASSERT_EQ(work_directories.size(), 1u);
    ASSERT_TRUE(work_directories[0].has_descriptor);
    // The whole descriptor is the DACL: no owner or group of its own.
    EXPECT_EQ(Narrow(work_directories[0].sddl), Narrow(expected));
  }
}

}  // namespace
