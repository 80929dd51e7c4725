/*
 * Runs a program under the Win32 debugging API and records every call it makes to kernel32's
 * CreateDirectoryW, reading the path and security descriptor straight from the child's memory.
 * Watch answers each debug event: the load of the module that holds CreateDirectoryW at this
 * process's base plants an int3 on the function's first byte. Each hit records the call, puts the
 * first byte back and single-steps it with the trap flag. The following single-step event clears
 * the flag and plants the int3 again. SpyOnCreateDirectory owns the event loop, the deadline and
 * the killing, and answers events until the exit event arrives.
 */
#include "tests/support/create_directory_spy.h"

#include <sddl.h>

#include <cstring>

#include "control/scoped_handle.h"

#if !defined(__x86_64__)
#error "The spy reads the x86_64 calling convention's registers."
#endif

namespace kavo_test {
namespace {

// The x86 one-byte breakpoint instruction written over the function's first byte.
constexpr BYTE kInt3 = 0xCC;
// The EFlags bit that makes the CPU raise a single-step exception after one instruction.
constexpr DWORD kTrapFlag = 0x100;
// How long to keep waiting for events, and for the process to end, once it has been terminated.
constexpr DWORD kDrainMs = 30000;
const wchar_t kUnreadable[] = L"<unreadable>";

// A partial read counts as failure, and address 0 is refused without asking the system.
bool Read(HANDLE process, ULONG_PTR address, void* out, SIZE_T size) {
  SIZE_T done = 0;
  return address != 0 &&
         ReadProcessMemory(process, reinterpret_cast<const void*>(address), out, size, &done) &&
         done == size;
}

// The instruction cache is flushed so the child cannot run the byte that was there before.
bool WriteCodeByte(HANDLE process, ULONG_PTR address, BYTE byte) {
  void* at = reinterpret_cast<void*>(address);
  SIZE_T done = 0;
  return WriteProcessMemory(process, at, &byte, 1, &done) && done == 1 &&
         FlushInstructionCache(process, at, 1);
}

// The child's bytes at address equal this process's own there.
bool SameBytes(HANDLE process, ULONG_PTR address, SIZE_T size) {
  std::vector<BYTE> theirs(size);
  return Read(process, address, theirs.data(), size) &&
         std::memcmp(theirs.data(), reinterpret_cast<const void*>(address), size) == 0;
}

// False when the read fails or no terminator appears within 32768 units; *out then holds what was
// read so far.
bool ReadPath(HANDLE process, ULONG_PTR address, std::wstring* out) {
  constexpr size_t kMaxChars = 32768;
  constexpr ULONG_PTR kPage = 4096;
  out->clear();
  while (out->size() < kMaxChars) {
    // Never past the page the string is known to reach: the next one may not exist.
    wchar_t chunk[kPage / sizeof(wchar_t)];
    // Reads only up to the end of the current page, rounded down to whole units. For example, an
    // address 6 bytes before a page end gives 6 bytes, three units; an address 1 byte before it
    // rounds to 0 and is raised to one unit below.
    SIZE_T bytes = (kPage - address % kPage) & ~static_cast<SIZE_T>(1);
    if (bytes == 0) bytes = sizeof(wchar_t);
    if (!Read(process, address, chunk, bytes)) return false;
    for (size_t i = 0; i < bytes / sizeof(wchar_t); ++i) {
      if (chunk[i] == L'\0') return true;
      out->push_back(chunk[i]);
    }
    address += bytes;
  }
  return false;
}

bool ReadSid(HANDLE process, ULONG_PTR address, std::vector<BYTE>* sid) {
  BYTE head[8];  // revision, sub-authority count, identifier authority
  // head[1] is the sub-authority count; capping it at SID_MAX_SUB_AUTHORITIES bounds the second
  // read to 8 + 15 * 4 bytes.
  if (!Read(process, address, head, sizeof head) || head[1] > SID_MAX_SUB_AUTHORITIES) return false;
  sid->resize(sizeof head + head[1] * sizeof(DWORD));
  return Read(process, address, sid->data(), sid->size()) && IsValidSid(sid->data());
}

bool ReadAcl(HANDLE process, ULONG_PTR address, std::vector<BYTE>* acl) {
  ACL head;
  // AclSize comes from the child, so it must at least cover the header before the whole list is
  // read and validated.
  if (!Read(process, address, &head, sizeof head) || head.AclSize < sizeof head) return false;
  acl->resize(head.AclSize);
  return Read(process, address, acl->data(), acl->size()) &&
         IsValidAcl(reinterpret_cast<PACL>(acl->data()));
}

// The descriptor at address, absolute or self-relative, laid out again here
// as one self-relative block without its SACL.
bool ReadDescriptor(HANDLE process, ULONG_PTR address, std::vector<BYTE>* block) {
  SECURITY_DESCRIPTOR_RELATIVE head;
  if (!Read(process, address, &head, sizeof head)) return false;
  ULONG_PTR owner = 0, group = 0, dacl = 0;
  // Self-relative offsets count from the descriptor's own address; an absolute descriptor holds
  // pointers into the child's address space, used here as addresses to read from.
  if (head.Control & SE_SELF_RELATIVE) {
    owner = head.Owner ? address + head.Owner : 0;
    group = head.Group ? address + head.Group : 0;
    dacl = head.Dacl ? address + head.Dacl : 0;
  } else {
    SECURITY_DESCRIPTOR absolute;
    if (!Read(process, address, &absolute, sizeof absolute)) return false;
    owner = reinterpret_cast<ULONG_PTR>(absolute.Owner);
    group = reinterpret_cast<ULONG_PTR>(absolute.Group);
    dacl = reinterpret_cast<ULONG_PTR>(absolute.Dacl);
  }
  // Without SE_DACL_PRESENT any DACL pointer is ignored. A present DACL with a null pointer also
  // stays 0, so it is rebuilt below as a null DACL.
  if (!(head.Control & SE_DACL_PRESENT)) dacl = 0;

  std::vector<BYTE> owner_sid, group_sid, acl;
  if ((owner && !ReadSid(process, owner, &owner_sid)) ||
      (group && !ReadSid(process, group, &group_sid)) || (dacl && !ReadAcl(process, dacl, &acl)))
    return false;

  SECURITY_DESCRIPTOR_RELATIVE out = {};
  out.Revision = head.Revision;
  // The SACL is never read, so its flag is dropped to keep the new block consistent.
  out.Control = (head.Control | SE_SELF_RELATIVE) & ~SE_SACL_PRESENT;
  block->assign(sizeof out, 0);
  auto append = [block](const std::vector<BYTE>& part) -> DWORD {
    if (part.empty()) return 0;  // absent, or a present null DACL
    const DWORD offset = static_cast<DWORD>(block->size());
    block->insert(block->end(), part.begin(), part.end());
    return offset;
  };
  out.Owner = append(owner_sid);
  out.Group = append(group_sid);
  out.Dacl = append(acl);
  // The header is copied in last because its offsets are known only after every part has been
  // appended.
  std::memcpy(block->data(), &out, sizeof out);
  return IsValidSecurityDescriptor(block->data());
}

std::wstring Sddl(std::vector<BYTE>& descriptor) {
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor.data(), SDDL_REVISION_1,
          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          &text, nullptr))
    return kUnreadable;
  std::wstring sddl(text);
  LocalFree(text);
  // Wine writes a null DACL (everyone has every right) as "D:", the same as
  // an empty one (nobody has any).
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  // Appending the marker keeps a null DACL apart from an empty one in the recorded text.
  if (GetSecurityDescriptorDacl(descriptor.data(), &present, &acl, &defaulted) && present &&
      acl == nullptr && sddl.find(L"NO_ACCESS_CONTROL") == std::wstring::npos)
    sddl += L"NO_ACCESS_CONTROL";
  return sddl;
}

// What one CreateDirectoryW call was given: RCX the path, RDX the attributes.
CreatedDirectoryCall ReadCall(HANDLE process, const CONTEXT& context) {
  CreatedDirectoryCall call;
  // An unreadable path is kept as the marker, and the attributes are still read.
  if (!ReadPath(process, context.Rcx, &call.path)) call.path = kUnreadable;
  SECURITY_ATTRIBUTES attributes = {};
  if (context.Rdx == 0) return call;
  // Attributes that exist but cannot be read still count as a descriptor, recorded as unreadable.
  if (!Read(process, context.Rdx, &attributes, sizeof attributes)) {
    call.has_descriptor = true;
    call.sddl = kUnreadable;
    return call;
  }
  if (attributes.lpSecurityDescriptor == nullptr) return call;
  call.has_descriptor = true;
  std::vector<BYTE> descriptor;
  call.sddl = ReadDescriptor(process, reinterpret_cast<ULONG_PTR>(attributes.lpSecurityDescriptor),
                             &descriptor)
                  ? Sddl(descriptor)
                  : kUnreadable;
  return call;
}

// One debugged run: the breakpoint on CreateDirectoryW and what it saw.
class Watch {
 public:
  Watch(HANDLE process, std::vector<CreatedDirectoryCall>* calls)
      : process_(process), calls_(calls) {
    // The child resolves kernel32's export to the same address as this
    // process does, provided the module holding it loads at the same base
    // there: checked when it loads.
    target_ = reinterpret_cast<ULONG_PTR>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateDirectoryW"));
    // If the export or its module is not found, module_base_ stays 0, located() is false and the
    // caller kills the child at once.
    HMODULE module = nullptr;
    if (target_ != 0 && GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                           reinterpret_cast<const wchar_t*>(target_), &module)) {
      module_base_ = reinterpret_cast<ULONG_PTR>(module);
      // The byte to restore at each hit comes from this process's copy, which Plant checks against
      // the child's.
      original_ = *reinterpret_cast<const BYTE*>(target_);
    }
  }

  // The continue status for the event.
  DWORD Handle(const DEBUG_EVENT& event) {
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT: {
        // The system hands the debugger the image file handles; wrapping them closes them when the
        // case returns.
        const KernelHandle image(event.u.CreateProcessInfo.hFile);  // ours to close
        return DBG_CONTINUE;
      }
      case LOAD_DLL_DEBUG_EVENT: {
        const KernelHandle image(event.u.LoadDll.hFile);
        // Only the module loading at this process's base gets the breakpoint; a load elsewhere
        // leaves it unplanted.
        if (reinterpret_cast<ULONG_PTR>(event.u.LoadDll.lpBaseOfDll) == module_base_) Plant();
        return DBG_CONTINUE;
      }
      case EXCEPTION_DEBUG_EVENT:
        return OnException(event.dwThreadId, event.u.Exception.ExceptionRecord);
      case EXIT_PROCESS_DEBUG_EVENT:
        exited_ = true;
        exit_code_ = event.u.ExitProcess.dwExitCode;
        return DBG_CONTINUE;
      default:
        return DBG_CONTINUE;
    }
  }

  bool located() const { return module_base_ != 0; }
  bool failed() const { return failed_; }
  bool planted() const { return planted_; }
  bool exited() const { return exited_; }
  DWORD exit_code() const { return exit_code_; }

 private:
  void Plant() {
    // Same image at the same base: its headers and the function's first
    // bytes are this process's own.
    if (!SameBytes(process_, module_base_, 512) || !SameBytes(process_, target_, 16) ||
        !WriteCodeByte(process_, target_, kInt3)) {
      failed_ = true;
      return;
    }
    planted_ = true;
  }

  DWORD OnException(DWORD thread_id, const EXCEPTION_RECORD& record) {
    const ULONG_PTR address = reinterpret_cast<ULONG_PTR>(record.ExceptionAddress);
    // The checks run in this order: our breakpoint, then the pending single step, then the first
    // other breakpoint, taken to be the loader's. Anything else goes back to the child unhandled.
    if (record.ExceptionCode == EXCEPTION_BREAKPOINT && planted_ && address == target_)
      return OnCall(thread_id);
    if (record.ExceptionCode == EXCEPTION_SINGLE_STEP && thread_id == stepping_thread_)
      return OnStepped(thread_id);
    if (record.ExceptionCode == EXCEPTION_BREAKPOINT && !loader_breakpoint_seen_) {
      loader_breakpoint_seen_ = true;  // the loader's own, once the process is ready
      return DBG_CONTINUE;
    }
    return DBG_EXCEPTION_NOT_HANDLED;
  }

  // At the breakpoint: record the call, put the first instruction back and
  // run just that one instruction.
  DWORD OnCall(DWORD thread_id) {
    KernelHandle thread(OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, thread_id));
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    if (!thread.valid() || !GetThreadContext(thread.get(), &context)) return Fail();
    calls_->push_back(ReadCall(process_, context));
    // After an int3, Rip points one byte past it, so it is moved back to run the restored
    // instruction.
    context.Rip = target_;
    context.EFlags |= kTrapFlag;
    if (!WriteCodeByte(process_, target_, original_) || !SetThreadContext(thread.get(), &context))
      return Fail();
    // Remembers which thread is stepping; the single-step event from that thread re-plants the
    // breakpoint.
    stepping_thread_ = thread_id;
    return DBG_CONTINUE;
  }

  DWORD OnStepped(DWORD thread_id) {
    // Zero means no thread is stepping, so later single-step events go to the child as unhandled.
    stepping_thread_ = 0;
    KernelHandle thread(OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, thread_id));
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    if (!thread.valid() || !GetThreadContext(thread.get(), &context)) return Fail();
    context.EFlags &= ~kTrapFlag;
    if (!SetThreadContext(thread.get(), &context) || !WriteCodeByte(process_, target_, kInt3))
      return Fail();
    return DBG_CONTINUE;
  }

  // Continues rather than stopping, so the loop can still reach the exit event; the caller kills
  // the child on failed().
  DWORD Fail() {
    failed_ = true;
    return DBG_CONTINUE;
  }

  HANDLE process_;
  std::vector<CreatedDirectoryCall>* calls_;
  ULONG_PTR target_ = 0;
  ULONG_PTR module_base_ = 0;
  BYTE original_ = 0;
  bool planted_ = false;
  bool loader_breakpoint_seen_ = false;
  DWORD stepping_thread_ = 0;
  bool failed_ = false;
  bool exited_ = false;
  DWORD exit_code_ = 0;
};

}  // namespace

bool SpyOnCreateDirectory(const std::wstring& command_line, HANDLE token, DWORD timeout_ms,
                          DWORD* exit_code, std::vector<CreatedDirectoryCall>* calls) {
  *exit_code = 0xFFFFFFFF;
  calls->clear();
  // CreateProcessW may modify the command line, so it gets a writable, terminated copy.
  std::vector<wchar_t> command(command_line.begin(), command_line.end());
  command.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  // Only this process: setup and whatever else it starts run undisturbed.
  const DWORD flags = DEBUG_ONLY_THIS_PROCESS;
  const BOOL started = token == nullptr
                           ? CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags,
                                            nullptr, nullptr, &startup, &info)
                           : CreateProcessAsUserW(token, nullptr, command.data(), nullptr, nullptr,
                                                  FALSE, flags, nullptr, nullptr, &startup, &info);
  if (!started) return false;
  KernelHandle process(info.hProcess);
  KernelHandle thread(info.hThread);

  Watch watch(process.get(), calls);
  // Even when killed at once, the loop below still drains events until the exit event.
  bool killed = !watch.located();
  if (killed) TerminateProcess(process.get(), WAIT_TIMEOUT);
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  // Every event is answered until the process's exit event: one left in the
  // queue would reach the next run of this thread.
  while (!watch.exited()) {
    const ULONGLONG now = GetTickCount64();
    // After a kill each wait is the drain time; otherwise it is the time left before the deadline,
    // or 0 once it has passed.
    const DWORD wait = killed ? kDrainMs : now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    DEBUG_EVENT event = {};
    if (!WaitForDebugEvent(&event, wait)) {
      // No event came within the drain time after a kill, so the debugger detaches instead of
      // looping.
      if (killed) {  // never seen; give the process up rather than wait forever
        DebugActiveProcessStop(info.dwProcessId);
        break;
      }
      // The deadline passed: the child is terminated and the loop keeps draining until the exit
      // event.
      TerminateProcess(process.get(), WAIT_TIMEOUT);
      killed = true;
      continue;
    }
    // Events from any other process are continued without going through Watch.
    const DWORD status = event.dwProcessId == info.dwProcessId ? watch.Handle(event) : DBG_CONTINUE;
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    if (watch.failed() && !killed) {
      TerminateProcess(process.get(), WAIT_TIMEOUT);
      killed = true;
    }
  }
  WaitForSingleObject(process.get(), kDrainMs);
  *exit_code = killed ? WAIT_TIMEOUT : watch.exit_code();
  // A run in which the breakpoint was never planted returns false even when the program exited on
  // its own.
  return !killed && watch.exited() && watch.planted();
}

}  // namespace kavo_test
