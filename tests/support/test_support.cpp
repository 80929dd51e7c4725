/*
 * Helpers shared by the whole-program tests: paths, UTF-8 conversion, and file and registry
 * fixtures that undo their changes at destruction. It also starts processes and builds tokens of a
 * chosen elevation. RunProcess and ChildProcess start each process suspended and put it into one
 * process-wide job that kills its members when closed, then let it run. JobRun gives one command a
 * job of its own, so a test can count and await everything it started. TestToken derives primary
 * tokens from this process's token and its linked token, then checks their elevation and
 * Administrators membership before handing them out.
 */
#include "tests/support/test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sddl.h>
#include <shellapi.h>

namespace kavo_test {

std::wstring ModuleFolder() {
  wchar_t buffer[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
  std::wstring path(buffer, n);
  // The result keeps the trailing backslash; with no backslash, npos + 1 wraps to 0 and the result
  // is empty.
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

std::wstring BinaryPath(const std::wstring& name) { return ModuleFolder() + name; }

std::wstring TempFolder() {
  wchar_t buffer[MAX_PATH + 1];
  // GetTempPathW's path ends in a backslash, which ScratchDirectory relies on when it appends a
  // name directly.
  DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  return std::wstring(buffer, n);
}

std::wstring Widen(const std::string& utf8) {
  // Handled apart because a zero-length input makes the size query return 0 as a failure.
  if (utf8.empty()) return std::wstring();
  // The first call measures the output in UTF-16 units and the second fills a string of exactly
  // that size.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
  return out;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr,
                      nullptr);
  return out;
}

bool FileExists(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  // A directory counts as absent here; DirectoryExists is its mirror.
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  // An empty input skips WriteFile, so done stays 0, equals the size, and the call succeeds with
  // an empty file.
  BOOL ok = bytes.empty() ||
            WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
  CloseHandle(f);
  return ok && done == bytes.size();
}

std::string ReadFileBytes(const std::wstring& path) {
  // Delete sharing too: a file that a double has just renamed into place is
  // still open for deletion by MoveFileExW for a moment, and a reader that
  // refuses that sharing would get nothing from a complete file.
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A missing or unopenable file gives the same empty string as an empty file.
  if (f == INVALID_HANDLE_VALUE) return std::string();
  std::string out;
  char chunk[65536];
  DWORD done = 0;
  while (ReadFile(f, chunk, sizeof chunk, &done, nullptr) && done > 0) out.append(chunk, done);
  CloseHandle(f);
  return out;
}

void RemoveTree(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // Attributes are cleared first so that read-only files and folders can be deleted.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  // Recursion only into real directories; a reparse-point directory is not entered, so its
  // target's contents stay untouched.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") RemoveTree(path + L"\\" + name);
      } while (FindNextFileW(find, &data));
      FindClose(find);
    }
    RemoveDirectoryW(path.c_str());
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    RemoveDirectoryW(path.c_str());  // a link: only the link goes
  } else {
    DeleteFileW(path.c_str());
  }
}

// The name is hint, process id and tick count plus retry number, for example "spy_1234_500000",
// then "spy_1234_500001" on a clash. An empty parent means the temp folder.
ScratchDirectory::ScratchDirectory(const std::wstring& name_hint, const std::wstring& parent) {
  std::wstring base = parent.empty() ? TempFolder() : parent + L"\\";
  for (unsigned i = 0;; ++i) {
    std::wstring candidate = base + name_hint + L"_" + std::to_wstring(GetCurrentProcessId()) +
                             L"_" + std::to_wstring(GetTickCount() + i);
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
    // Stops after about a thousand clashes or on any error other than an existing name.
    if (GetLastError() != ERROR_ALREADY_EXISTS || i > 1000) {
      path_ = candidate;  // tests then fail on their first use of it
      return;
    }
  }
}

// RemoveTree returns at once on a missing path, so a failed creation is harmless here.
ScratchDirectory::~ScratchDirectory() { RemoveTree(path_); }

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const std::wstring& name,
                                                     const std::wstring& value)
    : name_(name) {
  // 32767 characters is the largest value a variable can hold.
  wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name.c_str(), buffer, 32768);
  // A value that did not fit is treated as absent, so the destructor then removes the variable.
  had_value_ = n > 0 && n < 32768;
  if (had_value_) old_value_.assign(buffer, n);
  SetEnvironmentVariableW(name.c_str(), value.c_str());
}

// Saves the value like the other constructor, then removes the variable for this object's
// lifetime.
ScopedEnvironmentVariable::ScopedEnvironmentVariable(const std::wstring& name) : name_(name) {
  wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name.c_str(), buffer, 32768);
  had_value_ = n > 0 && n < 32768;
  if (had_value_) old_value_.assign(buffer, n);
  SetEnvironmentVariableW(name.c_str(), nullptr);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  // Puts back the saved value, or removes the variable if it had none.
  SetEnvironmentVariableW(name_.c_str(), had_value_ ? old_value_.c_str() : nullptr);
}

ScopedRegistryKey::ScopedRegistryKey(HKEY root, const std::wstring& sub_key, REGSAM view)
    : root_(root), sub_key_(sub_key), view_(view) {
  // Deleted at construction as well as destruction, so each test starts and ends without the key;
  // view picks a registry view such as KEY_WOW64_32KEY.
  Delete();
}

ScopedRegistryKey::~ScopedRegistryKey() { Delete(); }

void ScopedRegistryKey::Delete() const {
  // RegDeleteTreeW takes no view: the tree is emptied through a key opened
  // in the view, then the key itself goes.
  HKEY key = nullptr;
  if (RegOpenKeyExW(root_, sub_key_.c_str(), 0, KEY_ALL_ACCESS | view_, &key) == ERROR_SUCCESS) {
    RegDeleteTreeW(key, nullptr);
    RegCloseKey(key);
  }
  // An absent key makes this fail, which is ignored.
  RegDeleteKeyExW(root_, sub_key_.c_str(), view_, 0);
}

// Makes the key if missing; an existing key is only opened.
void ScopedRegistryKey::Create() const {
  HKEY key = nullptr;
  if (RegCreateKeyExW(root_, sub_key_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view_, nullptr,
                      &key, nullptr) == ERROR_SUCCESS)
    RegCloseKey(key);
}

// Creates the key if needed; every failure is silent.
void ScopedRegistryKey::SetRaw(const std::wstring& name, DWORD type, const void* data,
                               DWORD bytes) const {
  HKEY key = nullptr;
  if (RegCreateKeyExW(root_, sub_key_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view_, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return;
  RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), bytes);
  RegCloseKey(key);
}

void ScopedRegistryKey::SetString(const std::wstring& name, const std::wstring& text) const {
  // The size includes the terminating null: "abc" is 4 wide characters, 8 bytes.
  SetRaw(name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

void ScopedRegistryKey::SetDword(const std::wstring& name, DWORD value) const {
  SetRaw(name, REG_DWORD, &value, sizeof value);
}

std::wstring ScopedRegistryKey::GetString(const std::wstring& name, bool* found) const {
  if (found) *found = false;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root_, sub_key_.c_str(), 0, KEY_QUERY_VALUE | view_, &key) != ERROR_SUCCESS)
    return std::wstring();
  std::vector<wchar_t> buffer(8192, L'\0');
  DWORD type = 0;
  // One wide character less than the buffer is offered, so the last one stays zero and a value
  // stored without a terminator still ends in a null.
  DWORD bytes = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
  LONG rc = RegQueryValueExW(key, name.c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(buffer.data()), &bytes);
  RegCloseKey(key);
  // Too large a value (ERROR_MORE_DATA), another type such as REG_EXPAND_SZ, or an absent value
  // gives empty with *found false.
  if (rc != ERROR_SUCCESS || type != REG_SZ) return std::wstring();
  if (found) *found = true;
  // Stops at the first null, so a value with embedded nulls is cut there.
  return std::wstring(buffer.data());
}

namespace {

// Every process the tests start goes into one job, which ends whatever of
// it still runs when this test program exits (its handle is closed then).
// A program left running, Wine's own browser say, would otherwise keep
// the test's output open (Wine hands a child its parent's Unix stderr),
// and CTest would wait for it until its own time limit. Null when no job
// can be made.
HANDLE TestProcessesJob() {
  // Made once, on first use, by a function-local static, even when several threads ask at the same
  // time.
  static const HANDLE job = [] {
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // Without kill-on-close the job would not do its work, so it is closed and processes run
    // outside any job instead.
    if (made != nullptr && !SetInformationJobObject(made, JobObjectExtendedLimitInformation,
                                                    &limits, sizeof limits)) {
      CloseHandle(made);
      return static_cast<HANDLE>(nullptr);
    }
    // Said on the output, so that a program that leaves processes behind
    // shows up.
    std::atexit([] {
      JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
      if (QueryInformationJobObject(TestProcessesJob(), JobObjectBasicAccountingInformation,
                                    &accounting, sizeof accounting, nullptr) &&
          accounting.ActiveProcesses > 0) {
        std::fprintf(stderr, "note: %lu process(es) that the tests started still ran at the end\n",
                     static_cast<unsigned long>(accounting.ActiveProcesses));
      }
    });
    return made;
  }();
  return job;
}

// Starts command_line (with token's CreateProcessAsUserW when token is not
// null) suspended, puts it into the tests' job, then lets it run, so that
// nothing it starts escapes the job. A process the job cannot take (a Unix
// program that Wine runs) runs outside it. Fills *info; the caller closes
// its handles.
bool StartInJob(const std::wstring& command_line, HANDLE token, DWORD flags,
                PROCESS_INFORMATION* info) {
  // CreateProcessW may write into the command line, so it gets a writable, null-terminated copy.
  std::vector<wchar_t> command(command_line.begin(), command_line.end());
  command.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  // Always started suspended so that it can join the job before running any code.
  const DWORD suspended_flags = flags | CREATE_SUSPENDED;
  const BOOL started =
      token == nullptr
          ? CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, suspended_flags,
                           nullptr, nullptr, &startup, info)
          : CreateProcessAsUserW(token, nullptr, command.data(), nullptr, nullptr, FALSE,
                                 suspended_flags, nullptr, nullptr, &startup, info);
  if (!started) return false;
  if (TestProcessesJob() != nullptr) AssignProcessToJobObject(TestProcessesJob(), info->hProcess);
  // A caller that asked for CREATE_SUSPENDED gets the thread still suspended and resumes it
  // itself.
  if ((flags & CREATE_SUSPENDED) == 0) ResumeThread(info->hThread);
  return true;
}

}  // namespace

// Returns the exit code, WAIT_TIMEOUT after killing a program that did not end within timeout_ms,
// or 0xFFFFFFFF when it could not be started.
DWORD RunProcess(const std::wstring& command_line, DWORD timeout_ms, bool* started,
                 DWORD creation_flags) {
  PROCESS_INFORMATION process = {};
  if (!StartInJob(command_line, nullptr, creation_flags, &process)) {
    if (started) *started = false;
    return 0xFFFFFFFF;
  }
  if (started) *started = true;
  CloseHandle(process.hThread);
  DWORD code = 0xFFFFFFFF;
  if (WaitForSingleObject(process.hProcess, timeout_ms) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &code);
  } else {
    TerminateProcess(process.hProcess, WAIT_TIMEOUT);
    // Gives the terminated process up to 5 seconds to be gone before its handle is closed.
    WaitForSingleObject(process.hProcess, 5000);
    code = WAIT_TIMEOUT;
  }
  CloseHandle(process.hProcess);
  return code;
}

std::vector<std::wstring> SplitCommandLine(const std::wstring& line) {
  std::vector<std::wstring> args;
  int argc = 0;
  // The line is split by the same quoting rules a program's own startup uses.
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  if (argv == nullptr) return args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  LocalFree(argv);
  return args;
}

std::vector<std::wstring> DirectoryEntries(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW entry = {};
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  // Sorted by UTF-16 code unit, case-sensitive, so the order does not depend on the file system's
  // enumeration.
  std::sort(names.begin(), names.end());
  return names;
}

std::string JoinedNames(const std::vector<std::wstring>& names) {
  std::string out;
  // Each name is followed by a space, the last one too: {"a", "b"} gives "a b ".
  for (const std::wstring& name : names) out += Narrow(name) + " ";
  return out;
}

ChildProcess::ChildProcess(const std::wstring& command_line, HANDLE token) {
  PROCESS_INFORMATION info = {};
  // The thread handle is closed at once; only the process handle and id are kept. On failure
  // nothing is kept, and Ended reports true.
  if (StartInJob(command_line, token, 0, &info)) {
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    id_ = info.dwProcessId;
  }
}

ChildProcess::~ChildProcess() {
  if (process_ == nullptr) return;
  // A child still running at destruction is killed before its handle is closed.
  if (!Ended()) Kill();
  CloseHandle(process_);
}

bool ChildProcess::Ended() const {
  return process_ == nullptr || WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
}

DWORD ChildProcess::Wait(DWORD timeout_ms) const {
  DWORD code = WAIT_TIMEOUT;
  // A child that never started or has not ended within timeout_ms gives WAIT_TIMEOUT.
  if (process_ != nullptr && WaitForSingleObject(process_, timeout_ms) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process_, &code);
  }
  return code;
}

void ChildProcess::Kill() const {
  if (process_ == nullptr) return;
  // The exit code is 1; waits up to 60 seconds for the process to end.
  TerminateProcess(process_, 1);
  WaitForSingleObject(process_, 60000);
}

// No escaping: text with a double quote, or ending in a backslash that would escape the closing
// quote, does not come back as one argument.
std::wstring Quote(const std::wstring& text) { return L"\"" + text + L"\""; }

LoadedModule::LoadedModule(const std::wstring& path, DWORD flags)
    : module_(LoadLibraryExW(path.c_str(), nullptr, flags)) {}

LoadedModule::~LoadedModule() {
  // Only a module that loaded is freed.
  if (module_ != nullptr) FreeLibrary(module_);
}

HeldWindow::HeldWindow(const std::wstring& tag)
    : hold_name_(L"kavo_test_hold_" + tag + std::to_wstring(GetCurrentProcessId())),
      ready_name_(L"kavo_test_ready_" + tag + std::to_wstring(GetCurrentProcessId())),
      hold_(CreateEventW(nullptr, TRUE, FALSE, hold_name_.c_str())),
      ready_(CreateEventW(nullptr, TRUE, FALSE, ready_name_.c_str())) {}

HeldWindow::~HeldWindow() {
  // Released before closing, so nothing waiting on the hold event stays blocked after the test.
  Release();
  if (hold_ != nullptr) CloseHandle(hold_);
  if (ready_ != nullptr) CloseHandle(ready_);
}

bool HeldWindow::WaitReady(DWORD timeout_ms) const {
  return ready_ != nullptr && WaitForSingleObject(ready_, timeout_ms) == WAIT_OBJECT_0;
}

void HeldWindow::Release() const {
  if (hold_ != nullptr) SetEvent(hold_);
}

HeldWindow::Holding::Holding(const HeldWindow& window)
    : hold_(L"KAVO_SETUP_HOLD_EVENT", window.hold_name_),
      ready_(L"KAVO_SETUP_READY_EVENT", window.ready_name_),
      hold_ms_(L"KAVO_SETUP_HOLD_MS", L"60000") {}

std::vector<std::wstring> ReadLines(const std::wstring& path) {
  std::vector<std::wstring> lines;
  const std::wstring text = Widen(ReadFileBytes(path));
  size_t start = 0;
  // Splits at '\n' after UTF-8 decoding. A '\r' stays on its line and text after the last newline
  // is dropped: "a\nb" gives {"a"}.
  for (size_t end; (end = text.find(L'\n', start)) != std::wstring::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

SavedDefaultValue::SavedDefaultValue(HKEY root, const std::wstring& key, REGSAM view)
    : root_(root), key_(key), view_(view) {
  HKEY handle = nullptr;
  // Only whether the key existed and its default value are kept; the destructor restores that
  // state.
  had_key_ =
      RegOpenKeyExW(root_, key_.c_str(), 0, KEY_QUERY_VALUE | view_, &handle) == ERROR_SUCCESS;
  if (!had_key_) return;
  DWORD bytes = sizeof value_;
  // A default value that is absent or does not fit value_ leaves had_value_ false.
  had_value_ = RegQueryValueExW(handle, L"", nullptr, &type_, value_, &bytes) == ERROR_SUCCESS;
  bytes_ = bytes;
  RegCloseKey(handle);
}

SavedDefaultValue::~SavedDefaultValue() {
  // A key that did not exist before is removed with everything put under it since.
  if (!had_key_) {
    // RegDeleteTreeW takes no view: the key is emptied through a handle
    // opened in the view, then deleted.
    HKEY handle = nullptr;
    if (RegOpenKeyExW(root_, key_.c_str(), 0, KEY_ALL_ACCESS | view_, &handle) == ERROR_SUCCESS) {
      RegDeleteTreeW(handle, nullptr);
      RegCloseKey(handle);
    }
    RegDeleteKeyExW(root_, key_.c_str(), view_, 0);
    return;
  }
  if (had_value_) {
    Write(type_, value_, bytes_);
  } else {
    // REG_NONE with no data means deletion in Write, so a default value absent before is absent
    // again.
    Write(REG_NONE, nullptr, 0);
  }
}

bool SavedDefaultValue::Set(const wchar_t* text) const {
  // A null text deletes the default value instead of setting it.
  if (text == nullptr) return Write(REG_NONE, nullptr, 0);
  return Write(REG_SZ, reinterpret_cast<const BYTE*>(text),
               static_cast<DWORD>((lstrlenW(text) + 1) * sizeof(wchar_t)));
}

bool SavedDefaultValue::Write(DWORD type, const BYTE* data, DWORD bytes) const {
  HKEY handle = nullptr;
  if (RegCreateKeyExW(root_, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view_, nullptr, &handle,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  // REG_NONE with null data is the request to delete; any other combination is written as given.
  const LONG status = type == REG_NONE && data == nullptr
                          ? RegDeleteValueW(handle, L"")
                          : RegSetValueExW(handle, L"", 0, type, data, bytes);
  RegCloseKey(handle);
  // Deleting a value that is already absent counts as success.
  return status == ERROR_SUCCESS || (data == nullptr && status == ERROR_FILE_NOT_FOUND);
}

namespace {

std::wstring SidString(PSID sid) {
  wchar_t* text = nullptr;
  // A null SID or a failed conversion gives an empty string.
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return std::wstring();
  std::wstring result(text);
  LocalFree(text);
  return result;
}

bool IsElevated(HANDLE token) {
  TOKEN_ELEVATION elevation = {};
  DWORD size = sizeof elevation;
  // A failed query counts as not elevated.
  return GetTokenInformation(token, TokenElevation, &elevation, size, &size) &&
         elevation.TokenIsElevated != 0;
}

// BUILTIN\Administrators, in a buffer of its own.
struct AdministratorsSid {
  // Sized for the largest SID and aligned as a SID, so it can be passed wherever a PSID is taken.
  alignas(SID) BYTE bytes[SECURITY_MAX_SID_SIZE];
  bool made;
  AdministratorsSid() {
    DWORD size = sizeof bytes;
    made = CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, bytes, &size) != FALSE;
  }
};

// CreateProcessAsUserW takes a primary token, so each token handed out is a primary copy with full
// access.
HANDLE PrimaryCopy(HANDLE token) {
  HANDLE copy = nullptr;
  if (!DuplicateTokenEx(token, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                        &copy))
    return nullptr;
  return copy;
}

}  // namespace

// This process's token and its linked token must differ in elevation; the one matching the request
// is copied. kUnelevated wants the unelevated one, and every other kind the elevated one. Any
// failure leaves token_ null with problem_ set.
TestToken::TestToken(Kind kind) {
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) {
    problem_ = "the process token cannot be opened";
    return;
  }
  TOKEN_LINKED_TOKEN linked = {};
  DWORD size = sizeof linked;
  if (!GetTokenInformation(own, TokenLinkedToken, &linked, size, &size)) {
    CloseHandle(own);
    problem_ = "the process token has no linked token (error " + std::to_string(GetLastError()) +
               ")";
    return;
  }
  const bool own_elevated = IsElevated(own);
  if (own_elevated == IsElevated(linked.LinkedToken)) {
    problem_ = "the process token and its linked token are both elevated or both not";
  } else {
    const bool want_elevated = kind != kUnelevated;
    HANDLE source = want_elevated == own_elevated ? own : linked.LinkedToken;
    HANDLE primary = PrimaryCopy(source);
    if (primary == nullptr) {
      problem_ = "the token cannot be copied as a primary token";
    } else if (kind == kElevatedAdministrator) {
      token_ = primary;
    } else {
      // The unelevated token as elevation leaves it (Wine's keeps the group
      // enabled), and the elevated one without it.
      AdministratorsSid administrators;
      // Attributes of 0 for a group listed as disabled in CreateRestrictedToken make it deny-only
      // in the new token.
      SID_AND_ATTRIBUTES disabled = {administrators.bytes, 0};
      if (!administrators.made ||
          !CreateRestrictedToken(primary, 0, 1, &disabled, 0, nullptr, 0, nullptr, &token_)) {
        token_ = nullptr;
        problem_ = "Administrators cannot be made deny-only";
      }
      CloseHandle(primary);
    }
  }
  CloseHandle(linked.LinkedToken);
  CloseHandle(own);
  // The platform must give what was asked for, or the test would prove
  // something else.
  if (token_ != nullptr &&
      (Elevated() != (kind != kUnelevated) ||
       Administrator() != (kind == kElevatedAdministrator))) {
    problem_ = "the token made does not show the elevation and membership asked for";
    CloseHandle(token_);
    token_ = nullptr;
  }
}

TestToken::~TestToken() {
  if (token_ != nullptr) CloseHandle(token_);
}

std::wstring TestToken::UserSid() const {
  // Room for TOKEN_USER and the largest possible SID, aligned for TOKEN_USER.
  alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  if (token_ == nullptr || !GetTokenInformation(token_, TokenUser, buffer, size, &size))
    return std::wstring();
  return SidString(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

bool TestToken::Elevated() const { return token_ != nullptr && IsElevated(token_); }

bool TestToken::Administrator() const {
  HANDLE impersonation = nullptr;
  // CheckTokenMembership takes an impersonation token, hence the copy; a deny-only Administrators
  // group does not count as membership.
  if (token_ == nullptr || !DuplicateToken(token_, SecurityImpersonation, &impersonation))
    return false;
  AdministratorsSid administrators;
  BOOL member = FALSE;
  const bool checked = administrators.made &&
                       CheckTokenMembership(impersonation, administrators.bytes, &member);
  CloseHandle(impersonation);
  return checked && member;
}

std::wstring TestToken::IntegritySid() const {
  alignas(TOKEN_MANDATORY_LABEL) BYTE buffer[sizeof(TOKEN_MANDATORY_LABEL) +
                                              SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  if (token_ == nullptr || !GetTokenInformation(token_, TokenIntegrityLevel, buffer, size, &size))
    return std::wstring();
  // For example "S-1-16-12288" for a high-integrity token; empty when there is no token or the
  // query fails.
  return SidString(reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid);
}

std::string WaitForFile(const std::wstring& path, DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  // Polls every 20 ms; a directory of that name does not count. A timeout returns the same empty
  // string as an empty file.
  while (!FileExists(path)) {
    if (GetTickCount64() >= deadline) return std::string();
    Sleep(20);
  }
  return ReadFileBytes(path);
}

JobRun::JobRun(const std::wstring& command_line, HANDLE token, const std::wstring& desktop)
    : job_(CreateJobObjectW(nullptr, nullptr)) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  // When the job cannot be made or configured, nothing is started and Wait returns WAIT_TIMEOUT.
  if (job_ == nullptr ||
      !SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return;
  std::wstring command = command_line;
  std::wstring desktop_name = desktop;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  // lpDesktop takes a writable string, hence the copy; an empty name keeps the default desktop.
  if (!desktop_name.empty()) startup.lpDesktop = &desktop_name[0];
  PROCESS_INFORMATION info = {};
  // Suspended until it is in the job, so that nothing it starts escapes.
  if (!CreateProcessAsUserW(token, nullptr, &command[0], nullptr, nullptr, FALSE,
                            CREATE_SUSPENDED, nullptr, nullptr, &startup, &info))
    return;
  if (AssignProcessToJobObject(job_, info.hProcess)) {
    ResumeThread(info.hThread);
    process_ = info.hProcess;
  } else {
    // A process that cannot join the job is killed before it runs, and process_ stays unset.
    TerminateProcess(info.hProcess, 1);
    CloseHandle(info.hProcess);
  }
  CloseHandle(info.hThread);
}

JobRun::~JobRun() {
  if (process_ != nullptr) CloseHandle(process_);
  if (job_ != nullptr) CloseHandle(job_);
}

DWORD JobRun::Wait(DWORD timeout_ms) const {
  DWORD code = WAIT_TIMEOUT;
  if (process_ != nullptr && WaitForSingleObject(process_, timeout_ms) == WAIT_OBJECT_0)
    GetExitCodeProcess(process_, &code);
  return code;
}

// TotalProcesses counts every process ever in the job, ended ones too.
DWORD JobRun::ProcessesStarted() const { return Accounting().TotalProcesses; }

// Polls the job every 20 ms until no process in it is still active.
bool JobRun::WaitUntilAllEnded(DWORD timeout_ms) const {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  while (Accounting().ActiveProcesses != 0) {
    if (GetTickCount64() >= deadline) return false;
    Sleep(20);
  }
  return true;
}

JOBOBJECT_BASIC_ACCOUNTING_INFORMATION JobRun::Accounting() const {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
  // A failed query leaves every count zero.
  QueryInformationJobObject(job_, JobObjectBasicAccountingInformation, &accounting,
                            sizeof accounting, nullptr);
  return accounting;
}

}  // namespace kavo_test
