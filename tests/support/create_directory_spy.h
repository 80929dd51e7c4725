// Watches a Windows program from outside and records the directories it asks
// CreateDirectoryW to make, with the security descriptor it hands over.
//
// Wine keeps no security descriptors on disk (it maps a DACL to Unix mode
// bits and builds one back from them), so reading a directory's DACL back
// cannot show what a program asked for. The call itself can: the program is
// run under the Win32 debugging API with a breakpoint on CreateDirectoryW.
//
// x86_64 only (arguments are read from RCX and RDX). Calls are seen when they
// go through kernel32's CreateDirectoryW as the program itself resolves it
// (its own imports, GetProcAddress, and other DLLs importing it from
// kernel32); kernelbase's internal calls, CreateDirectoryA/ExW and the
// programs the watched one starts are not watched. The breakpoint is lifted
// for one instruction after each hit: a second thread entering the function
// at exactly that moment would go unseen.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace kavo_test {

struct CreatedDirectoryCall {
  std::wstring path;  // as passed (UTF-16)
  // Owner, group, DACL and its control flags in SDDL, for example
  // "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"; empty without a descriptor, and
  // "<unreadable>" when the descriptor could not be read from the program.
  std::wstring sddl;
  // False for a null SECURITY_ATTRIBUTES or a null lpSecurityDescriptor.
  bool has_descriptor = false;
};

// Runs command_line under DEBUG_ONLY_THIS_PROCESS until it exits, started
// with CreateProcessW, or with CreateProcessAsUserW when token (a primary
// token) is not null. *exit_code gets the program's exit code and *calls
// every CreateDirectoryW call in order. False when the program could not be
// started, not be watched to its end, or did not end within timeout_ms (it is
// then killed and *exit_code is WAIT_TIMEOUT); the calls seen until then are
// kept. The program is never left running.
bool SpyOnCreateDirectory(const std::wstring& command_line, HANDLE token, DWORD timeout_ms,
                          DWORD* exit_code, std::vector<CreatedDirectoryCall>* calls);

}  // namespace kavo_test
