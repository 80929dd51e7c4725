#include "workarea/cleanup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/scoped_handle.h"
#include "tests/support/test_support.h"
#include "tests/workarea/workarea_test_support.h"
#include "workarea/work_directory.h"

namespace {

using kavo_test::DirectoryExists;
using kavo_test::FileExists;
using kavo_test::ScopedEnvironmentVariable;
using kavo_test::ScratchDirectory;
using workarea_test::CreateDirectories;

bool MakeFile(const std::wstring& path) {
  const size_t slash = path.find_last_of(L'\\');
  return CreateDirectories(path.substr(0, slash)) && kavo_test::WriteFileBytes(path, "data");
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A temporary folder of the test's own: TMP and TEMP point at it, so the
// sweep sees nothing else.
class SweepTest : public ::testing::Test {
 protected:
  SweepTest()
      : scratch_(L"sweep"), tmp_(L"TMP", scratch_.path()), temp_(L"TEMP", scratch_.path()) {}
  std::wstring In(const std::wstring& relative) const { return scratch_ / relative; }
  const std::wstring& Folder() const { return scratch_.path(); }
  // A work directory in the folder as a run has it, made and held; its path
  // ends with a backslash ("" when it could not be made).
  std::wstring MakeHeldWorkDirectory(KernelHandle& held) const {
    PathString made;
    return CreateWorkDirectoryIn((Folder() + L"\\").c_str(), made, held) ? made.data() : L"";
  }

 private:
  ScratchDirectory scratch_;
  ScopedEnvironmentVariable tmp_;
  ScopedEnvironmentVariable temp_;
};

TEST(IsDotOrDotDot, OnlyTheTwoSpecialNames) {
  struct Case {
    const wchar_t* name;
    bool special;
  } cases[] = {{L".", true},    {L"..", true},  {L"...", false}, {L".a", false},
               {L"..a", false}, {L"a.", false}, {L"", false},    {nullptr, false}};
  for (const Case& c : cases)
    EXPECT_EQ(IsDotOrDotDot(c.name), c.special) << (c.name ? kavo_test::Narrow(c.name) : "null");
}

TEST_F(SweepTest, RemovesPrefixedDirectoriesAndNothingElse) {
  const wchar_t* removed_files[] = {
      L"OV_3D753.tmp\\archive.7z",
      L"OV_3D753.tmp\\setup.exe",
      L"OV_3D753.tmp\\a\\b\\c\\deep.txt",
      L"OV_3D753.tmp\\a\\A directory with a long name\\Some long file name.data",
      L"OV_3D753.tmp\\empty\\",
      L"orvane_data\\x.bin",
      L"ov_lower.tmp\\x.bin",  // names are matched without regard to case
  };
  const wchar_t* kept_files[] = {
      L"OV_notes.txt",
      L"xOV_1\\inside.txt",
      L"keep\\OV_inner\\inside.txt",
      L"x_orvane_\\inside.txt",
  };
  for (const wchar_t* f : removed_files) {
    const std::wstring path = In(f);
    ASSERT_TRUE(path.back() == L'\\' ? CreateDirectories(path.substr(0, path.size() - 1))
                                     : MakeFile(path));
  }
  for (const wchar_t* f : kept_files) ASSERT_TRUE(MakeFile(In(f)));

  SweepStaleWorkDirectories();

  EXPECT_FALSE(Exists(In(L"OV_3D753.tmp")));
  EXPECT_FALSE(Exists(In(L"orvane_data")));
  EXPECT_FALSE(Exists(In(L"ov_lower.tmp")));
  for (const wchar_t* f : kept_files) EXPECT_TRUE(FileExists(In(f))) << kavo_test::Narrow(f);
}

// The runs' own read-only files and directories go; a read-only file with a
// second hard link outside stays, with its parents, and keeps its mark: the
// mark is the other link's too.
TEST_F(SweepTest, ReadOnlyEntriesGoUnlessAnotherLinkSharesTheirMark) {
  const std::wstring read_only = In(L"OV_00001.tmp\\a\\b\\locked.txt");
  const std::wstring read_only_dir = In(L"OV_00001.tmp\\a\\c");
  ASSERT_TRUE(MakeFile(read_only));
  ASSERT_TRUE(MakeFile(In(L"OV_00001.tmp\\a\\b\\free.txt")));
  ASSERT_TRUE(MakeFile(read_only_dir + L"\\free.txt"));
  ASSERT_TRUE(MakeFile(In(L"OV_00001.tmp\\free.txt")));
  ASSERT_TRUE(SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(SetFileAttributesW(read_only_dir.c_str(), FILE_ATTRIBUTE_READONLY));
  const std::wstring linked = In(L"OV_00002.tmp\\x\\linked.txt");
  const std::wstring outside = In(L"keep\\outside.txt");
  ASSERT_TRUE(MakeFile(outside));
  ASSERT_TRUE(CreateDirectories(In(L"OV_00002.tmp\\x")));
  ASSERT_TRUE(CreateHardLinkW(linked.c_str(), outside.c_str(), nullptr));
  ASSERT_TRUE(SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(MakeFile(In(L"OV_00002.tmp\\x\\free.txt")));

  SweepStaleWorkDirectories();

  EXPECT_FALSE(Exists(In(L"OV_00001.tmp")));
  EXPECT_TRUE(FileExists(linked));
  EXPECT_FALSE(Exists(In(L"OV_00002.tmp\\x\\free.txt")));
  EXPECT_EQ(GetFileAttributesW(outside.c_str()) & FILE_ATTRIBUTE_READONLY,
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_NORMAL);
  SetFileAttributesW(linked.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Paths at the limit. Every component is a valid 8.3 name, so that the short
// names the removal prefers are the names themselves.
TEST_F(SweepTest, PathsNearTheLimit) {
  struct Case {
    const wchar_t* top;         // swept directory
    std::uint32_t dir_length;   // a nested directory of this path length
    std::uint32_t file_length;  // holding a file of this path length (0: none)
    bool removed;               // the whole swept directory goes
  } cases[] = {
      {L"OV_00002.tmp", 255, 257, true},   // the pattern still fits
      {L"OV_00003.tmp", 256, 258, false},  // the pattern does not fit: left whole
      {L"OV_00004.tmp", 259, 0, false},    // empty, but still not removed
      {L"OV_00005.tmp", 250, 260, false},  // the file's path does not fit: skipped
      {L"OV_00006.tmp", 250, 259, true},   // the longest path that fits
  };
  for (const Case& c : cases) {
    const std::wstring dir = workarea_test::PathOfLength(In(c.top), c.dir_length);
    ASSERT_EQ(dir.size(), c.dir_length);
    ASSERT_TRUE(CreateDirectories(dir)) << c.dir_length;
    // A sibling that is removed in every case.
    ASSERT_TRUE(MakeFile(In(c.top) + L"\\sibling.txt"));
    if (c.file_length != 0) {
      const std::wstring file = workarea_test::PathOfLength(dir, c.file_length);
      ASSERT_EQ(file.size(), c.file_length);
      ASSERT_TRUE(MakeFile(file)) << c.file_length;
    }
  }

  SweepStaleWorkDirectories();

  for (const Case& c : cases) {
    const std::wstring dir = workarea_test::PathOfLength(In(c.top), c.dir_length);
    EXPECT_EQ(Exists(In(c.top)), !c.removed) << kavo_test::Narrow(c.top);
    EXPECT_EQ(DirectoryExists(dir), !c.removed) << kavo_test::Narrow(c.top);
    EXPECT_FALSE(Exists(In(c.top) + L"\\sibling.txt")) << kavo_test::Narrow(c.top);
    if (c.file_length != 0) {
      EXPECT_EQ(FileExists(workarea_test::PathOfLength(dir, c.file_length)), !c.removed)
          << kavo_test::Narrow(c.top);
    }
  }
}

// Long names nested deeper than 260 units can hold, each with a short name:
// counted by their short names the paths fit, so the whole tree goes.
TEST_F(SweepTest, ShortNamesKeepALongTreeWithinReach) {
  std::wstring dir = In(L"OV_0000F.tmp");
  const std::wstring component = L"\\A directory name that is far too long for eight dot three";
  while (dir.size() <= 300) dir += component;
  const std::wstring file = dir + L"\\Another name well beyond the old limits.data";
  ASSERT_GT(file.size(), 300u);
  // Made through the long-path form, which has no 260-unit limit.
  const std::wstring long_form = L"\\\\?\\";
  for (size_t i = In(L"OV_0000F.tmp").size(); i != std::wstring::npos;
       i = dir.find(L'\\', i + 1)) {
    ASSERT_TRUE(CreateDirectoryW((long_form + dir.substr(0, i)).c_str(), nullptr));
  }
  ASSERT_TRUE(CreateDirectoryW((long_form + dir).c_str(), nullptr));
  ASSERT_TRUE(kavo_test::WriteFileBytes(long_form + file, "data"));
  // Every long name has a short one of its own, well within 8.3.
  wchar_t short_path[MAX_PATH];
  const DWORD short_length = GetShortPathNameW((long_form + file).c_str(), short_path, MAX_PATH);
  ASSERT_GT(short_length, 0u);
  ASSERT_LT(short_length, 200u) << kavo_test::Narrow(short_path);

  SweepStaleWorkDirectories();

  EXPECT_FALSE(Exists(In(L"OV_0000F.tmp")));
}

TEST_F(SweepTest, DeleteDirectoryTreeRestoresItsBuffer) {
  ASSERT_TRUE(MakeFile(In(L"tree\\a\\b.txt")));
  PathString path;
  ASSERT_TRUE(SafeCopy(path, path.capacity(), In(L"tree").c_str()));
  DeleteDirectoryTree(path);
  EXPECT_EQ(std::wstring(path.data()), In(L"tree"));
  EXPECT_FALSE(Exists(In(L"tree")));

  // Too long for the pattern: nothing is touched, the buffer is unchanged.
  const std::wstring deep = workarea_test::PathOfLength(In(L"deep"), 256);
  ASSERT_TRUE(CreateDirectories(deep));
  ASSERT_TRUE(SafeCopy(path, path.capacity(), deep.c_str()));
  DeleteDirectoryTree(path);
  EXPECT_EQ(std::wstring(path.data()), deep);
  EXPECT_EQ(path.guard(), L'\0');
  EXPECT_TRUE(DirectoryExists(deep));
}

TEST_F(SweepTest, PrefixArgumentAndLongTemporaryFolder) {
  ASSERT_TRUE(MakeFile(In(L"OV_00007.tmp\\f.txt")));
  ASSERT_TRUE(MakeFile(In(L"orvane_x\\f.txt")));
  const std::wstring temp_dir = Folder() + L"\\";
  SweepWorkDirectoriesWithPrefix(temp_dir.c_str(), L"orvane_");
  EXPECT_FALSE(Exists(In(L"orvane_x")));
  EXPECT_TRUE(Exists(In(L"OV_00007.tmp\\f.txt")));

  // A temporary folder that does not fit in 260 units: no sweep at all.
  {
    ScopedEnvironmentVariable tmp(L"TMP", L"C:\\" + std::wstring(300, L't'));
    ScopedEnvironmentVariable temp(L"TEMP", L"C:\\" + std::wstring(300, L't'));
    SweepStaleWorkDirectories();
  }
  EXPECT_TRUE(Exists(In(L"OV_00007.tmp\\f.txt")));
  SweepStaleWorkDirectories();
  EXPECT_FALSE(Exists(In(L"OV_00007.tmp")));
}

// Links inside a swept directory, and a swept directory that is itself a
// link, all pointing at folders outside the sweep. Whatever happens to the
// links, nothing they point at may be deleted.
TEST_F(SweepTest, NeverFollowsSymbolicLinksOutOfTheTree) {
  const wchar_t* outside_files[] = {L"outside\\a.txt", L"outside\\sub\\b.txt"};
  for (const wchar_t* f : outside_files) ASSERT_TRUE(MakeFile(In(f)));
  ASSERT_TRUE(CreateDirectories(In(L"outside_empty")));
  ASSERT_TRUE(MakeFile(In(L"OV_00008.tmp\\inner\\own.txt")));
  ASSERT_TRUE(MakeFile(In(L"OV_00008.tmp\\own.txt")));

  workarea_test::UnixSymbolicLink inner(In(L"outside"), In(L"OV_00008.tmp\\inner\\link"));
  workarea_test::UnixSymbolicLink to_empty(In(L"outside_empty"), In(L"OV_00008.tmp\\elink"));
  workarea_test::UnixSymbolicLink swept(In(L"outside"), In(L"orvane_link"));
  ASSERT_TRUE(inner.made() && to_empty.made() && swept.made());
  const DWORD link_attributes = GetFileAttributesW(In(L"OV_00008.tmp\\inner\\link").c_str());
  ASSERT_EQ(link_attributes & FILE_ATTRIBUTE_REPARSE_POINT,
            static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));

  SweepStaleWorkDirectories();

  for (const wchar_t* f : outside_files) EXPECT_TRUE(FileExists(In(f))) << kavo_test::Narrow(f);
  EXPECT_TRUE(DirectoryExists(In(L"outside_empty")));
  EXPECT_TRUE(DirectoryExists(In(L"outside\\sub")));
  // The tree's own files still go.
  EXPECT_FALSE(Exists(In(L"OV_00008.tmp\\own.txt")));
  EXPECT_FALSE(Exists(In(L"OV_00008.tmp\\inner\\own.txt")));
}

// The race that a privileged sweep must survive. Between the listing of a
// directory and the removal of what it lists, a listed directory is swapped
// for a link to a folder outside the temporary folder (an attacker can hold
// the sweep at that point as long as needed, for example with an
// opportunistic lock). Whatever the link leads to must survive; the rest of
// the stale tree still goes.
struct Swap {
  std::wstring listed;   // the directory whose listing triggers the swap, with '\'
  std::wstring swapped;  // the listed entry that becomes a link
  std::wstring target;   // where the link leads
  std::wstring moved;    // where the real directory goes
  bool done = false;
  bool ok = false;
};

void SwapAfterListing(const wchar_t* directory, void* context) {
  Swap& swap = *static_cast<Swap*>(context);
  if (swap.done || lstrcmpiW(directory, swap.listed.c_str()) != 0) return;
  swap.done = true;
  using workarea_test::UnixPathOf;
  const std::string moved = UnixPathOf(swap.moved);
  const std::string swapped = UnixPathOf(swap.swapped);
  const std::string target = UnixPathOf(swap.target);
  // Done from Unix, like an attacker's own process, while the sweep waits.
  swap.ok = !moved.empty() && !swapped.empty() && !target.empty() &&
            workarea_test::RunUnixShell("mv " + swapped + " " + moved + " && ln -s " + target +
                                            " " + swapped + " && touch " + moved + ".done",
                                        swap.moved + L".done", true);
}

TEST_F(SweepTest, DirectorySwappedForALinkAfterListingIsLeftAlone) {
  struct Case {
    const wchar_t* label;
    const wchar_t* listed;   // relative to the temporary folder; "" for itself
    const wchar_t* swapped;  // relative to the temporary folder
    const wchar_t* top;      // the stale tree
  } cases[] = {
      {L"the swept directory", L"", L"OV_0000C.tmp", L"OV_0000C.tmp"},
      {L"a subdirectory", L"OV_0000D.tmp\\", L"OV_0000D.tmp\\sub", L"OV_0000D.tmp"},
      {L"a deeper one", L"orvane_e\\a\\", L"orvane_e\\a\\sub", L"orvane_e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kavo_test::Narrow(c.label));
    // Outside the temporary folder, as C:\Windows\System32 would be.
    ScratchDirectory victim(L"victim");
    const wchar_t* victim_files[] = {L"a.txt", L"deep\\b.txt"};
    for (const wchar_t* f : victim_files) ASSERT_TRUE(MakeFile(victim / f));
    const std::wstring top = In(c.top);
    ASSERT_TRUE(MakeFile(top + L"\\own.txt"));
    ASSERT_TRUE(MakeFile(top + L"\\a\\sub\\own.txt"));
    ASSERT_TRUE(MakeFile(top + L"\\sub\\own.txt"));
    ASSERT_TRUE(MakeFile(top + L"\\z\\own.txt"));

    Swap swap;
    swap.listed = Folder() + L"\\" + c.listed;
    swap.swapped = In(c.swapped);
    swap.target = victim.path();
    swap.moved = In(L"moved");
    const ListingHook hook = {&SwapAfterListing, &swap};
    for (const wchar_t* prefix : kWorkDirectoryPrefixes)
      SweepWorkDirectoriesWithPrefix((Folder() + L"\\").c_str(), prefix, &hook);
    ASSERT_TRUE(swap.done && swap.ok);

    for (const wchar_t* f : victim_files)
      EXPECT_TRUE(FileExists(victim / f)) << kavo_test::Narrow(f);
    EXPECT_TRUE(DirectoryExists(victim / L"deep"));
    // The tree's own files that were not behind the link still go.
    EXPECT_TRUE(FileExists(In(L"moved\\own.txt")));
    if (swap.swapped != top) {
      EXPECT_FALSE(Exists(top + L"\\own.txt"));
      EXPECT_FALSE(Exists(top + L"\\z"));
    }

    // The link goes from Unix; Windows calls would follow it.
    const std::string link = workarea_test::UnixPathOf(swap.swapped);
    const std::string moved = workarea_test::UnixPathOf(swap.moved);
    ASSERT_TRUE(workarea_test::RunUnixShell(
        "rm -rf " + link + " " + moved + " " + moved + ".done && touch " + moved + ".gone",
        swap.moved + L".gone", true));
    DeleteFileW((swap.moved + L".gone").c_str());
    kavo_test::RemoveTree(top);
  }
}

// The end of a run: the switch decides whether the work files go.
TEST(CleanupSwitch, OnlyTheText0KeepsTheWorkFiles) {
  enum Kind { kNoKey, kNoValue, kText, kRaw, kDword, kExpand };
  struct Case {
    const wchar_t* label;
    Kind kind;
    const char* raw;  // UTF-16LE bytes for kText/kRaw/kExpand
    DWORD bytes;
    bool enabled;
  } cases[] = {
      {L"no key", kNoKey, "", 0, true},
      {L"no value", kNoValue, "", 0, true},
      {L"\"0\"", kText, "0\0\0\0", 4, false},
      {L"\"0\" without terminator", kRaw, "0\0", 2, false},
      {L"\"1\"", kText, "1\0\0\0", 4, true},
      {L"empty", kText, "\0\0", 2, true},
      {L"\"00\"", kText,
       "0\0"
       "0\0\0\0",
       6, true},
      {L"\"0x\"", kText, "0\0x\0\0\0", 6, true},
      {L"REG_DWORD 0", kDword, "\0\0\0\0", 4, true},
      {L"REG_EXPAND_SZ \"0\"", kExpand, "0\0\0\0", 4, true},
  };
  for (const Case& c : cases) {
    kavo_test::ScopedRegistryKey key(HKEY_CURRENT_USER, kCleanupSwitchKey);
    std::vector<char> padded(c.bytes + 4, 'Z');  // no NUL after the data
    std::copy(c.raw, c.raw + c.bytes, padded.begin() + 2);
    switch (c.kind) {
      case kNoKey:
        break;
      case kNoValue:
        key.Create();
        break;
      case kText:
      case kRaw:
        key.SetRaw(kCleanupSwitchValue, REG_SZ, padded.data() + 2, c.bytes);
        break;
      case kDword:
        key.SetRaw(kCleanupSwitchValue, REG_DWORD, c.raw, c.bytes);
        break;
      case kExpand:
        key.SetRaw(kCleanupSwitchValue, REG_EXPAND_SZ, padded.data() + 2, c.bytes);
        break;
    }
    EXPECT_EQ(IsCleanupEnabled(), c.enabled) << kavo_test::Narrow(c.label);

    // A work directory as a run has it: made and held.
    ScratchDirectory scratch(L"end_of_run");
    PathString made;
    KernelHandle held;
    ASSERT_TRUE(CreateWorkDirectoryIn((scratch.path() + L"\\").c_str(), made, held));
    const std::wstring work_dir = made.data();
    const std::wstring archive = work_dir + L"ORVANE.PACKED.7Z";
    const std::wstring setup = work_dir + L"setup.exe";
    ASSERT_TRUE(MakeFile(archive) && MakeFile(setup));
    if (IsCleanupEnabled()) RemoveWorkFiles(held, archive.c_str(), setup.c_str());
    // Let go in either case: once removed, or else at the end of the run.
    EXPECT_EQ(held.valid(), !c.enabled);
    EXPECT_EQ(Exists(archive), !c.enabled) << kavo_test::Narrow(c.label);
    EXPECT_EQ(Exists(setup), !c.enabled) << kavo_test::Narrow(c.label);
    EXPECT_EQ(Exists(work_dir), !c.enabled) << kavo_test::Narrow(c.label);
  }
  EXPECT_STREQ(kCleanupSwitchKey, L"Software\\KavoOrvane");
  EXPECT_STREQ(kCleanupSwitchValue, L"OrvaneInstallerCleanup");
}

TEST_F(SweepTest, RemoveWorkFilesIsNotRecursive) {
  KernelHandle held;
  const std::wstring work_dir = MakeHeldWorkDirectory(held);
  ASSERT_FALSE(work_dir.empty());
  const std::wstring archive = work_dir + L"ORVANE.PACKED.7Z";
  ASSERT_TRUE(MakeFile(archive));
  ASSERT_TRUE(MakeFile(work_dir + L"left.txt"));
  // The setup program was never produced: its path is empty.
  RemoveWorkFiles(held, archive.c_str(), L"");
  EXPECT_FALSE(held.valid());
  EXPECT_FALSE(Exists(archive));
  EXPECT_TRUE(FileExists(work_dir + L"left.txt"));
  // What was left goes with the next run's sweep.
  SweepStaleWorkDirectories();
  EXPECT_FALSE(Exists(work_dir));
}

// A cabinet may mark setup.exe read-only: the run's own file goes all the
// same, and the directory with it.
TEST_F(SweepTest, RemoveWorkFilesTakesAReadOnlySetupProgram) {
  KernelHandle held;
  const std::wstring work_dir = MakeHeldWorkDirectory(held);
  ASSERT_FALSE(work_dir.empty());
  const std::wstring archive = work_dir + L"ORVANE.PACKED.7Z";
  const std::wstring setup = work_dir + L"setup.exe";
  ASSERT_TRUE(MakeFile(archive) && MakeFile(setup));
  ASSERT_TRUE(SetFileAttributesW(setup.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  RemoveWorkFiles(held, archive.c_str(), setup.c_str());
  EXPECT_FALSE(Exists(setup));
  EXPECT_FALSE(Exists(work_dir));
}

// The directory goes through the handle that holds it: whatever takes its
// path after the hold is let go is never touched. Here a directory of
// somebody else's stands at the path the moment the run's own is gone.
TEST_F(SweepTest, RemoveWorkFilesRemovesTheHeldDirectoryNotItsPath) {
  KernelHandle held;
  std::wstring work_dir = MakeHeldWorkDirectory(held);
  ASSERT_FALSE(work_dir.empty());
  work_dir.pop_back();
  // The run's directory is let go of and renamed away by hand (as if a
  // folder above had been turned), and an empty directory put at its path.
  held.Close();
  ASSERT_TRUE(MoveFileExW(work_dir.c_str(), In(L"moved").c_str(), 0));
  ASSERT_TRUE(CreateDirectoryW(work_dir.c_str(), nullptr));
  KernelHandle reopened(CreateFileW(In(L"moved").c_str(), FILE_LIST_DIRECTORY | DELETE | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(reopened.valid());
  RemoveWorkFiles(reopened, L"", L"");
  EXPECT_FALSE(Exists(In(L"moved")));
  EXPECT_TRUE(DirectoryExists(work_dir)) << "the directory now at the path is not the run's";
}

}  // namespace
