// The stage marks of the benchmark build of the installer (see
// control/stage_clock.h): kept in a fixed table while the run goes on and
// written as one line at its end, so that the measuring costs next to
// nothing between the marks.
//
// The line: "launch=<counter> entry=<counter> sweep=<counter> ...
// frequency=<counts per second>". launch is the counter that run_timed read
// just before it started this process (the variable KAVO_STAGE_LAUNCH), so
// that the process start is measured too; Wine's performance counter is one
// clock for every process.
#include "control/stage_clock.h"

#include <windows.h>

#include <cstdio>

namespace {

struct Mark {
  const char* name;
  LONGLONG counter;
};

Mark marks[16];
int mark_count = 0;

}  // namespace

void MarkStage(const char* name) {
  if (mark_count == 16) return;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  marks[mark_count++] = {name, now.QuadPart};
}

void WriteStageTimes() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"KAVO_STAGE_TIMES_FILE", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  char launch[32] = "0";
  GetEnvironmentVariableA("KAVO_STAGE_LAUNCH", launch, sizeof launch);
  char line[1024];
  int used = std::snprintf(line, sizeof line, "launch=%s", launch);
  for (int i = 0; i < mark_count && used > 0 && used < static_cast<int>(sizeof line); ++i) {
    used += std::snprintf(line + used, sizeof line - used, " %s=%lld", marks[i].name,
                          static_cast<long long>(marks[i].counter));
  }
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  if (used > 0 && used < static_cast<int>(sizeof line)) {
    used += std::snprintf(line + used, sizeof line - used, " frequency=%lld\n",
                          static_cast<long long>(frequency.QuadPart));
  }
  if (used <= 0 || used >= static_cast<int>(sizeof line)) return;
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line, static_cast<DWORD>(used), &written, nullptr);
  CloseHandle(file);
}
