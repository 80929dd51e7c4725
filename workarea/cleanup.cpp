#include "workarea/cleanup.h"

#include <windows.h>
#include <winternl.h>

#include "control/scoped_handle.h"
#include "registry/registry_key.h"
#include "workarea/work_directory.h"

// The first is the one this program names its own work directories with.
const wchar_t* const kWorkDirectoryPrefixes[2] = {kWorkDirectoryPrefix, L"orvane_"};
const wchar_t kCleanupSwitchKey[] = L"Software\\KavoOrvane";
const wchar_t kCleanupSwitchValue[] = L"OrvaneInstallerCleanup";

namespace {

// A directory that is worked in is held without delete sharing: nobody can
// rename it, or anything above it, away until the removal is done with it.
constexpr ULONG kHeldSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
// Writing attributes takes the read-only mark off before the deletion.
constexpr ACCESS_MASK kDirectoryAccess =
    FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE | SYNCHRONIZE;
constexpr ACCESS_MASK kLeafAccess =
    FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE | SYNCHRONIZE;
// A directory is entered only while its path leaves room for "\*.*": the
// bound of a removal that works with search patterns in 260 units, kept so
// that the descent stays below 130 levels.
constexpr std::uint32_t kEnterRoom = 4;
// One piece of a listing; room for six entries with the longest names.
constexpr DWORD kListingBytes = 4096;

bool Has(DWORD attributes, DWORD bit) {
  return (attributes & bit) != 0;
}

std::uint32_t NameUnits(const FILE_ID_BOTH_DIR_INFO& entry) {
  return entry.FileNameLength / sizeof(wchar_t);
}

bool IsDotEntry(const FILE_ID_BOTH_DIR_INFO& entry) {
  const std::uint32_t units = NameUnits(entry);
  return (units == 1 && entry.FileName[0] == L'.') ||
         (units == 2 && entry.FileName[0] == L'.' && entry.FileName[1] == L'.');
}

// One name that opens one entry of its own directory: not a path, not a
// stream. File systems never list anything else; a name that is would lead
// the open elsewhere.
bool IsSingleName(const FILE_ID_BOTH_DIR_INFO& entry) {
  const std::uint32_t units = NameUnits(entry);
  if (units == 0 || units > 255 || IsDotEntry(entry)) return false;
  for (std::uint32_t i = 0; i < units; ++i) {
    if (entry.FileName[i] == L'\\' || entry.FileName[i] == L'/' || entry.FileName[i] == L':')
      return false;
  }
  return true;
}

bool StartsWith(const wchar_t* name, std::uint32_t units, const wchar_t* prefix) {
  std::uint32_t i = 0;
  for (; prefix[i] != L'\0'; ++i) {
    if (i == units || !CharEqualIgnoreCase(name[i], prefix[i])) return false;
  }
  return true;
}

// Appends the entry's name as paths here count it: the short 8.3 name when
// it has one, which keeps deep paths short. False, leaving path as it was,
// when the name does not fit.
bool AppendName(PathString& path, const FILE_ID_BOTH_DIR_INFO& entry) {
  const bool short_name = entry.ShortNameLength != 0;
  const wchar_t* name = short_name ? entry.ShortName : entry.FileName;
  const std::uint32_t units =
      (short_name ? entry.ShortNameLength : entry.FileNameLength) / sizeof(wchar_t);
  const std::uint32_t length = path.length();
  if (units > path.capacity() - 1 - length) return false;
  for (std::uint32_t i = 0; i < units; ++i) path.data()[length + i] = name[i];
  return path.Truncate(length + units);
}

// Opens the entry by its listed name relative to the directory it was listed
// in, as itself: no path is resolved, and a reparse point is not followed.
HANDLE OpenListedEntry(HANDLE directory, const FILE_ID_BOTH_DIR_INFO& entry, ACCESS_MASK access) {
  UNICODE_STRING name;
  name.Buffer = const_cast<wchar_t*>(entry.FileName);
  name.Length = static_cast<USHORT>(entry.FileNameLength);
  name.MaximumLength = name.Length;
  OBJECT_ATTRIBUTES object;
  // The name exactly as listed: letter case is not folded.
  InitializeObjectAttributes(&object, &name, 0, directory, nullptr);
  IO_STATUS_BLOCK io;  // written by the call
  HANDLE handle = nullptr;
  const NTSTATUS status =
      NtCreateFile(&handle, access, &object, &io, nullptr, 0, kHeldSharing, FILE_OPEN,
                   FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  return status >= 0 ? handle : nullptr;
}

// What the listing showed and what the open handle shows (opened) must be
// the same object: the same file on the directory's volume, of the same
// kind, and a reparse point exactly where the listing showed one.
bool IsListedObject(const BY_HANDLE_FILE_INFORMATION& opened, DWORD volume,
                    const FILE_ID_BOTH_DIR_INFO& entry) {
  const ULONGLONG index =
      (static_cast<ULONGLONG>(opened.nFileIndexHigh) << 32) | opened.nFileIndexLow;
  return opened.dwVolumeSerialNumber == volume &&
         index == static_cast<ULONGLONG>(entry.FileId.QuadPart) &&
         Has(opened.dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT) ==
             Has(entry.FileAttributes, FILE_ATTRIBUTE_REPARSE_POINT) &&
         Has(opened.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY) ==
             Has(entry.FileAttributes, FILE_ATTRIBUTE_DIRECTORY);
}

bool VolumeOf(HANDLE handle, DWORD& volume) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  volume = info.dwVolumeSerialNumber;
  return true;
}

// Deletes the object itself (info is what its handle shows) when its handle
// is closed. A read-only mark would refuse that, so it is taken off first,
// but only from an object with one name: the attributes of a file belong to
// all its hard links, and another link may be anybody's. Fails for a
// directory that is not empty.
void DeleteThrough(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info) {
  if (Has(info.dwFileAttributes, FILE_ATTRIBUTE_READONLY)) {
    if (info.nNumberOfLinks != 1) return;
    FILE_BASIC_INFO basic = {};  // times of 0 stay as they are
    basic.FileAttributes = info.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) return;
  }
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

// A file of the run's own, named by its path in the held work directory,
// deleted as itself (a link is not followed).
void DeleteRunFile(const wchar_t* path) {
  if (path == nullptr || path[0] == L'\0') return;  // an empty path names nothing
  KernelHandle file(CreateFileW(path, kLeafAccess,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (file.valid() && GetFileInformationByHandle(file.get(), &info)) DeleteThrough(file.get(), info);
}

// Which entries of a listing go: every one, the directories whose long or
// short name begins with a prefix, or the one entry of a given name. A
// choice of its own for each, so that a program drops the ones it never
// makes.
struct Selection {
  bool (*selects)(const FILE_ID_BOTH_DIR_INFO& entry, const wchar_t* text);
  const wchar_t* text;
};

bool SelectsAll(const FILE_ID_BOTH_DIR_INFO&, const wchar_t*) { return true; }

bool SelectsPrefixedDirectory(const FILE_ID_BOTH_DIR_INFO& entry, const wchar_t* prefix) {
  return Has(entry.FileAttributes, FILE_ATTRIBUTE_DIRECTORY) &&
         (StartsWith(entry.FileName, NameUnits(entry), prefix) ||
          StartsWith(entry.ShortName, entry.ShortNameLength / sizeof(wchar_t), prefix));
}

// Whether name is the listed name of count units, as the system compares
// file names.
bool IsNamed(const wchar_t* name, const wchar_t* listed, std::uint32_t count) {
  wchar_t text[256];
  if (count >= 256) return false;
  for (std::uint32_t i = 0; i < count; ++i) text[i] = listed[i];
  text[count] = L'\0';
  return lstrcmpiW(name, text) == 0;
}

bool SelectsNamed(const FILE_ID_BOTH_DIR_INFO& entry, const wchar_t* name) {
  const std::uint32_t short_units = entry.ShortNameLength / sizeof(wchar_t);
  return IsNamed(name, entry.FileName, NameUnits(entry)) ||
         (short_units != 0 && IsNamed(name, entry.ShortName, short_units));
}

void RemoveListedEntry(HANDLE parent, DWORD volume, const FILE_ID_BOTH_DIR_INFO& entry,
                       PathString& path, const ListingHook* hook);

// Removes the selected entries of the open directory, listed piece by piece.
// path holds the directory's path ending in a backslash, at listed_length
// units; each entry's name is appended to it in turn, and it holds the
// directory's path again on return.
void RemoveEntries(HANDLE directory, DWORD volume, PathString& path, std::uint32_t listed_length,
                   const Selection& selection, const ListingHook* hook) {
  alignas(FILE_ID_BOTH_DIR_INFO) unsigned char listing[kListingBytes];
  FILE_INFO_BY_HANDLE_CLASS piece = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(directory, piece, listing, sizeof listing)) {
    piece = FileIdBothDirectoryInfo;
    path.Truncate(listed_length);
    if (hook != nullptr) hook->after_listing(path, hook->context);
    for (DWORD offset = 0;;) {
      const auto& entry = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(listing + offset);
      path.Truncate(listed_length);
      if (IsSingleName(entry) && selection.selects(entry, selection.text) &&
          AppendName(path, entry))
        RemoveListedEntry(directory, volume, entry, path, hook);
      if (entry.NextEntryOffset == 0) break;
      offset += entry.NextEntryOffset;
    }
  }
  path.Truncate(listed_length);
}

// Removes everything in the open directory that path names (no trailing
// backslash). False when the directory is too deep to be entered; then
// nothing in it is touched. path names the directory again on return.
bool RemoveContents(HANDLE directory, DWORD volume, PathString& path, const ListingHook* hook) {
  const std::uint32_t length = path.length();
  if (kEnterRoom > path.capacity() - 1 - length) return false;
  SafeAppend(path, path.capacity(), L"\\");
  RemoveEntries(directory, volume, path, length + 1, Selection{SelectsAll, nullptr}, hook);
  path.Truncate(length);
  return true;
}

// path names the entry; it is the same text again on return.
void RemoveListedEntry(HANDLE parent, DWORD volume, const FILE_ID_BOTH_DIR_INFO& entry,
                       PathString& path, const ListingHook* hook) {
  // A link is only ever deleted as itself, never entered.
  const bool link = Has(entry.FileAttributes, FILE_ATTRIBUTE_REPARSE_POINT);
  const bool directory = !link && Has(entry.FileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  KernelHandle object(OpenListedEntry(parent, entry, directory ? kDirectoryAccess : kLeafAccess));
  BY_HANDLE_FILE_INFORMATION opened;
  if (!object.valid() || !GetFileInformationByHandle(object.get(), &opened) ||
      !IsListedObject(opened, volume, entry))
    return;
  if (directory && !RemoveContents(object.get(), volume, path, hook)) return;
  DeleteThrough(object.get(), opened);
}

// A folder that is only listed, never deleted: any sharing, and a link to it
// is followed like any folder the system names.
HANDLE OpenFolderToList(const wchar_t* path) {
  return CreateFileW(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

bool IsDotOrDotDot(const wchar_t* name) {
  if (name == nullptr || name[0] != L'.') return false;
  return name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0');
}

void DeleteDirectoryTree(PathString& path, const ListingHook* hook) {
  // The directory is taken from its parent's listing, like any entry below
  // it, so that what is removed is what was listed there. The work goes on
  // in a copy, counted with the entry's short name like any other.
  const std::uint32_t length = path.length();
  const wchar_t* name = FileNameOf(path.data(), length);
  if (name == nullptr || *name == L'\0') return;
  const std::uint32_t parent_length = static_cast<std::uint32_t>(name - path.data());
  PathString work;
  SafeCopy(work, work.capacity(), path);
  work.Truncate(parent_length);
  KernelHandle folder(OpenFolderToList(work));
  DWORD volume = 0;
  if (!folder.valid() || !VolumeOf(folder.get(), volume)) return;
  RemoveEntries(folder.get(), volume, work, parent_length, Selection{SelectsNamed, name}, hook);
}

void SweepWorkDirectoriesWithPrefix(const wchar_t* temp_dir, const wchar_t* prefix,
                                    const ListingHook* hook) {
  // No sweep for a prefix whose search pattern would not fit in 260 units.
  PathString path;
  if (!SafeCopy(path, path.capacity(), temp_dir) ||
      !SafeAppend(path, path.capacity(), prefix) ||
      !SafeAppend(path, path.capacity(), L"*.*"))
    return;
  const std::uint32_t temp_length = BoundedLength(temp_dir, path.capacity());
  path.Truncate(temp_length);

  KernelHandle folder(OpenFolderToList(temp_dir));
  DWORD volume = 0;
  if (!folder.valid() || !VolumeOf(folder.get(), volume)) return;
  // Directories matched by either name, as a "<prefix>*.*" search would
  // match them.
  RemoveEntries(folder.get(), volume, path, temp_length,
                Selection{SelectsPrefixedDirectory, prefix}, hook);
}

void SweepStaleWorkDirectories(TempPathQuery query) {
  PathString temp_dir;
  const DWORD length = query(temp_dir.capacity(), temp_dir);
  if (length == 0 || length >= temp_dir.capacity()) return;
  for (const wchar_t* prefix : kWorkDirectoryPrefixes) {
    SweepWorkDirectoriesWithPrefix(temp_dir, prefix);
  }
}

void SweepStaleWorkDirectories() {
  SweepStaleWorkDirectories(SystemTempPathQuery());
}

bool IsCleanupEnabled() {
  wchar_t value[2] = {L'\0', L'\0'};
  const bool read = ReadRegistryString(HKEY_CURRENT_USER, kCleanupSwitchKey, kCleanupSwitchValue,
                                       value, 2);
  return !(read && value[0] == L'0');
}

void RemoveWorkFiles(KernelHandle& held, const wchar_t* archive_path,
                     const wchar_t* setup_path) {
  DeleteRunFile(archive_path);
  DeleteRunFile(setup_path);
  // Through the held handle: no moment in which the path could lead to a
  // directory of somebody else's.
  RemoveHeldDirectory(held);
}
