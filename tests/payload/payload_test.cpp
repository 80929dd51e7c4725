/*
 * Tests how a payload module's resources are unpacked into a work directory. UnpackPayload walks
 * the module's resources and writes them. IsAcceptedPayloadSize bounds a resource's size,
 * PayloadResource finds and writes one resource, and ExtractPayloadResource is the per-resource
 * callback that does the work for each name. Each test loads a test DLL built with one resource
 * layout and runs against a fresh ScratchDirectory. It then compares the returned paths, the names
 * left in the directory and their bytes with the setup double and the reference archive.
 */
#include "payload/payload.h"

#include <wincrypt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

using namespace kavo_test;

namespace {

// A payload layout, loaded for the length of a test.
class PayloadModule : public kavo_test::LoadedModule {
 public:
  // Resolves the name to the test binaries folder with a ".dll" suffix; get() returns null when
  // the load fails, which every caller checks before use.
  explicit PayloadModule(const std::wstring& name) : LoadedModule(BinaryPath(name + L".dll")) {}
};

// Hashes the bytes with MD5 through a CryptoAPI verify-only context and returns 32 lowercase hex
// digits. If any step fails it returns an empty string, so a comparison with a 32-digit digest
// fails instead of passing.
std::string Md5Hex(const std::string& bytes) {
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  std::string hex;
  if (CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    if (CryptCreateHash(provider, CALG_MD5, 0, 0, &hash)) {
      BYTE digest[16];
      DWORD size = sizeof digest;
      if (CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes.data()),
                        static_cast<DWORD>(bytes.size()), 0) &&
          CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0)) {
        static const char kDigits[] = "0123456789abcdef";
        // Two digits per byte, high nibble first: the byte 0x3a gives "3a", so the 16-byte digest
        // gives 32 characters.
        for (BYTE b : digest) {
          hex += kDigits[b >> 4];
          hex += kDigits[b & 15];
        }
      }
      // The hash is destroyed before the context it was created from is released.
      CryptDestroyHash(hash);
    }
    CryptReleaseContext(provider, 0);
  }
  return hex;
}

// Reference bytes: an extracted setup program must equal the setup double, and an extracted
// archive must equal this archive file.
std::string SetupBytes() { return ReadFileBytes(BinaryPath(L"setup_double.exe")); }
std::string Archive() { return ReadFileBytes(BinaryPath(L"payload_data\\archive.7z")); }

// Outcome of one UnpackPayload run: its result, the two out paths copied into strings, and the
// sorted entries of the work directory afterwards.
struct Unpacked {
  bool ok;
  std::wstring archive, setup;
  std::vector<std::wstring> files;
};

// Runs UnpackPayload with default options on a module that stays loaded only for this call. It
// also checks that each PathString's guard still reads '\0', so no write ran past its capacity.
Unpacked Unpack(const wchar_t* module_name, const std::wstring& work_directory) {
  PayloadModule module(module_name);
  EXPECT_NE(module.get(), nullptr) << Narrow(module_name);
  InstallerOptions options;
  PathString archive, setup;
  Unpacked result;
  result.ok = UnpackPayload(options, module.get(), work_directory.c_str(), archive, setup);
  result.archive = archive.data();
  result.setup = setup.data();
  EXPECT_EQ(archive.guard(), L'\0');
  EXPECT_EQ(setup.guard(), L'\0');
  // The work directory ends in a backslash, which is dropped before listing it.
  result.files = kavo_test::DirectoryEntries(work_directory.substr(0, work_directory.size() - 1));
  return result;
}

using Names = std::vector<std::wstring>;

// Only two files remain, so the cabinet itself is gone after setup.exe has been expanded from it.
TEST(UnpackPayload, CabinetRoadExpandsSetupAndDeletesTheCabinet) {
  ScratchDirectory work;
  const std::wstring dir = work.path() + L"\\";
  const Unpacked u = Unpack(L"payload_cab", dir);
  ASSERT_TRUE(u.ok);
  EXPECT_EQ(u.archive, dir + L"ORVANE.PACKED.7Z");
  EXPECT_EQ(u.setup, dir + L"setup.exe");
  EXPECT_EQ(u.files, (Names{L"ORVANE.PACKED.7Z", L"setup.exe"}));
  EXPECT_EQ(ReadFileBytes(u.setup), SetupBytes());
  EXPECT_EQ(ReadFileBytes(u.archive), Archive());
}

// The setup program is renamed only when its resource name differs from the final name. Otherwise
// its path keeps the resource's own letter case.
TEST(UnpackPayload, PlainRoadMovesOnlyWhenTheNameDiffers) {
  const struct {
    const wchar_t* module;
    const wchar_t* setup_name;
    Names files;
  } cases[] = {
      // Written in place already: the name keeps the resource's letter case.
      {L"payload_plain", L"SETUP.EXE", {L"ORVANE.PACKED.7Z", L"SETUP.EXE"}},
      {L"payload_plain_full", L"setup.exe", {L"ORVANE.PACKED.7Z", L"setup.exe"}},
  };
  for (const auto& c : cases) {
    ScratchDirectory work;
    const std::wstring dir = work.path() + L"\\";
    const Unpacked u = Unpack(c.module, dir);
    EXPECT_TRUE(u.ok) << Narrow(c.module);
    EXPECT_EQ(u.setup, dir + c.setup_name) << Narrow(c.module);
    EXPECT_EQ(u.files, c.files) << Narrow(c.module);
    EXPECT_EQ(ReadFileBytes(u.setup), SetupBytes()) << Narrow(c.module);
  }
}

// payload_bl_bn holds both a cabinet and a plain setup; only the cabinet is used.
TEST(UnpackPayload, TheCabinetWinsOverThePlainSetup) {
  ScratchDirectory work;
  const std::wstring dir = work.path() + L"\\";
  const Unpacked u = Unpack(L"payload_bl_bn", dir);
  ASSERT_TRUE(u.ok);
  EXPECT_EQ(u.files, (Names{L"ORVANE.PACKED.7Z", L"setup.exe"})) << "BN is never written";
  EXPECT_EQ(ReadFileBytes(u.setup), SetupBytes());
}

// Each broken layout fails and leaves the files written so far on disk. An out path is set only
// for what was reached before the failure, and an empty entry in the table means an empty out
// path.
TEST(UnpackPayload, BrokenLayoutsFailAndLeaveWhatWasWritten) {
  const struct {
    const wchar_t* module;
    const wchar_t* archive;  // relative to the work directory, or empty
    const wchar_t* setup;
    Names files;
  } cases[] = {
      // No "B7": nothing else is looked at.
      {L"payload_no_archive", L"", L"", {}},
      // A patch but no archive: written, then refused.
      {L"payload_patch_only", L"", L"SETUP.PATCH", {L"SETUP.PATCH"}},
      // An unknown name is written, then the enumeration stops.
      {L"payload_unrecognised", L"ORVANE.PACKED.7Z", L"", {L"ORVANE.PACKED.7Z", L"README.TXT"}},
      // A 0-byte archive is refused before a file is created.
      {L"payload_empty_archive", L"", L"", {}},
      // An archive and no setup program.
      {L"payload_archive_only", L"ORVANE.PACKED.7Z", L"", {L"ORVANE.PACKED.7Z"}},
  };
  for (const auto& c : cases) {
    ScratchDirectory work;
    const std::wstring dir = work.path() + L"\\";
    const Unpacked u = Unpack(c.module, dir);
    EXPECT_FALSE(u.ok) << Narrow(c.module);
    EXPECT_EQ(u.archive, *c.archive ? dir + c.archive : L"") << Narrow(c.module);
    EXPECT_EQ(u.setup, *c.setup ? dir + c.setup : L"") << Narrow(c.module);
    EXPECT_EQ(u.files, c.files) << Narrow(c.module);
  }
}

// Creates the folders of a path ending in a backslash, whatever its length.
bool CreateFolders(const std::wstring& root, const std::wstring& path) {
  // Starts just past the root and its separator, so each later backslash ends one folder prefix to
  // create. The "\\?\" prefix lets CreateDirectoryW take paths beyond MAX_PATH, and an existing
  // folder is not an error.
  for (std::size_t at = root.size() + 1; at < path.size(); ++at) {
    if (path[at] != L'\\') continue;
    const std::wstring folder = L"\\\\?\\" + path.substr(0, at);
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return false;
    }
  }
  return true;
}

// Appends segments of up to 100 'd's plus a backslash until the length is reached. Each segment is
// sized so the last backslash lands on the length: with 60 units of root and separator and length
// 250, the first segment of 100 gives 161, then min(100, 250-161-1) = 88 gives 250.
std::wstring PathOfLength(const std::wstring& root, std::size_t length) {
  std::wstring path = root + L"\\";
  while (path.size() < length) {
    const std::size_t segment = std::min<std::size_t>(100, length - path.size() - 1);
    // With one unit left the segment would be empty; max turns it into "d\", which overshoots by
    // one, and the ASSERT on dir.size() catches that.
    path += std::wstring(std::max<std::size_t>(segment, 1), L'd') + L"\\";
  }
  return path;
}

// "SETUP.EXE" is 9 units, so a 250-unit directory gives a 259-unit path, which fits in MAX_PATH
// with its terminator. At 251 units the path would be 260, and the run fails before any file is
// written.
TEST(UnpackPayload, WorkDirectoryOf250UnitsFitsAnd251FailsBeforeWriting) {
  ScratchDirectory work;
  for (std::size_t length : {250u, 251u}) {
    // Each length gets its own folder, named by the length, so the two runs share nothing.
    const std::wstring dir = PathOfLength(work.path() + L"\\" + std::to_wstring(length), length);
    ASSERT_EQ(dir.size(), length);
    ASSERT_TRUE(CreateDirectoryW((work.path() + L"\\" + std::to_wstring(length)).c_str(), nullptr));
    ASSERT_TRUE(CreateFolders(work.path(), dir)) << length;
    const Unpacked u = Unpack(L"payload_short_names", dir);
    if (length == 250) {
      EXPECT_TRUE(u.ok);
      EXPECT_EQ(u.setup, dir + L"SETUP.EXE");
      EXPECT_EQ(u.setup.size(), 259u);
      EXPECT_EQ(u.files, (Names{L"ORVANE.7Z", L"SETUP.EXE"}));
    } else {
      EXPECT_FALSE(u.ok);
      EXPECT_TRUE(u.archive.empty());
      EXPECT_TRUE(u.files.empty());
    }
  }
}

// 0 is refused, 1 through 0x40000000 (one GiB) are accepted, and anything larger is refused.
TEST(PayloadSize, AcceptsOneByteToOneGibibyte) {
  const struct {
    DWORD size;
    bool accepted;
  } cases[] = {{0, false},          {1, true},           {39319604, true},
               {0x40000000, true},  {0x40000001, false}, {0xFFFFFFFF, false}};
  for (const auto& c : cases) EXPECT_EQ(IsAcceptedPayloadSize(c.size), c.accepted) << c.size;
}

TEST(PayloadResource, WritesTheBytesWithOneCall) {
  PayloadModule module(L"payload_cab");
  ASSERT_NE(module.get(), nullptr);
  PayloadResource archive(L"ORVANE.PACKED.7Z", L"B7", module.get());
  ASSERT_TRUE(archive.IsFound());
  const std::string expected = Archive();
  EXPECT_EQ(archive.Size(), expected.size());

  // A message pipe keeps every WriteFile call apart.
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\kavo_payload_" + std::to_wstring(GetCurrentProcessId());
  // In message mode each WriteFile by the writer arrives as one message, so the count of messages
  // equals the count of write calls.
  HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_INBOUND,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0,
                                 1 << 16, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  std::vector<std::size_t> messages;
  std::string received;
  // A message longer than the 64 KiB buffer makes ReadFile fail with ERROR_MORE_DATA. The loop
  // adds those parts up until a read completes, then records one message length. Any other
  // failure, such as the writer closing, ends the loop.
  std::thread reader([&] {
    ConnectNamedPipe(pipe, nullptr);
    std::vector<char> buffer(1 << 16);
    std::size_t current = 0;
    for (;;) {
      DWORD got = 0;
      const BOOL ok = ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                               nullptr);
      received.append(buffer.data(), got);
      current += got;
      if (ok) {
        messages.push_back(current);
        current = 0;
      } else if (GetLastError() != ERROR_MORE_DATA) {
        break;
      }
    }
  });
  // WriteToFile opens the pipe's name as if it were a file path.
  const bool written = archive.WriteToFile(pipe_name.c_str());
  // A write that never opened the pipe would leave the reader waiting for
  // ever: connect and let go, so that it ends (the pipe is busy, and this
  // does nothing, when the write did open it).
  const HANDLE unblock =
      CreateFileW(pipe_name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (unblock != INVALID_HANDLE_VALUE) CloseHandle(unblock);
  reader.join();
  CloseHandle(pipe);
  EXPECT_TRUE(written);
  // A single message of the archive's full size shows the bytes went out in exactly one WriteFile
  // call.
  EXPECT_EQ(messages, std::vector<std::size_t>{expected.size()});
  EXPECT_TRUE(received == expected);
}

TEST(PayloadResource, ReplacesAnExistingFileAndRefusesAMissingResource) {
  PayloadModule module(L"payload_cab");
  ScratchDirectory work;
  const std::wstring path = work / L"ORVANE.PACKED.7Z";
  // The existing 1 MiB file is larger than the archive, so an exact match afterwards shows the
  // file was truncated, not overwritten in place.
  ASSERT_TRUE(WriteFileBytes(path, std::string(1 << 20, 'x')));
  PayloadResource archive(L"ORVANE.PACKED.7Z", L"B7", module.get());
  ASSERT_TRUE(archive.WriteToFile(path.c_str()));
  EXPECT_TRUE(ReadFileBytes(path) == Archive());
  // The string 130 that packaging computed is the digest of these bytes.
  char digest[64] = "";
  // LoadStringA returns the number of characters copied; 32 is the length of an MD5 hex digest.
  ASSERT_EQ(LoadStringA(module.get(), 130, digest, sizeof digest), 32);
  EXPECT_EQ(std::string(digest), Md5Hex(ReadFileBytes(path)));

  // payload_cab has no "BL" resource, so the resource is not found and reports size 0.
  PayloadResource missing(L"ORVANE.PACKED.7Z", L"BL", module.get());
  EXPECT_FALSE(missing.IsFound());
  EXPECT_EQ(missing.Size(), 0u);
  // A refused write must not create an empty file.
  EXPECT_FALSE(missing.WriteToFile((work / L"missing").c_str()));
  EXPECT_FALSE(FileExists(work / L"missing"));
  // Written to a folder that does not exist: a failure.
  EXPECT_FALSE(archive.WriteToFile((work / L"no\\such\\file").c_str()));
}

// Every refusal sets a last error of its own: the enumeration passes the
// callback's error on, and 1813 (or a stale 0) would read as "type absent".
TEST(ExtractPayloadResource, EveryRefusalSetsAnErrorOfItsOwn) {
  // Before each call the last error is preset to 1813, so a refusal that sets no error of its own
  // fails the check. The "no context" case passes 0 instead of a PayloadPaths pointer.
  ScratchDirectory work;
  const std::wstring dir = work.path() + L"\\";
  // Adding "ORVANE.PACKED.7Z" to this 250-unit base gives 266 units, which is over the path limit.
  const std::wstring too_long = PathOfLength(work.path(), 250);
  // Writable arrays, because the callback takes its name as LPWSTR.
  wchar_t archive_name[] = L"ORVANE.PACKED.7Z";
  wchar_t setup_name[] = L"SETUP.EXE";
  wchar_t stray_name[] = L"README.TXT";
  const struct {
    const char* label;
    const wchar_t* module;
    const wchar_t* type;
    LPWSTR name;
    std::wstring base;  // empty: no context
  } cases[] = {
      {"no context", L"payload_cab", L"B7", archive_name, L""},
      // FindResourceW itself reports 1813 for a type the module lacks.
      {"resource not found", L"payload_cab", L"BN", setup_name, dir},
      // Refused before anything reads the number as text.
      {"declared with a number", L"payload_numbered", L"B7", MAKEINTRESOURCEW(1), dir},
      {"0 bytes", L"payload_empty_archive", L"B7", archive_name, dir},
      {"path too long", L"payload_cab", L"B7", archive_name, too_long},
      {"write fails", L"payload_cab", L"B7", archive_name, work / L"missing\\"},
      {"name of no known kind", L"payload_unrecognised", L"B7", stray_name, dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PayloadModule module(c.module);
    ASSERT_NE(module.get(), nullptr);
    PathString archive, setup;
    // The callback gets its state as a LONG_PTR, the way a resource enumeration would pass it
    // along.
    PayloadPaths paths = {c.base.c_str(), &archive, &setup};
    const LONG_PTR context = c.base.empty() ? 0 : reinterpret_cast<LONG_PTR>(&paths);
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    EXPECT_EQ(ExtractPayloadResource(module.get(), c.type, c.name, context), FALSE);
    const DWORD error = GetLastError();
    EXPECT_NE(error, static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
    EXPECT_NE(error, 0u);
  }
  // Only the file of the stray name was written (and left for inspection).
  EXPECT_EQ(DirectoryEntries(work.path()), Names{L"README.TXT"});
}

}  // namespace
