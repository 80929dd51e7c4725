// directory_spy.exe <report> <timeout ms> <command line>
//
// Runs the command line under the Win32 debugging API and records every
// directory the program asks the system to create, with the security
// descriptor it hands over. Wine keeps no security descriptors on disk (it
// maps a DACL to Unix mode bits and builds one back from them), so reading a
// directory's security back cannot show what a program asked for; the call
// can.
//
// Every creation of a directory ends in ntdll's NtCreateFile (from
// CreateDirectoryW and its relatives as well as from direct calls), so the
// breakpoint is there: a call counts when its options ask for a directory and
// its disposition may create one (FILE_CREATE, FILE_OPEN_IF). The spy is
// built for each machine it watches, 32-bit for the shipped program: it reads
// the arguments where its own calling convention puts them, and relies on the
// watched program's ntdll lying at the same address as its own (checked).
// Only the started program is watched, not the programs it starts. The
// breakpoint is lifted for one instruction after each hit: a second thread
// entering the function at exactly that moment would go unseen.
//
// The report (UTF-8) starts with "exit <code>" when the program was watched
// to its end, "timeout" when it was killed after <timeout ms>, or "failed
// <what>"; then one line per call, in order:
//   call<TAB><path><TAB><1 with a descriptor, else 0><TAB><SDDL>
// <path> is the directory's full path (a name relative to an open folder is
// joined to that folder's path); the SDDL holds the owner, group, DACL with
// its control flags and the mandatory label, or "<unreadable>". Exit code 0
// with "exit", 1 otherwise. The program is never left running.
#include <windows.h>
#include <sddl.h>
#include <winternl.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "control/scoped_handle.h"

namespace {

constexpr BYTE kInt3 = 0xCC;
constexpr DWORD kTrapFlag = 0x100;
constexpr DWORD kDrainMs = 30000;
const wchar_t kUnreadable[] = L"<unreadable>";
// NtCreateFile's dispositions and options, as the native API defines them.
constexpr ULONG kFileCreate = 2;
constexpr ULONG kFileOpenIf = 3;
constexpr ULONG kDirectoryFile = 0x1;

bool Read(HANDLE process, ULONG_PTR address, void* out, SIZE_T size) {
  SIZE_T done = 0;
  return address != 0 &&
         ReadProcessMemory(process, reinterpret_cast<const void*>(address), out, size, &done) &&
         done == size;
}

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

bool ReadSid(HANDLE process, ULONG_PTR address, std::vector<BYTE>* sid) {
  BYTE head[8];  // revision, sub-authority count, identifier authority
  if (!Read(process, address, head, sizeof head) || head[1] > SID_MAX_SUB_AUTHORITIES) return false;
  sid->resize(sizeof head + head[1] * sizeof(DWORD));
  return Read(process, address, sid->data(), sid->size()) && IsValidSid(sid->data());
}

bool ReadAcl(HANDLE process, ULONG_PTR address, std::vector<BYTE>* acl) {
  ACL head;
  if (!Read(process, address, &head, sizeof head) || head.AclSize < sizeof head) return false;
  acl->resize(head.AclSize);
  return Read(process, address, acl->data(), acl->size()) &&
         IsValidAcl(reinterpret_cast<PACL>(acl->data()));
}

// The descriptor at address, absolute or self-relative, laid out again here
// as one self-relative block.
bool ReadDescriptor(HANDLE process, ULONG_PTR address, std::vector<BYTE>* block) {
  SECURITY_DESCRIPTOR_RELATIVE head;
  if (!Read(process, address, &head, sizeof head)) return false;
  ULONG_PTR owner = 0, group = 0, dacl = 0, sacl = 0;
  if (head.Control & SE_SELF_RELATIVE) {
    owner = head.Owner ? address + head.Owner : 0;
    group = head.Group ? address + head.Group : 0;
    dacl = head.Dacl ? address + head.Dacl : 0;
    sacl = head.Sacl ? address + head.Sacl : 0;
  } else {
    SECURITY_DESCRIPTOR absolute;
    if (!Read(process, address, &absolute, sizeof absolute)) return false;
    owner = reinterpret_cast<ULONG_PTR>(absolute.Owner);
    group = reinterpret_cast<ULONG_PTR>(absolute.Group);
    dacl = reinterpret_cast<ULONG_PTR>(absolute.Dacl);
    sacl = reinterpret_cast<ULONG_PTR>(absolute.Sacl);
  }
  if (!(head.Control & SE_DACL_PRESENT)) dacl = 0;
  if (!(head.Control & SE_SACL_PRESENT)) sacl = 0;

  std::vector<BYTE> owner_sid, group_sid, dacl_bytes, sacl_bytes;
  if ((owner && !ReadSid(process, owner, &owner_sid)) ||
      (group && !ReadSid(process, group, &group_sid)) ||
      (dacl && !ReadAcl(process, dacl, &dacl_bytes)) ||
      (sacl && !ReadAcl(process, sacl, &sacl_bytes)))
    return false;

  SECURITY_DESCRIPTOR_RELATIVE out = {};
  out.Revision = head.Revision;
  out.Control = head.Control | SE_SELF_RELATIVE;
  block->assign(sizeof out, 0);
  auto append = [block](const std::vector<BYTE>& part) -> DWORD {
    if (part.empty()) return 0;  // absent, or a present null ACL
    const DWORD offset = static_cast<DWORD>(block->size());
    block->insert(block->end(), part.begin(), part.end());
    return offset;
  };
  out.Owner = append(owner_sid);
  out.Group = append(group_sid);
  out.Dacl = append(dacl_bytes);
  out.Sacl = append(sacl_bytes);
  std::memcpy(block->data(), &out, sizeof out);
  return IsValidSecurityDescriptor(block->data());
}

// The mandatory labels of a SACL as "S:(ML;<inheritance>;<policy>;;;<level
// SID>)...", written here because not every platform's SDDL writer knows
// them (Wine 8 writes them as other entries).
std::wstring Labels(PACL sacl) {
  std::wstring text;
  for (DWORD i = 0; sacl != nullptr && i < sacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(sacl, i, &entry)) return kUnreadable;
    const auto* ace = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(entry);
    if (ace->Header.AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
    wchar_t* level = nullptr;
    if (!ConvertSidToStringSidW(const_cast<DWORD*>(&ace->SidStart), &level)) return kUnreadable;
    const BYTE flags = ace->Header.AceFlags;
    const DWORD policy = ace->Mask;
    text += std::wstring(L"(ML;") + (flags & OBJECT_INHERIT_ACE ? L"OI" : L"") +
            (flags & CONTAINER_INHERIT_ACE ? L"CI" : L"") + L";" +
            (policy & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP ? L"NW" : L"") +
            (policy & SYSTEM_MANDATORY_LABEL_NO_READ_UP ? L"NR" : L"") +
            (policy & SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP ? L"NX" : L"") + L";;;" + level + L")";
    LocalFree(level);
  }
  return text.empty() ? text : L"S:" + text;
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
  if (GetSecurityDescriptorDacl(descriptor.data(), &present, &acl, &defaulted) && present &&
      acl == nullptr && sddl.find(L"NO_ACCESS_CONTROL") == std::wstring::npos) {
    const size_t dacl_at = sddl.find(L"D:");
    if (dacl_at != std::wstring::npos) sddl.insert(dacl_at + 2, L"NO_ACCESS_CONTROL");
  }
  PACL sacl = nullptr;
  if (GetSecurityDescriptorSacl(descriptor.data(), &present, &sacl, &defaulted) && present)
    sddl += Labels(sacl);
  return sddl;
}

// A path as the file system resolves it, without "\\?\".
std::wstring DosPath(std::wstring path) {
  if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) return L"\\\\" + path.substr(8);
  if (path.compare(0, 4, L"\\\\?\\") == 0 || path.compare(0, 4, L"\\??\\") == 0)
    return path.substr(4);
  return path;
}

// The path of a handle of the watched program.
std::wstring PathOfHandle(HANDLE process, HANDLE theirs) {
  HANDLE ours = nullptr;
  if (!DuplicateHandle(process, theirs, GetCurrentProcess(), &ours, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return kUnreadable;
  const KernelHandle owned(ours);
  wchar_t buffer[32768];
  const DWORD n = GetFinalPathNameByHandleW(ours, buffer, 32768, FILE_NAME_NORMALIZED);
  return n > 0 && n < 32768 ? DosPath(std::wstring(buffer, n)) : kUnreadable;
}

// The arguments of one NtCreateFile call, where this machine's calling
// convention puts them at the function's first instruction.
struct CreateArguments {
  ULONG_PTR object_attributes = 0;
  ULONG disposition = 0;
  ULONG options = 0;
};

bool ReadArguments(HANDLE process, const CONTEXT& context, CreateArguments* arguments) {
#if defined(__x86_64__)
  // RCX, RDX, R8, R9, then the stack above the return address and the
  // callee's 32 bytes of home space.
  arguments->object_attributes = context.R8;
  ULONG_PTR stack[5];  // allocation size, attributes, sharing, disposition, options
  if (!Read(process, context.Rsp + 0x28, stack, sizeof stack)) return false;
  arguments->disposition = static_cast<ULONG>(stack[3]);
  arguments->options = static_cast<ULONG>(stack[4]);
  return true;
#elif defined(__i386__)
  // stdcall: every argument on the stack above the return address.
  DWORD stack[10];
  if (!Read(process, context.Esp, stack, sizeof stack)) return false;
  arguments->object_attributes = stack[3];
  arguments->disposition = stack[8];
  arguments->options = stack[9];
  return true;
#else
#error "The spy reads the arguments of x86 and x86_64 calls only."
#endif
}

struct Call {
  std::wstring path;
  bool has_descriptor = false;
  std::wstring sddl;
};

// What one creation was given: the name (relative to a folder or not) and
// the descriptor in the object attributes.
Call ReadCall(HANDLE process, const OBJECT_ATTRIBUTES& object) {
  Call call;
  UNICODE_STRING name = {};
  std::vector<wchar_t> text;
  if (object.ObjectName == nullptr ||
      !Read(process, reinterpret_cast<ULONG_PTR>(object.ObjectName), &name, sizeof name) ||
      (name.Length > 0 &&
       (text.resize(name.Length / sizeof(wchar_t)),
        !Read(process, reinterpret_cast<ULONG_PTR>(name.Buffer), text.data(), name.Length)))) {
    call.path = kUnreadable;
  } else {
    call.path.assign(text.begin(), text.end());
    if (object.RootDirectory != nullptr) {
      std::wstring folder = PathOfHandle(process, object.RootDirectory);
      if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
      call.path = folder + call.path;
    } else {
      call.path = DosPath(call.path);
    }
  }
  if (object.SecurityDescriptor == nullptr) return call;
  call.has_descriptor = true;
  std::vector<BYTE> descriptor;
  call.sddl = ReadDescriptor(process, reinterpret_cast<ULONG_PTR>(object.SecurityDescriptor),
                             &descriptor)
                  ? Sddl(descriptor)
                  : kUnreadable;
  return call;
}

ULONG_PTR& InstructionPointer(CONTEXT& context) {
#if defined(__x86_64__)
  return reinterpret_cast<ULONG_PTR&>(context.Rip);
#else
  return reinterpret_cast<ULONG_PTR&>(context.Eip);
#endif
}

// One debugged run: the breakpoint on NtCreateFile and what it saw.
class Watch {
 public:
  Watch(HANDLE process, std::vector<Call>* calls) : process_(process), calls_(calls) {
    // The child resolves ntdll's export to the same address as this process
    // does, provided ntdll lies at the same base there: checked when it
    // loads.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    target_ = reinterpret_cast<ULONG_PTR>(
        ntdll != nullptr ? GetProcAddress(ntdll, "NtCreateFile") : nullptr);
    if (target_ != 0) {
      module_base_ = reinterpret_cast<ULONG_PTR>(ntdll);
      original_ = *reinterpret_cast<const BYTE*>(target_);
    }
  }

  // The continue status for the event.
  DWORD Handle(const DEBUG_EVENT& event) {
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT: {
        const KernelHandle image(event.u.CreateProcessInfo.hFile);  // ours to close
        return DBG_CONTINUE;
      }
      case LOAD_DLL_DEBUG_EVENT: {
        const KernelHandle image(event.u.LoadDll.hFile);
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
    if (planted_) return;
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
    // The breakpoint's own address, or the next one where the platform does
    // not step back over the int3 (32-bit Wine under an emulator).
    if (record.ExceptionCode == EXCEPTION_BREAKPOINT && planted_ &&
        (address == target_ || address == target_ + 1))
      return OnCall(thread_id);
    // The one step after a call; an emulator may report it as a breakpoint.
    if ((record.ExceptionCode == EXCEPTION_SINGLE_STEP ||
         record.ExceptionCode == EXCEPTION_BREAKPOINT) &&
        thread_id == stepping_thread_)
      return OnStepped(thread_id);
    if (record.ExceptionCode == EXCEPTION_BREAKPOINT && !loader_breakpoint_seen_) {
      // The loader's own, once the process is ready; ntdll is certainly
      // there now, should its load not have been reported.
      loader_breakpoint_seen_ = true;
      Plant();
      return DBG_CONTINUE;
    }
    return DBG_EXCEPTION_NOT_HANDLED;
  }

  // At the breakpoint: record the call if it makes a directory, put the
  // first instruction back and run just that one instruction.
  DWORD OnCall(DWORD thread_id) {
    KernelHandle thread(OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, thread_id));
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    if (!thread.valid() || !GetThreadContext(thread.get(), &context)) return Fail();
    CreateArguments arguments;
    if (!ReadArguments(process_, context, &arguments)) return Fail();
    if ((arguments.options & kDirectoryFile) != 0 &&
        (arguments.disposition == kFileCreate || arguments.disposition == kFileOpenIf)) {
      OBJECT_ATTRIBUTES object = {};
      if (!Read(process_, arguments.object_attributes, &object, sizeof object)) {
        calls_->push_back(Call{kUnreadable, true, kUnreadable});
      } else {
        calls_->push_back(ReadCall(process_, object));
      }
    }
    InstructionPointer(context) = target_;
    context.EFlags |= kTrapFlag;
    if (!WriteCodeByte(process_, target_, original_) || !SetThreadContext(thread.get(), &context))
      return Fail();
    stepping_thread_ = thread_id;
    return DBG_CONTINUE;
  }

  DWORD OnStepped(DWORD thread_id) {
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

  DWORD Fail() {
    failed_ = true;
    return DBG_CONTINUE;
  }

  HANDLE process_;
  std::vector<Call>* calls_;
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

// Runs command under the debugger until it ends; the first report line.
std::wstring Watched(std::wstring command, DWORD timeout_ms, std::vector<Call>* calls) {
  command.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  // Only this process: setup and whatever else it starts run undisturbed.
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS,
                      nullptr, nullptr, &startup, &info))
    return L"failed start " + std::to_wstring(GetLastError());
  const KernelHandle process(info.hProcess);
  const KernelHandle thread(info.hThread);

  Watch watch(process.get(), calls);
  bool killed = !watch.located();
  if (killed) TerminateProcess(process.get(), WAIT_TIMEOUT);
  bool timed_out = false;
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  // Every event is answered until the process's exit event.
  while (!watch.exited()) {
    const ULONGLONG now = GetTickCount64();
    const DWORD wait = killed ? kDrainMs : now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    DEBUG_EVENT event = {};
    if (!WaitForDebugEvent(&event, wait)) {
      if (killed) {  // never seen; give the process up rather than wait forever
        DebugActiveProcessStop(info.dwProcessId);
        break;
      }
      TerminateProcess(process.get(), WAIT_TIMEOUT);
      killed = timed_out = true;
      continue;
    }
    const DWORD status = event.dwProcessId == info.dwProcessId ? watch.Handle(event) : DBG_CONTINUE;
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    if (watch.failed() && !killed) {
      TerminateProcess(process.get(), WAIT_TIMEOUT);
      killed = true;
    }
  }
  WaitForSingleObject(process.get(), kDrainMs);
  if (timed_out) return L"timeout";
  if (!watch.located() || watch.failed()) return L"failed breakpoint";
  if (!watch.exited() || !watch.planted()) return L"failed watch";
  return L"exit " + std::to_wstring(watch.exit_code());
}

// The command line after the first skip arguments (blank-separated, each
// quoted or not), as typed.
const wchar_t* SkipArguments(const wchar_t* line, int skip) {
  for (int i = 0; i <= skip; ++i) {
    while (*line == L' ' || *line == L'\t') ++line;
    if (i == skip) break;
    bool quoted = false;
    for (; *line != L'\0' && (quoted || (*line != L' ' && *line != L'\t')); ++line) {
      if (*line == L'"') quoted = !quoted;
    }
  }
  return line;
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr,
                      nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) {
    std::fputs("usage: directory_spy <report> <timeout ms> <command line>\n", stderr);
    return 2;
  }
  std::vector<Call> calls;
  const std::wstring status = Watched(SkipArguments(GetCommandLineW(), 3),
                                      static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)),
                                      &calls);
  std::wstring report = status + L"\n";
  for (const Call& call : calls) {
    report += L"call\t" + call.path + L"\t" + (call.has_descriptor ? L"1" : L"0") + L"\t" +
              call.sddl + L"\n";
  }
  const std::string bytes = Utf8(report);
  const KernelHandle file(CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (!file.valid() ||
      !WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size())
    return 1;
  return status.compare(0, 5, L"exit ") == 0 ? 0 : 1;
}
