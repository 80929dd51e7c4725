#include "workarea/temp_folder.h"

#include <gtest/gtest.h>

#include <string>

#include "control/scoped_handle.h"
#include "tests/support/test_support.h"
#include "tests/workarea/workarea_test_support.h"
#include "workarea/cleanup.h"
#include "workarea/work_directory.h"

namespace {

using kavo_test::DirectoryExists;
using kavo_test::ScopedEnvironmentVariable;
using kavo_test::ScratchDirectory;

// A kernel32 without GetTempPath2W (Wine 8's) gives GetTempPathW; one with
// it gives its own.
TEST(TempFolder, QueryIsGetTempPath2WhereThereIsOne) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  ASSERT_NE(kernel32, nullptr);
  if (GetProcAddress(kernel32, "GetTempPath2W") == nullptr) {
    EXPECT_EQ(FindTempPathQuery(kernel32), &GetTempPathW);
    EXPECT_EQ(SystemTempPathQuery(), &GetTempPathW);
  } else {
    EXPECT_NE(SystemTempPathQuery(), &GetTempPathW);
  }
  EXPECT_EQ(FindTempPathQuery(nullptr), &GetTempPathW);

  kavo_test::LoadedModule module(kavo_test::BinaryPath(L"system_temp_module.dll"));
  ASSERT_NE(module.get(), nullptr);
  const TempPathQuery query = FindTempPathQuery(module.get());
  EXPECT_EQ(reinterpret_cast<void*>(query),
            reinterpret_cast<void*>(GetProcAddress(module.get(), "GetTempPath2W")));
}

// With GetTempPath2W, the work directory and the sweep both use the folder
// it names, not GetTempPathW's; where it answers nothing, the run falls back
// to the executable's folder and sweeps nothing.
TEST(TempFolder, WorkDirectoryAndSweepUseTheQueriedFolder) {
  ScratchDirectory scratch(L"system_temp");
  const std::wstring system_temp = scratch / L"SystemTemp";
  const std::wstring user_temp = scratch / L"UserTemp";
  for (const std::wstring& folder : {system_temp, user_temp}) {
    ASSERT_TRUE(workarea_test::CreateDirectories(folder + L"\\OV_00001.tmp\\sub"));
    ASSERT_TRUE(kavo_test::WriteFileBytes(folder + L"\\OV_00001.tmp\\sub\\f.txt", "x"));
  }
  kavo_test::TempFolderOverride user_temp_folder(user_temp);
  kavo_test::LoadedModule module(kavo_test::BinaryPath(L"system_temp_module.dll"));
  ASSERT_NE(module.get(), nullptr);
  const TempPathQuery query = FindTempPathQuery(module.get());

  {
    ScopedEnvironmentVariable answer(L"KAVO_TEST_SYSTEM_TEMP", system_temp + L"\\");
    SweepStaleWorkDirectories(query);
    EXPECT_FALSE(DirectoryExists(system_temp + L"\\OV_00001.tmp"));
    EXPECT_TRUE(DirectoryExists(user_temp + L"\\OV_00001.tmp\\sub"));

    PathString out;
    KernelHandle held;
    ASSERT_TRUE(CreateWorkDirectory(module.get(), out, held, query));
    const std::wstring made = out.data();
    EXPECT_EQ(made.compare(0, system_temp.size() + 4, system_temp + L"\\OV_"), 0)
        << kavo_test::Narrow(made);
    EXPECT_TRUE(DirectoryExists(made));
    held.Close();
    RemoveDirectoryW(made.c_str());
  }
  {
    // No answer: no sweep, and the executable's (here the module's) folder.
    ScopedEnvironmentVariable unset(L"KAVO_TEST_SYSTEM_TEMP");
    SweepStaleWorkDirectories(query);
    EXPECT_TRUE(DirectoryExists(user_temp + L"\\OV_00001.tmp\\sub"));
    PathString out;
    KernelHandle held;
    ASSERT_TRUE(CreateWorkDirectory(module.get(), out, held, query));
    const std::wstring made = out.data();
    const std::wstring module_folder = kavo_test::ModuleFolder();
    EXPECT_EQ(made.compare(0, module_folder.size(), module_folder), 0) << kavo_test::Narrow(made);
    held.Close();
    RemoveDirectoryW(made.c_str());
  }
  // The system's own query is GetTempPathW here: the user's folder is swept.
  SweepStaleWorkDirectories();
  EXPECT_FALSE(DirectoryExists(user_temp + L"\\OV_00001.tmp"));
}

}  // namespace
