// What the user sees after a damaged download: one message box, then the
// product's download page in Internet Explorer.
#pragma once

#include <windows.h>

extern const wchar_t kDownloadPageUrl[];
extern const wchar_t kCorruptDownloadText[];
extern const wchar_t kCorruptDownloadCaption[];

// Whether a user can see this process's windows: its window station is a
// visible one (WSF_VISIBLE) and it runs in session (the token's) other than
// session 0, which no user sees. False when the station's flags cannot be
// read. Where nobody sees the notice, nobody answers it, and the run would
// wait for ever.
bool WindowsAreSeen(DWORD session);
// The decision on what was read: the process's session and its window
// station's UOI_FLAGS.
bool WindowsAreSeenIn(DWORD session, DWORD station_flags);

// MessageBoxW(no owner, text, caption, MB_OK | MB_ICONWARNING); its answer.
int ShowCorruptDownloadNotice();

// Starts iexplore.exe (Program Files, else the App Paths value) with address,
// else navigates Internet Explorer's automation object there. An elevated
// or SYSTEM run (run_elevated) starts the browser only with the rights of
// the desktop shell's user, and never through the automation object. False
// when nothing could be started.
bool OpenDownloadPage(const wchar_t* address, bool run_elevated);
