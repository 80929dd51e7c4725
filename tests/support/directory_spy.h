// The directory spy (directory_spy.exe, built for each machine whose
// programs it watches) from a test: it runs a program under the debugging
// API and reports every directory the program asks the system to create,
// with the security descriptor handed over. Wine keeps none on disk to read
// back, so the call is where a test sees what a program asked for.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace kavo_test {

struct CreatedDirectoryCall {
  std::wstring path;  // the directory's full path, as the system resolves it
  // Owner, group, DACL with its control flags, and the mandatory label in
  // SDDL, for example "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" or, with a
  // label, "...S:(ML;OICI;NW;;;S-1-16-12288)" (its level always as a SID);
  // empty without a descriptor, and "<unreadable>" when it could not be
  // read.
  std::wstring sddl;
  bool has_descriptor = false;  // false without one
};

// Runs command_line under spy (the path of a directory_spy.exe) until it
// exits. The spy is started with CreateProcessW, or with
// CreateProcessAsUserW when token (a primary token) is not null, and starts
// the program in turn, so that both run with that token. *exit_code gets the
// program's exit code and *calls its directory creations in order. False
// when the program could not be started, not be watched to its end, or did
// not end within timeout_ms (it is then killed and *exit_code is
// WAIT_TIMEOUT); *calls then holds what was seen until then. The program is
// never left running.
bool SpyOnDirectoryCreation(const std::wstring& spy, const std::wstring& command_line,
                            HANDLE token, DWORD timeout_ms, DWORD* exit_code,
                            std::vector<CreatedDirectoryCall>* calls);

}  // namespace kavo_test
