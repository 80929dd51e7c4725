#include "control/guard.h"

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records the user32 calls that the code under test makes, in order, and
// passes each on to user32 unchanged. The product code is linked into this
// program, so its calls go through this program's import table; the entries
// of the four functions point here for the recorder's lifetime.
class UserCallRecorder {
 public:
  UserCallRecorder() {
    recorder_ = this;
    Redirect("IsIconic", reinterpret_cast<void*>(&IsIconicSpy),
             reinterpret_cast<void**>(&real_is_iconic_));
    Redirect("ShowWindow", reinterpret_cast<void*>(&ShowWindowSpy),
             reinterpret_cast<void**>(&real_show_window_));
    Redirect("SetForegroundWindow", reinterpret_cast<void*>(&SetForegroundWindowSpy),
             reinterpret_cast<void**>(&real_set_foreground_window_));
    Redirect("BringWindowToTop", reinterpret_cast<void*>(&BringWindowToTopSpy),
             reinterpret_cast<void**>(&real_bring_window_to_top_));
  }
  ~UserCallRecorder() {
    for (const Entry& entry : redirected_) Write(entry.slot, entry.original);
    recorder_ = nullptr;
  }
  UserCallRecorder(const UserCallRecorder&) = delete;
  UserCallRecorder& operator=(const UserCallRecorder&) = delete;

  // All four entries were found and redirected.
  bool ready() const { return redirected_.size() == 4; }
  std::vector<std::string> Take() {
    std::vector<std::string> calls;
    calls.swap(calls_);
    return calls;
  }
  void set_window(HWND window) { window_ = window; }

 private:
  struct Entry {
    void** slot;
    void* original;
  };

  // A call on the window under test reads "Name"; on any other "Name(other)".
  static void Record(const char* name, HWND window, const std::string& more = "") {
    std::string call = name;
    if (window != recorder_->window_) call += "(other)";
    recorder_->calls_.push_back(call + more);
  }
  static BOOL WINAPI IsIconicSpy(HWND window) {
    Record("IsIconic", window);
    return recorder_->real_is_iconic_(window);
  }
  static BOOL WINAPI ShowWindowSpy(HWND window, int command) {
    Record("ShowWindow", window, " " + std::to_string(command));
    return recorder_->real_show_window_(window, command);
  }
  static BOOL WINAPI SetForegroundWindowSpy(HWND window) {
    Record("SetForegroundWindow", window);
    return recorder_->real_set_foreground_window_(window);
  }
  static BOOL WINAPI BringWindowToTopSpy(HWND window) {
    Record("BringWindowToTop", window);
    return recorder_->real_bring_window_to_top_(window);
  }

  static void Write(void** slot, void* value) {
    DWORD old_protection = 0;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old_protection)) return;
    *slot = value;
    VirtualProtect(slot, sizeof *slot, old_protection, &old_protection);
  }

  // Points this program's import entry of user32's function at spy.
  void Redirect(const char* function, void* spy, void** real) {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    void* target = user32 != nullptr
                       ? reinterpret_cast<void*>(GetProcAddress(user32, function))
                       : nullptr;
    if (target == nullptr) return;
    *real = target;
    BYTE* image = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    const IMAGE_NT_HEADERS* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        image + reinterpret_cast<const IMAGE_DOS_HEADER*>(image)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return;
    for (auto* descriptor =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(image + imports.VirtualAddress);
         descriptor->Name != 0; ++descriptor) {
      if (lstrcmpiA(reinterpret_cast<const char*>(image + descriptor->Name), "user32.dll") != 0)
        continue;
      for (auto* thunk = reinterpret_cast<IMAGE_THUNK_DATA*>(image + descriptor->FirstThunk);
           thunk->u1.Function != 0; ++thunk) {
        void** slot = reinterpret_cast<void**>(&thunk->u1.Function);
        if (*slot != target) continue;
        Write(slot, spy);
        redirected_.push_back({slot, target});
        return;
      }
    }
  }

  static UserCallRecorder* recorder_;
  std::vector<Entry> redirected_;
  std::vector<std::string> calls_;
  HWND window_ = nullptr;
  BOOL(WINAPI* real_is_iconic_)(HWND) = nullptr;
  BOOL(WINAPI* real_show_window_)(HWND, int) = nullptr;
  BOOL(WINAPI* real_set_foreground_window_)(HWND) = nullptr;
  BOOL(WINAPI* real_bring_window_to_top_)(HWND) = nullptr;
};

UserCallRecorder* UserCallRecorder::recorder_ = nullptr;

// A plain top-level window of this thread, destroyed at the end.
class TopLevelWindow {
 public:
  explicit TopLevelWindow(const wchar_t* title) {
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"KavoGuardTestWindow";
    RegisterClassW(&window_class);
    window_ = CreateWindowExW(0, window_class.lpszClassName, title, WS_OVERLAPPEDWINDOW, 20, 20,
                              300, 200, nullptr, nullptr, window_class.hInstance, nullptr);
  }
  ~TopLevelWindow() {
    if (window_ != nullptr) DestroyWindow(window_);
  }
  TopLevelWindow(const TopLevelWindow&) = delete;
  TopLevelWindow& operator=(const TopLevelWindow&) = delete;
  HWND get() const { return window_; }

 private:
  HWND window_ = nullptr;
};

void PumpMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

// A minimised window is shown with SW_SHOW (5), never SW_RESTORE, then made
// the foreground window and brought to the top; one that is not minimised
// only the last two; a null window nothing. Afterwards the window is
// visible, keeps its minimised state, and is the foreground window where
// the platform gives it that place.
TEST(ActivateWindow, ShowsAMinimisedWindowAsItIsThenMakesItForegroundAndTop) {
  UserCallRecorder recorder;
  ASSERT_TRUE(recorder.ready()) << "the import entries of user32 were not found";
  const struct {
    const char* label;
    int initial_show;  // 0: no window at all
    std::vector<std::string> calls;
  } cases[] = {
      {"minimised", SW_SHOWMINIMIZED,
       {"IsIconic", "ShowWindow 5", "SetForegroundWindow", "BringWindowToTop"}},
      {"shown in the background", SW_SHOWNOACTIVATE,
       {"IsIconic", "SetForegroundWindow", "BringWindowToTop"}},
      {"no window", 0, {}},
  };
  // One pair for all cases: under Wine without a window manager, taking a
  // shown window down waits two seconds for one.
  TopLevelWindow other(L"kavo guard test: other window");
  TopLevelWindow target(L"kavo guard test: installer window");
  ASSERT_NE(target.get(), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ShowWindow(target.get(), SW_SHOWNORMAL);
    ShowWindow(other.get(), SW_SHOW);
    SetForegroundWindow(other.get());
    const HWND window = c.initial_show != 0 ? target.get() : nullptr;
    if (window != nullptr) ShowWindow(window, c.initial_show);
    PumpMessages();
    const bool was_iconic = window != nullptr && IsIconic(window);
    recorder.set_window(window);
    recorder.Take();

    ActivateWindow(window);
    PumpMessages();

    EXPECT_EQ(recorder.Take(), c.calls);
    if (window == nullptr) continue;
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_EQ(IsIconic(window) != FALSE, was_iconic) << "the window's state changed";
    EXPECT_EQ(GetForegroundWindow(), window);
  }
}

// The SID of this process's user, in SDDL.
std::wstring OwnUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::wstring();
  alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  std::wstring text;
  wchar_t* sid = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer, size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
    text = sid;
    LocalFree(sid);
  }
  CloseHandle(token);
  return text;
}

// A SYSTEM run's name lives in the global namespace, where any user may
// create it first: there only a mutex that SYSTEM or Administrators own is
// another copy, and one of anyone else (or of no owner) lets the run go
// ahead. Any other run stops at the mutex whoever owns it. The mutex is a
// real one with the owner set (Wine lets any owner be set); the SYSTEM run
// is the one thing faked, as Wine cannot give a SYSTEM token.
TEST(SingleInstanceGuard, OnlyAMutexOfSystemOrAdministratorsStopsASystemRun) {
  const std::wstring user = OwnUserSid();
  ASSERT_FALSE(user.empty());
  const struct {
    const char* label;
    std::wstring owner_sddl;  // empty: no descriptor, the platform's default
    bool stops_system_run;
  } cases[] = {
      {"owned by SYSTEM", L"O:SY", true},
      {"owned by Administrators", L"O:BA", true},
      {"owned by the user", L"O:" + user, false},
      {"owned by Everyone", L"O:WD", false},
      {"made with the default descriptor", L"", false},
  };
  const std::wstring name = L"KavoGuardTest_" + std::to_wstring(GetCurrentProcessId());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!c.owner_sddl.empty()) {
      ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
          c.owner_sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    const HANDLE first = CreateMutexW(&attributes, TRUE, name.c_str());
    LocalFree(descriptor);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(OwnedBySystemOrAdministrators(first), c.stops_system_run);
    {
      const SingleInstanceGuard system_run(name.c_str(), true);
      EXPECT_EQ(system_run.already_running(), c.stops_system_run);
      const SingleInstanceGuard other_run(name.c_str(), false);
      EXPECT_TRUE(other_run.already_running());
    }
    CloseHandle(first);
  }
  // No mutex of the name: no other copy, SYSTEM or not.
  for (const bool system : {false, true}) {
    const SingleInstanceGuard alone(name.c_str(), system);
    EXPECT_FALSE(alone.already_running());
  }
}

}  // namespace
