// Linked into test programs whose code under test is built with trapping
// checks for undefined behaviour: a trap (an illegal instruction) or any
// other unhandled exception ends the program at once, with one line on
// stderr, instead of waiting for a debugger to attach.
#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI ReportAndEnd(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD* record = exception->ExceptionRecord;
  std::fprintf(stderr, "\nexception %08lx at %p%s\n",
               static_cast<unsigned long>(record->ExceptionCode), record->ExceptionAddress,
               record->ExceptionCode == EXCEPTION_ILLEGAL_INSTRUCTION
                   ? ": a check for undefined behaviour trapped"
                   : "");
  std::fflush(stderr);
  return EXCEPTION_EXECUTE_HANDLER;
}

const struct InstallReport {
  InstallReport() { SetUnhandledExceptionFilter(ReportAndEnd); }
} install_report;

}  // namespace
