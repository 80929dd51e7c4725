// browser_automation.exe: stands in for Internet Explorer's automation
// object (CLSID_InternetExplorer, IWebBrowser2), as a local COM server.
//
//   browser_automation.exe <record file> [-Embedding]
//
// A test registers it as the class's LocalServer32 with the record file on
// the command line; COM starts it for CoCreateInstance and adds -Embedding.
// It registers a class factory for one object, whose window exists hidden
// from the start, and appends one UTF-8 line per event to the record file:
//   created                     the object was made for a client
//   get_HWND                    its window was asked for
//   Navigate2 <url> visible=<0|1> foreground=<0|1> others=<vt>,<vt>,<vt>,<vt>
//                               the address asked for (a VT_BSTR), whether
//                               the window was visible and the foreground
//                               window at that moment, and the variant
//                               types of the other four arguments
//   released                    the client let go of the object
// It ends when the object is released, or after 60 seconds. Every other
// method answers E_NOTIMPL. Exit code 0; 2 for a bad command line, 3 when
// the class cannot be registered.
#include <windows.h>
#include <exdisp.h>
#include <shellapi.h>

#include <string>

namespace {

const CLSID kInternetExplorerClass = {
    0x0002DF01, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID kWebBrowser2Interface = {
    0xD30C1661, 0xCDAF, 0x11D0, {0x8A, 0x3E, 0x00, 0xC0, 0x4F, 0xC9, 0xE2, 0x6E}};
const IID kWebBrowserAppInterface = {
    0x0002DF05, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID kWebBrowserInterface = {
    0xEAB22AC1, 0x30C1, 0x11CF, {0xA7, 0xEB, 0x00, 0x00, 0xC0, 0x5B, 0xAE, 0x0B}};

std::wstring g_record;
HWND g_window = nullptr;

void Record(const std::wstring& line) {
  const std::wstring text = line + L"\n";
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0], n,
                      nullptr, nullptr);
  HANDLE file = CreateFileW(g_record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

#define NOT_USED(name, parameters) \
  HRESULT STDMETHODCALLTYPE name parameters override { return E_NOTIMPL; }

class Browser final : public IWebBrowser2 {
 public:
  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (IsEqualIID(id, IID_IUnknown) || IsEqualIID(id, IID_IDispatch) ||
        IsEqualIID(id, kWebBrowserInterface) || IsEqualIID(id, kWebBrowserAppInterface) ||
        IsEqualIID(id, kWebBrowser2Interface)) {
      *object = static_cast<IWebBrowser2*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) {
      Record(L"released");
      PostQuitMessage(0);
      delete this;
    }
    return left;
  }

  // IDispatch: no type information of its own.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count != nullptr) *count = 0;
    return S_OK;
  }
  NOT_USED(GetTypeInfo, (UINT, LCID, ITypeInfo**))
  NOT_USED(GetIDsOfNames, (REFIID, LPOLESTR*, UINT, LCID, DISPID*))
  NOT_USED(Invoke, (DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*))

  // What the installer uses.
  HRESULT STDMETHODCALLTYPE get_HWND(SHANDLE_PTR* window) override {
    Record(L"get_HWND");
    if (window == nullptr) return E_POINTER;
    *window = reinterpret_cast<SHANDLE_PTR>(g_window);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate2(VARIANT* url, VARIANT* flags, VARIANT* frame,
                                      VARIANT* post_data, VARIANT* headers) override {
    std::wstring line = L"Navigate2 ";
    line += url != nullptr && url->vt == VT_BSTR && url->bstrVal != nullptr
                ? std::wstring(url->bstrVal)
                : std::wstring(L"<no text>");
    line += IsWindowVisible(g_window) ? L" visible=1" : L" visible=0";
    line += GetForegroundWindow() == g_window ? L" foreground=1" : L" foreground=0";
    line += L" others=";
    const VARIANT* others[] = {flags, frame, post_data, headers};
    for (int i = 0; i < 4; ++i) {
      if (i > 0) line += L",";
      line += others[i] != nullptr ? std::to_wstring(others[i]->vt) : std::wstring(L"null");
    }
    Record(line);
    return S_OK;
  }

  // The rest of IWebBrowser, IWebBrowserApp and IWebBrowser2.
  NOT_USED(GoBack, ()) NOT_USED(GoForward, ()) NOT_USED(GoHome, ()) NOT_USED(GoSearch, ())
  NOT_USED(Navigate, (BSTR, VARIANT*, VARIANT*, VARIANT*, VARIANT*)) NOT_USED(Refresh, ())
  NOT_USED(Refresh2, (VARIANT*)) NOT_USED(Stop, ()) NOT_USED(get_Application, (IDispatch**))
  NOT_USED(get_Parent, (IDispatch**)) NOT_USED(get_Container, (IDispatch**))
  NOT_USED(get_Document, (IDispatch**)) NOT_USED(get_TopLevelContainer, (VARIANT_BOOL*))
  NOT_USED(get_Type, (BSTR*)) NOT_USED(get_Left, (LONG*)) NOT_USED(put_Left, (LONG))
  NOT_USED(get_Top, (LONG*)) NOT_USED(put_Top, (LONG)) NOT_USED(get_Width, (LONG*))
  NOT_USED(put_Width, (LONG)) NOT_USED(get_Height, (LONG*)) NOT_USED(put_Height, (LONG))
  NOT_USED(get_LocationName, (BSTR*)) NOT_USED(get_LocationURL, (BSTR*))
  NOT_USED(get_Busy, (VARIANT_BOOL*)) NOT_USED(Quit, ()) NOT_USED(ClientToWindow, (int*, int*))
  NOT_USED(PutProperty, (BSTR, VARIANT)) NOT_USED(GetProperty, (BSTR, VARIANT*))
  NOT_USED(get_Name, (BSTR*)) NOT_USED(get_FullName, (BSTR*)) NOT_USED(get_Path, (BSTR*))
  NOT_USED(get_Visible, (VARIANT_BOOL*)) NOT_USED(put_Visible, (VARIANT_BOOL))
  NOT_USED(get_StatusBar, (VARIANT_BOOL*)) NOT_USED(put_StatusBar, (VARIANT_BOOL))
  NOT_USED(get_StatusText, (BSTR*)) NOT_USED(put_StatusText, (BSTR)) NOT_USED(get_ToolBar, (int*))
  NOT_USED(put_ToolBar, (int)) NOT_USED(get_MenuBar, (VARIANT_BOOL*))
  NOT_USED(put_MenuBar, (VARIANT_BOOL)) NOT_USED(get_FullScreen, (VARIANT_BOOL*))
  NOT_USED(put_FullScreen, (VARIANT_BOOL)) NOT_USED(QueryStatusWB, (OLECMDID, OLECMDF*))
  NOT_USED(ExecWB, (OLECMDID, OLECMDEXECOPT, VARIANT*, VARIANT*))
  NOT_USED(ShowBrowserBar, (VARIANT*, VARIANT*, VARIANT*)) NOT_USED(get_ReadyState, (READYSTATE*))
  NOT_USED(get_Offline, (VARIANT_BOOL*)) NOT_USED(put_Offline, (VARIANT_BOOL))
  NOT_USED(get_Silent, (VARIANT_BOOL*)) NOT_USED(put_Silent, (VARIANT_BOOL))
  NOT_USED(get_RegisterAsBrowser, (VARIANT_BOOL*)) NOT_USED(put_RegisterAsBrowser, (VARIANT_BOOL))
  NOT_USED(get_RegisterAsDropTarget, (VARIANT_BOOL*))
  NOT_USED(put_RegisterAsDropTarget, (VARIANT_BOOL)) NOT_USED(get_TheaterMode, (VARIANT_BOOL*))
  NOT_USED(put_TheaterMode, (VARIANT_BOOL)) NOT_USED(get_AddressBar, (VARIANT_BOOL*))
  NOT_USED(put_AddressBar, (VARIANT_BOOL)) NOT_USED(get_Resizable, (VARIANT_BOOL*))
  NOT_USED(put_Resizable, (VARIANT_BOOL))

 private:
  ULONG references_ = 1;
};

#undef NOT_USED

class Factory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (IsEqualIID(id, IID_IUnknown) || IsEqualIID(id, IID_IClassFactory)) {
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // Lives as long as the program.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID id, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    Browser* browser = new Browser;
    const HRESULT result = browser->QueryInterface(id, object);
    browser->Release();
    if (SUCCEEDED(result)) Record(L"created");
    return result;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr || count < 2) return 2;
  g_record = argv[1];
  LocalFree(argv);

  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 3;
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"KavoAutomationBrowser";
  RegisterClassW(&window_class);
  g_window = CreateWindowExW(0, window_class.lpszClassName, L"kavo automation browser",
                             WS_OVERLAPPEDWINDOW, 40, 40, 320, 200, nullptr, nullptr, instance,
                             nullptr);
  static Factory factory;
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(kInternetExplorerClass, &factory, CLSCTX_LOCAL_SERVER,
                                   REGCLS_SINGLEUSE, &cookie))) {
    CoUninitialize();
    return 3;
  }
  const UINT_PTR timer = SetTimer(nullptr, 0, 60000, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == WM_TIMER && message.wParam == timer) break;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  CoRevokeClassObject(cookie);
  if (g_window != nullptr) DestroyWindow(g_window);
  CoUninitialize();
  return 0;
}
