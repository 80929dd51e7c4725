#include "workarea/temp_folder.h"

TempPathQuery FindTempPathQuery(HMODULE kernel32) {
  // Looked up at run time: a static import would stop the program from
  // starting on the many systems that lack it.
  FARPROC entry = kernel32 != nullptr ? GetProcAddress(kernel32, "GetTempPath2W") : nullptr;
  if (entry == nullptr) return &GetTempPathW;
  // Through void(*)(): the one function type GCC lets convert to any other.
  return reinterpret_cast<TempPathQuery>(reinterpret_cast<void (*)()>(entry));
}

TempPathQuery SystemTempPathQuery() {
  return FindTempPathQuery(GetModuleHandleW(L"kernel32.dll"));
}
