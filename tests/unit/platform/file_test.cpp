/*
 * Exercises the platform File wrapper and its path helpers against real files in a scratch folder.
 * The FileTest fixture derives one file name per test from the test's own name, under VQ_TEST_TMP
 * when that variable is set and non-empty or under the system temp folder otherwise. It deletes
 * that file before and after each test, so every test starts without it and leaves nothing behind.
 * ReadAll reopens the name read-only to check what a test wrote once its own handle is closed. The
 * tests cover creation modes, share modes and their sharing-violation errors, moving an open File,
 * and the FileLinks modes that refuse symbolic links and special files.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/file.hpp"
#include "platform/system_error.hpp"

namespace vq::platform {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("VQ_TEST_TMP");
    // An unset or empty VQ_TEST_TMP falls back to the system temp folder, so the tests need no
    // setup to run.
    std::filesystem::path dir = tmp != nullptr && *tmp != '\0' ? std::filesystem::path(tmp)
                                                               : std::filesystem::temp_directory_path();
    dir /= "platform_file";
    // create_directories does nothing when the folder already exists, so repeated runs reuse it.
    std::filesystem::create_directories(dir);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Naming the file after the current test keeps tests from sharing a file;
    // WriteSeekReadTruncateRoundTrip, for example, works on
    // platform_file/WriteSeekReadTruncateRoundTrip.bin.
    name_ = (dir / (std::string(info->name()) + ".bin")).string();
    // Removes a leftover from an earlier aborted run; the result is ignored because the file is
    // usually absent.
    DeleteFileAt(name_);
  }
  void TearDown() override { DeleteFileAt(name_); }

  std::string ReadAll() {
    File f;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(f.Open(name_, FileAccess::Read, FileCreation::OpenExisting, FileShare::DenyNone));
    // The buffer is sized from the file's length, so one Read covers the whole file.
    std::string data(static_cast<std::size_t>(f.Size()), '\0');
    // For an empty file no Read is issued and the result is the empty string.
    if (!data.empty()) {
      EXPECT_EQ(f.Read(data.data(), data.size()), static_cast<std::int64_t>(data.size()));
    }
    return data;
  }

  // Full path of this test's scratch file, set in SetUp and deleted again in TearDown.
  std::string name_;
};

TEST_F(FileTest, WriteSeekReadTruncateRoundTrip) {
  File f;
  ASSERT_TRUE(f.Open(name_, FileAccess::ReadWrite, FileCreation::CreateAlways, FileShare::DenyWrite));
  EXPECT_TRUE(f.IsOpen());
  // The explicit length keeps the embedded NUL, so 14 bytes are written rather than the 10 a plain
  // C-string constructor would stop at.
  const std::string data("0123456789\0abc", 14);
  ASSERT_TRUE(f.Write(data.data(), data.size()));
  EXPECT_EQ(f.Size(), 14);
  EXPECT_EQ(f.Position(), 14);

  // After seeking to 4, reading 4 bytes yields "4567" and leaves the position at 8, which Truncate
  // then uses as the new end.
  ASSERT_TRUE(f.Seek(4));
  char part[4] = {};
  EXPECT_EQ(f.Read(part, sizeof part), 4);
  EXPECT_EQ(std::string(part, 4), "4567");
  EXPECT_EQ(f.Position(), 8);

  // Truncate cuts at the current position, so the 14-byte file becomes 8 bytes and the NUL and
  // "abc" are gone.
  EXPECT_TRUE(f.Truncate());
  EXPECT_EQ(f.Size(), 8);
  // Read returns a byte count, 0 at the end of the file; -1 is kept for a File that is not open.
  EXPECT_EQ(f.Read(part, sizeof part), 0);  // at the end
  EXPECT_TRUE(f.Flush());
  f.Close();
  EXPECT_FALSE(f.IsOpen());
  // Reading back through a fresh handle shows the truncation reached the file itself.
  EXPECT_EQ(ReadAll(), "01234567");
}

TEST_F(FileTest, OpenOrCreateKeepsContentAndCreateAlwaysEmpties) {
  {
    // Each File lives only in its own block, so at most one handle is open when the next block
    // opens the name.
    File f;
    ASSERT_TRUE(f.Open(name_, FileAccess::Write, FileCreation::OpenOrCreate, FileShare::DenyNone));
    ASSERT_TRUE(f.Write("abc", 3));
  }
  {
    File f;
    ASSERT_TRUE(f.Open(name_, FileAccess::Write, FileCreation::OpenOrCreate, FileShare::DenyNone));
    // OpenOrCreate on an existing file keeps its 3 bytes.
    EXPECT_EQ(f.Size(), 3);
  }
  EXPECT_TRUE(FileExists(name_));
  {
    File f;
    ASSERT_TRUE(f.Open(name_, FileAccess::Write, FileCreation::CreateAlways, FileShare::DenyNone));
    // CreateAlways on the same file starts it again at length 0.
    EXPECT_EQ(f.Size(), 0);
  }
}

TEST_F(FileTest, MissingFileReportsFileNotFound) {
  File f;
  EXPECT_FALSE(f.Open(name_, FileAccess::Read, FileCreation::OpenExisting, FileShare::DenyNone));
  EXPECT_FALSE(f.IsOpen());
  // A failed open leaves the File closed and keeps the system's failure code in LastError.
  EXPECT_EQ(f.LastError(), syserr::kFileNotFound);
  EXPECT_FALSE(FileExists(name_));
  // Deleting a name that does not exist reports false.
  EXPECT_FALSE(DeleteFileAt(name_));
  // Calls on a File that never opened fail: Read returns -1 and Write false, even for a
  // zero-length read with a null buffer.
  EXPECT_EQ(f.Read(nullptr, 0), -1);
  EXPECT_FALSE(f.Write("x", 1));
}

// A second instance of the library must neither write into nor wipe a log or a
// recording that the first one holds.
TEST_F(FileTest, DenyWriteRefusesEveryOtherWriterAndKeepsTheData) {
  File first;
  ASSERT_TRUE(first.Open(name_, FileAccess::Write, FileCreation::CreateAlways, FileShare::DenyWrite));
  ASSERT_TRUE(first.Write("kept", 4));

  // Both the second opener's share mode and its creation mode are varied; all four combinations
  // must fail with kSharingViolation, including CreateAlways, which would otherwise empty the
  // file.
  for (const auto share : {FileShare::DenyWrite, FileShare::DenyNone}) {
    for (const auto creation : {FileCreation::OpenOrCreate, FileCreation::CreateAlways}) {
      File second;
      EXPECT_FALSE(second.Open(name_, FileAccess::Write, creation, share));
      EXPECT_EQ(second.LastError(), syserr::kSharingViolation);
    }
  }
  // The holder still sees 4 bytes, so no refused CreateAlways truncated the file.
  EXPECT_EQ(first.Size(), 4);
  first.Close();
  EXPECT_EQ(ReadAll(), "kept");

  File again;
  // Once the holder has closed, an exclusive open works again, so the refusals came from the live
  // handle.
  EXPECT_TRUE(again.Open(name_, FileAccess::Write, FileCreation::OpenOrCreate, FileShare::DenyWrite));
}

TEST_F(FileTest, SharedWritersAdmitEachOtherButNoExclusiveOne) {
  File first;
  ASSERT_TRUE(first.Open(name_, FileAccess::Write, FileCreation::OpenOrCreate, FileShare::DenyNone));
  File second;
  // Two DenyNone writers admit each other.
  EXPECT_TRUE(second.Open(name_, FileAccess::Write, FileCreation::OpenOrCreate, FileShare::DenyNone));
  File exclusive;
  // A DenyWrite open must fail while other write handles are open, even though those handles
  // themselves allow writers.
  EXPECT_FALSE(exclusive.Open(name_, FileAccess::Write, FileCreation::OpenOrCreate, FileShare::DenyWrite));
  EXPECT_EQ(exclusive.LastError(), syserr::kSharingViolation);
}

TEST_F(FileTest, MovedFileKeepsTheOpenHandle) {
  File a;
  ASSERT_TRUE(a.Open(name_, FileAccess::Write, FileCreation::CreateAlways, FileShare::DenyNone));
  // After the move the source reports closed and the target writes through the same handle, so
  // "xy" from b and "z" from c land in one file as "xyz" without any reopening.
  File b(std::move(a));
  EXPECT_FALSE(a.IsOpen());
  EXPECT_TRUE(b.Write("xy", 2));
  File c;
  c = std::move(b);
  EXPECT_FALSE(b.IsOpen());
  EXPECT_TRUE(c.Write("z", 1));
  c.Close();
  EXPECT_EQ(ReadAll(), "xyz");
}

// Refusing links: a name that is not a plain file itself fails with kNotPlainFile for every
// way of opening, and nothing it leads to is created, emptied or waited for.
TEST_F(FileTest, RefusedLinksAndSpecialFilesAreNeitherOpenedNorTouched) {
  namespace fs = std::filesystem;
  // Side names next to the scratch file: a real file a link can point at, a name that must stay
  // absent, and a place for a FIFO.
  const fs::path target = name_ + ".target";
  const fs::path missing = name_ + ".missing";
  const fs::path fifo = name_ + ".fifo";
  {
    File f;
    // The target gets 4 bytes so later checks can see that no refused open emptied it.
    ASSERT_TRUE(f.Open(target.string(), FileAccess::Write, FileCreation::CreateAlways, FileShare::DenyNone));
    ASSERT_TRUE(f.Write("keep", 4));
  }
  // Clearing leftovers from an earlier run, so the later absence check on missing shows this run
  // created nothing.
  fs::remove(missing);
  fs::remove(fifo);
  struct Case {
    const char* name;
    fs::path leadsTo;  // empty: a FIFO under the name
  };
  const Case cases[] = {{"link to a file", target}, {"dangling link", missing}, {"FIFO", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds name_ itself, first removing the previous case's link or FIFO.
    DeleteFileAt(name_);
    std::error_code ec;
    if (c.leadsTo.empty()) {
      // The shell's mkfifo creates the FIFO; where it fails, continue skips only this case.
      if (std::system(("mkfifo '" + name_ + "' 2>/dev/null").c_str()) != 0) continue;
    } else {
      fs::create_symlink(c.leadsTo, name_, ec);
      // GTEST_SKIP returns from the whole test, not just this case, where symbolic links cannot be
      // created.
      if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    }
    // A link or a FIFO under the name does not count as a plain file.
    EXPECT_FALSE(PlainFileExists(name_));
    for (const auto access : {FileAccess::Read, FileAccess::Write}) {
      // Both accesses times three creation modes give six opens per case, and each must fail with
      // kNotPlainFile; on the link to target, the refused CreateAlways is what keeps target's 4
      // bytes.
      for (const auto creation : {FileCreation::OpenExisting, FileCreation::OpenOrCreate, FileCreation::CreateAlways}) {
        File f;
        EXPECT_FALSE(f.Open(name_, access, creation, FileShare::DenyWrite, FileLinks::Refuse));
        EXPECT_EQ(f.LastError(), syserr::kNotPlainFile);
      }
    }
    // Had OpenOrCreate or CreateAlways followed the dangling link, missing would now exist.
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(fs::file_size(target), 4u);
  }
  DeleteFileAt(name_);
  {
    File f;
    // With the name free again, CreateNew under Refuse creates a plain file, so Refuse stops only
    // at names that already are links or special files.
    ASSERT_TRUE(f.Open(name_, FileAccess::Write, FileCreation::CreateNew, FileShare::DenyWrite, FileLinks::Refuse));
    EXPECT_TRUE(f.Write("x", 1));
  }
  EXPECT_TRUE(PlainFileExists(name_));
  // TearDown only deletes name_, so the target is removed here.
  DeleteFileAt(target.string());
}

// RefuseInFolder: a name whose folder is a link (to a folder, or dangling) is neither opened,
// created, found nor deleted there, and what the link leads to stays as it was; in a plain
// folder the same calls work as with Refuse.
TEST_F(FileTest, AFolderThatIsALinkLeadsNowhere) {
  namespace fs = std::filesystem;
  const fs::path base = name_ + ".dir";
  const fs::path target = base / "target";
  // remove_all first, so a previous run's links and files under base do not linger.
  fs::remove_all(base);
  fs::create_directories(target);
  {
    File f;
    // A kept file with 4 bytes inside the real folder, reachable through the link-to-folder case.
    ASSERT_TRUE(f.Open((target / "kept").string(), FileAccess::Write, FileCreation::CreateNew, FileShare::DenyWrite));
    ASSERT_TRUE(f.Write("keep", 4));
  }
  struct Case {
    const char* name;
    fs::path leadsTo;
  };
  const Case cases[] = {{"link to a folder", target}, {"dangling link", base / "missing"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = base / "folder";
    // Removes the previous case's link; on a symbolic link std::filesystem::remove deletes the
    // link, not the folder it leads to.
    fs::remove(folder);
    std::error_code ec;
    fs::create_directory_symlink(c.leadsTo, folder, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    // kept exists behind the link to target and new exists nowhere, so both an existing and an
    // absent leaf must be refused.
    for (const char* leaf : {"kept", "new"}) {
      const std::string name = (folder / leaf).string();
      for (const auto access : {FileAccess::Read, FileAccess::Write}) {
        // CreateNew is among the modes here, so not even a new file may appear behind the link.
        for (const auto creation : {FileCreation::OpenExisting, FileCreation::CreateAlways, FileCreation::CreateNew}) {
          File f;
          EXPECT_FALSE(f.Open(name, access, creation, FileShare::DenyWrite, FileLinks::RefuseInFolder)) << leaf;
          EXPECT_EQ(f.LastError(), syserr::kNotPlainFile) << leaf;
        }
      }
      // Lookup and deletion through the linked folder refuse too, so kept survives although a
      // delete could reach it through the link.
      EXPECT_FALSE(PlainFileExists(name, FileLinks::RefuseInFolder)) << leaf;
      EXPECT_FALSE(DeleteFileAt(name, FileLinks::RefuseInFolder)) << leaf;
    }
    // A folder that is a link does not count as a plain folder, whether or not it leads anywhere.
    EXPECT_FALSE(PlainFolderExists(folder.string()));
    // Nothing behind the links changed: kept still has 4 bytes, new was not created, and the
    // dangling target was not made.
    EXPECT_EQ(fs::file_size(target / "kept"), 4u);
    EXPECT_FALSE(fs::exists(target / "new"));
    EXPECT_FALSE(fs::exists(base / "missing"));
  }
  // Where the folder is plain, all of it works.
  const std::string name = (target / "new").string();
  // target itself is a plain folder, so RefuseInFolder allows the whole cycle of create, find and
  // delete there.
  EXPECT_TRUE(PlainFolderExists(target.string()));
  {
    File f;
    EXPECT_TRUE(f.Open(name, FileAccess::Write, FileCreation::CreateNew, FileShare::DenyWrite, FileLinks::RefuseInFolder));
  }
  EXPECT_TRUE(PlainFileExists(name, FileLinks::RefuseInFolder));
  EXPECT_TRUE(DeleteFileAt(name, FileLinks::RefuseInFolder));
  // The delete through RefuseInFolder really removed the file.
  EXPECT_FALSE(fs::exists(name));
  // Removes the folders and the links left by the cases.
  fs::remove_all(base);
}

}  // namespace
}  // namespace vq::platform
