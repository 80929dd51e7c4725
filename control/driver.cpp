#include "control/driver.h"

#include "control/bounded_string.h"
#include "control/options.h"
#include "control/run_token.h"
#include "control/stage_clock.h"
#include "integrity/archive_digest.h"
#include "integrity/download_notice.h"
#include "payload/payload.h"
#include "registry/full_installer_flag.h"
#include "setup/setup_launch.h"
#include "workarea/cleanup.h"
#include "workarea/work_directory.h"

int RunInstaller(HMODULE module) {
  SweepStaleWorkDirectories();
  MarkStage("sweep");

  int result = kExitInitFailed;
  InstallerOptions options;
  if (!options.ParseOptions()) return result;
  if (options.operation == kOperationCleanup) return kExitOk;

  PathString work_directory;
  // Held until the clean-up: nobody can move the directory away meanwhile.
  KernelHandle held_directory;
  if (!CreateWorkDirectory(module, work_directory, held_directory)) return result;
  MarkStage("work_directory");

  // From here on the work directory exists, so every path ends in the
  // final clean-up below.
  SetFullInstallerFlag(options);
  MarkStage("ap");

  PathString archive_path;
  PathString setup_path;
  const bool unpacked = UnpackPayload(options, module, work_directory, archive_path, setup_path);
  MarkStage("unpack");
  const bool intact = unpacked && CheckArchiveDigest(module, archive_path);
  MarkStage("digest");
  if (!unpacked) {
    result = kExitUnpackFailed;
  } else if (!intact) {
    result = kExitArchiveCorrupt;
    // A notice that nobody sees is never answered: the run ends instead.
    // An unreadable token trusts less: no notice (session 0 is nobody's),
    // and no page with the run's own rights.
    RunToken token;
    const bool known = ReadRunToken(token);
    if (WindowsAreSeen(known ? token.session : 0) && ShowCorruptDownloadNotice() == IDOK) {
      OpenDownloadPage(kDownloadPageUrl, !known || token.elevated);
    }
  } else {
    // The payload and the digest are done with; give the memory back while
    // setup runs.
    SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1),
                             static_cast<SIZE_T>(-1));
    DWORD exit_code = 0;
    if (RunSetupForInstall(options, archive_path, setup_path, &exit_code)) {
      result = static_cast<int>(exit_code);
    } else {
      result = kExitSetupFailed;
    }
    MarkStage("setup");
  }

  if (IsCleanupEnabled()) RemoveWorkFiles(held_directory, archive_path, setup_path);
  MarkStage("cleanup");
  WriteStageTimes();
  return result;
}

int RunAndExit() {
  wchar_t own_path[kPathCapacity];
  if (GetModuleFileNameW(nullptr, own_path, kPathCapacity) == 0) return kExitOk;
  ExitProcess(static_cast<UINT>(RunInstaller(GetModuleHandleW(nullptr))));
}
