/*
 * Runs directory_spy.exe as a child and reads back its report, which sits in a fresh scratch
 * folder. The first report line is a status, "exit <code>" or "timeout". Each later line is
 * "call", path, descriptor flag and SDDL, separated by tabs. ParseCalls turns those lines into
 * CreatedDirectoryCall records.
 */
#include "tests/support/directory_spy.h"

#include "tests/support/test_support.h"

namespace kavo_test {

namespace {

// The report's lines after the first, split at the tabs.
std::vector<CreatedDirectoryCall> ParseCalls(const std::vector<std::wstring>& lines) {
  std::vector<CreatedDirectoryCall> calls;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::wstring& line = lines[i];
    const size_t path_at = line.find(L'\t');
    const size_t flag_at = line.find(L'\t', path_at + 1);
    const size_t sddl_at = line.find(L'\t', flag_at + 1);
    // A line is skipped when its first field is not "call" or it has fewer than three tabs. The
    // SDDL is the whole rest of the line, so any tab in it is kept.
    if (line.compare(0, path_at, L"call") != 0 || sddl_at == std::wstring::npos) continue;
    CreatedDirectoryCall call;
    call.path = line.substr(path_at + 1, flag_at - path_at - 1);
    // Only a flag of exactly "1" counts as a descriptor.
    call.has_descriptor = line.compare(flag_at + 1, sddl_at - flag_at - 1, L"1") == 0;
    call.sddl = line.substr(sddl_at + 1);
    calls.push_back(call);
  }
  return calls;
}

}  // namespace

bool SpyOnDirectoryCreation(const std::wstring& spy, const std::wstring& command_line,
                            HANDLE token, DWORD timeout_ms, DWORD* exit_code,
                            std::vector<CreatedDirectoryCall>* calls) {
  *exit_code = 0xFFFFFFFF;
  // Cleared first, so a run that fails before the report is read leaves *calls empty.
  calls->clear();
  ScratchDirectory report_folder(L"directory_spy");
  const std::wstring report = report_folder / L"report.txt";
  // The spy ends the program at timeout_ms; the margin is only for a spy
  // that cannot (one still running is ended with it).
  ChildProcess run(Quote(spy) + L" " + Quote(report) + L" " + std::to_wstring(timeout_ms) + L" " +
                       command_line,
                   token);
  // On this early return, run's destructor kills a spy that is still running.
  if (!run.started() || run.Wait(timeout_ms + 60000) == WAIT_TIMEOUT) return false;
  const std::vector<std::wstring> lines = ReadLines(report);
  if (lines.empty()) return false;
  *calls = ParseCalls(lines);
  // A "timeout" report keeps the calls seen and sets WAIT_TIMEOUT, then fails the next check.
  if (lines[0] == L"timeout") *exit_code = WAIT_TIMEOUT;
  if (lines[0].compare(0, 5, L"exit ") != 0) return false;
  *exit_code = static_cast<DWORD>(std::stoul(lines[0].substr(5)));
  return true;
}

}  // namespace kavo_test
