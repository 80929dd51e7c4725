#include "payload/cabinet.h"

#include <cstring>

#include "control/bounded_string.h"

namespace {

// Filled by the first successful load and never released.
CabinetLibrary g_cabinet = {};

// FDI's open flags (the C runtime's _O_* values).
constexpr int kOpenWriteOnly = 0x0001;
constexpr int kOpenReadWrite = 0x0002;
constexpr int kOpenCreate = 0x0100;

// Attribute bits that the cabinet and Win32 share: read-only, hidden,
// system, archive.
constexpr USHORT kCarriedAttributes = 0x27;

// What one FDICopy call hands to FdiNotify: where every file of the cabinet
// goes, and how many were written there in full.
struct Expansion {
  const wchar_t* destination;
  std::uint32_t files_written;
  LONG expected_size;  // of the file being written, as the cabinet states it
};

// FDI takes the cabinet's folder and name as narrow text of bounded size
// (one MAX_PATH buffer for both in some versions), and a path of 259 UTF-16
// units does not fit once its letters take three or four bytes of UTF-8.
// So the library is given this short stand-in, and FdiOpen opens the real
// UTF-16 path for it. '<' and '>' cannot occur in a Windows path: no real
// file is ever taken for the stand-in.
#define KAVO_STAND_IN_FOLDER "<cabinet>\\"
#define KAVO_STAND_IN_NAME "setup"
const char kStandInPath[] = KAVO_STAND_IN_FOLDER KAVO_STAND_IN_NAME;  // FDI joins them as they are

// The cabinet of the FDICopy call in progress, for FdiOpen (which FDI gives
// no context). One thread, one expansion at a time.
const wchar_t* g_expanding_cabinet = nullptr;

class ExpandingCabinet {
 public:
  explicit ExpandingCabinet(const wchar_t* path) { g_expanding_cabinet = path; }
  ~ExpandingCabinet() { g_expanding_cabinet = nullptr; }
  ExpandingCabinet(const ExpandingCabinet&) = delete;
  ExpandingCabinet& operator=(const ExpandingCabinet&) = delete;
};

HANDLE AsHandle(INT_PTR value) { return reinterpret_cast<HANDLE>(value); }
INT_PTR AsInt(HANDLE handle) { return reinterpret_cast<INT_PTR>(handle); }

}  // namespace

const CabinetLibrary& LoadedCabinetLibrary() { return g_cabinet; }

bool LoadCabinetLibrary() {
  if (g_cabinet.module == nullptr) {
    // The system directory as the system reports it. No variable of the
    // environment has a say: an elevated run takes its environment from the
    // user's profile, which the user's unelevated programs can write.
    PathString path;
    const UINT n = GetSystemDirectoryW(path, kPathCapacity);
    if (n == 0 || n >= kPathCapacity || !SafeAppend(path, kPathCapacity, L"\\cabinet.dll"))
      return false;
    // A full path only: the library is never searched for next to the
    // program or in its current directory.
    g_cabinet.module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (g_cabinet.module == nullptr) return false;
  }
  g_cabinet.create = reinterpret_cast<decltype(&FDICreate)>(
      reinterpret_cast<void*>(GetProcAddress(g_cabinet.module, "FDICreate")));
  g_cabinet.destroy = reinterpret_cast<decltype(&FDIDestroy)>(
      reinterpret_cast<void*>(GetProcAddress(g_cabinet.module, "FDIDestroy")));
  g_cabinet.copy = reinterpret_cast<decltype(&FDICopy)>(
      reinterpret_cast<void*>(GetProcAddress(g_cabinet.module, "FDICopy")));
  return g_cabinet.create != nullptr && g_cabinet.destroy != nullptr &&
         g_cabinet.copy != nullptr;
}

bool ExpandCabinet(const wchar_t* cabinet_path, const wchar_t* destination_path) {
  if (!LoadCabinetLibrary()) return false;
  const int length = lstrlenW(cabinet_path);
  const wchar_t* file_name = FileNameOf(cabinet_path, static_cast<std::uint32_t>(length));
  if (file_name == nullptr || *file_name == L'\0') return false;

  ERF error = {};
  HFDI context = g_cabinet.create(FdiAlloc, FdiFree, FdiOpen, FdiRead, FdiWrite, FdiClose,
                                  FdiSeek, cpuUNKNOWN, &error);
  if (context == nullptr) return false;
  Expansion expansion = {destination_path, 0, 0};
  char name[] = KAVO_STAND_IN_NAME;  // FDICopy takes them as writable text
  char folder[] = KAVO_STAND_IN_FOLDER;
  bool ok = false;
  {
    const ExpandingCabinet expanding(cabinet_path);
    // A cabinet that holds no file "succeeds" in FDI, yet yields no setup
    // program: that is a failed expansion too.
    ok = g_cabinet.copy(context, name, folder, 0, FdiNotify, nullptr, &expansion) != FALSE &&
         expansion.files_written > 0;
  }
  g_cabinet.destroy(context);
  return ok;
}

char* WideToUtf8(const wchar_t* text, int length) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n == 0) return nullptr;
  // An explicit length converts no terminator: room for one more byte.
  const int size = length == -1 ? n : n + 1;
  char* block = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(size)));
  if (block == nullptr) return nullptr;
  WideCharToMultiByte(CP_UTF8, 0, text, length, block, n, nullptr, nullptr);
  if (length != -1) block[n] = '\0';
  return block;
}

wchar_t* Utf8ToWide(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (n == 0) return nullptr;
  wchar_t* block = static_cast<wchar_t*>(
      HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(n) * sizeof(wchar_t)));
  if (block == nullptr) return nullptr;
  MultiByteToWideChar(CP_UTF8, 0, text, -1, block, n);
  return block;
}

FNALLOC(FdiAlloc) { return HeapAlloc(GetProcessHeap(), 0, cb); }

FNFREE(FdiFree) { HeapFree(GetProcessHeap(), 0, pv); }

FNOPEN(FdiOpen) {
  (void)pmode;
  DWORD access = GENERIC_READ;
  if (oflag & kOpenReadWrite) {
    access = GENERIC_READ | GENERIC_WRITE;
  } else if (oflag & kOpenWriteOnly) {
    access = GENERIC_WRITE;
  }
  const DWORD creation = (oflag & kOpenCreate) ? CREATE_ALWAYS : OPEN_EXISTING;
  if (g_expanding_cabinet != nullptr && std::strcmp(pszFile, kStandInPath) == 0) {
    return AsInt(CreateFileW(g_expanding_cabinet, access, FILE_SHARE_READ, nullptr, creation,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  wchar_t* wide = Utf8ToWide(pszFile);
  if (wide == nullptr) return AsInt(INVALID_HANDLE_VALUE);
  HANDLE file = CreateFileW(wide, access, FILE_SHARE_READ, nullptr, creation,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  HeapFree(GetProcessHeap(), 0, wide);
  return AsInt(file);
}

FNREAD(FdiRead) {
  DWORD done = 0;
  if (!ReadFile(AsHandle(hf), pv, cb, &done, nullptr)) return static_cast<UINT>(-1);
  return done;
}

FNWRITE(FdiWrite) {
  DWORD done = 0;
  // A short write (a full disk) is a failure, not a shorter file.
  if (!WriteFile(AsHandle(hf), pv, cb, &done, nullptr) || done != cb) return static_cast<UINT>(-1);
  return done;
}

FNCLOSE(FdiClose) { return CloseHandle(AsHandle(hf)) ? 0 : -1; }

FNSEEK(FdiSeek) {
  // FDI's origins 0, 1, 2 are FILE_BEGIN, FILE_CURRENT, FILE_END.
  return static_cast<__LONG32>(
      SetFilePointer(AsHandle(hf), dist, nullptr, static_cast<DWORD>(seektype)));
}

FNFDINOTIFY(FdiNotify) {
  Expansion* expansion = static_cast<Expansion*>(pfdin->pv);
  const wchar_t* destination = expansion->destination;
  switch (fdint) {
    case fdintCABINET_INFO:
      return 0;
    case fdintCOPY_FILE:
      expansion->expected_size = pfdin->cb;
      // Every file of the cabinet goes to the one destination; the stored
      // name is never used as a path.
      return AsInt(CreateFileW(destination, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    case fdintCLOSE_FILE_INFO: {
      const HANDLE file = AsHandle(pfdin->hf);
      // The cabinet's time as the creation time (0 leaves a time as it is)
      // and its attributes, set through the handle before it is closed.
      FILE_BASIC_INFO basic = {};
      FILETIME local = {};
      if (DosDateTimeToFileTime(pfdin->date, pfdin->time, &local)) {
        LocalFileTimeToFileTime(&local, reinterpret_cast<FILETIME*>(&basic.CreationTime));
      }
      basic.FileAttributes = pfdin->attribs & kCarriedAttributes;
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      // FDI does not stop on a failed write (a full disk): the file must
      // have the size the cabinet gives it.
      FILE_STANDARD_INFO standard = {};
      const bool whole =
          GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) &&
          standard.EndOfFile.QuadPart == expansion->expected_size;
      SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
      const bool closed = FdiClose(pfdin->hf) == 0;
      if (!closed || !whole) return FALSE;
      ++expansion->files_written;
      return TRUE;
    }
    case fdintENUMERATE:
      return 0;
    case fdintPARTIAL_FILE:    // continued from another cabinet
    case fdintNEXT_CABINET:    // continued into another cabinet
    default:
      return -1;
  }
}
