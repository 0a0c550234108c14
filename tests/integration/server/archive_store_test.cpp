// The archive on real files in a temporary folder, with a clock the test moves across
// minute and hour boundaries.
#include "transport/server/archive_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/app_settings.hpp"
#include "platform/platform.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;

fs::path TestBase() {
  const char* tmp = std::getenv("VQ_TEST_TMP");
  return (tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::temp_directory_path()) / "archive_store";
}

TDateTime At(int hour, int minute, int second) { return EncodeDateTime({2024, 1, 31, hour, minute, second, 0}); }

// An archived measurement report: length byte 2, code 00 n.
std::string Entry(int n) { return std::string("\x02\x00", 2) + static_cast<char>(n); }

std::string Concat(std::initializer_list<int> ns) {
  std::string out;
  for (int n : ns) out += Entry(n);
  return out;
}

class ArchiveStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TestBase() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
  }

  // The writer does not tick on its own here: the test moves time, and Tick(now) closes
  // what is over.
  TStoreOptions Options() {
    TStoreOptions options;
    options.Clock = [this] { return now_; };
    options.TickInterval = std::chrono::milliseconds(0);
    return options;
  }
  std::unique_ptr<TStoreDataClass> Open(bool enable = true) { return Open(Options(), enable); }
  std::unique_ptr<TStoreDataClass> Open(TStoreOptions options, bool enable = true) {
    std::string error;
    auto store = TStoreDataClass::Create(root_.string(), 0, error, std::move(options));
    EXPECT_TRUE(store) << error;
    if (store) {
      store->SetOnError([this](const std::string& message) {
        std::lock_guard<std::mutex> guard(errorsMutex_);
        errors_.push_back(message);
      });
      store->SetStorageEnabled(enable);
    }
    return store;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> guard(errorsMutex_);
    return errors_;
  }
  std::size_t Logged(const std::string& part) {
    std::size_t n = 0;
    for (const auto& e : Errors()) n += e.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // Stamped with the clock when handed over; the writer has taken it when this returns.
  void Feed(TStoreDataClass& store, TDateTime at, int n) {
    now_ = at;
    store.ArchiveData(Entry(n));
    store.Flush();
  }
  static std::string Bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path Minute(int hour, int minute) const {
    char name[40];
    std::snprintf(name, sizeof name, "20240131_%02d%02d00.dat", hour, minute);
    return root_ / "MeasuringData_Current" / name;
  }
  fs::path Hour(int hour) const {
    char name[40];
    std::snprintf(name, sizeof name, "20240131_%02d0000.dat", hour);
    return root_ / "MeasuringData_Archive" / name;
  }
  static std::vector<TArchiveRecord> Records(const fs::path& file) {
    std::vector<TArchiveRecord> records;
    std::string error;
    EXPECT_TRUE(LoadArchiveFile(file.string(), records, error)) << file << ": " << error;
    return records;
  }
  static void ExpectRecord(const TArchiveRecord& r, TDateTime start, TDateTime end, const std::string& data) {
    EXPECT_EQ(FormatArchiveStartTime(r.Start), FormatArchiveStartTime(start));
    EXPECT_EQ(FormatArchiveStartTime(r.End), FormatArchiveStartTime(end));
    EXPECT_EQ(r.Data, data);
  }

  fs::path root_;
  TDateTime now_ = At(12, 0, 0);  // read by the test's thread only: the writer here never asks the clock
  std::mutex errorsMutex_;        // guards errors_, filled by the writer thread
  std::vector<std::string> errors_;
};

TEST_F(ArchiveStoreTest, MinuteIsClosedByTheFirstEntryAfterItsEnd) {
  auto store = Open();
  Feed(*store, At(12, 5, 7), 1);
  Feed(*store, At(12, 5, 30), 2);
  Feed(*store, At(12, 5, 59), 3);
  EXPECT_FALSE(fs::exists(Minute(12, 5)));
  Feed(*store, At(12, 6, 10), 4);
  const auto records = Records(Minute(12, 5));
  ASSERT_EQ(records.size(), 1u);
  // Starts at the first arrival, ends at the write, and the closing entry is its last.
  ExpectRecord(records[0], At(12, 5, 7), At(12, 6, 10), Concat({1, 2, 3, 4}));
  EXPECT_EQ(store->HeldEntryCount(), 0u);
  EXPECT_FALSE(fs::exists(Minute(12, 6)));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ArchiveStoreTest, HourFileJoinsItsMinutesAndReplacesThem) {
  auto store = Open();
  Feed(*store, At(12, 58, 10), 1);
  Feed(*store, At(12, 59, 5), 2);
  const std::string minute58 = Bytes(Minute(12, 58));
  EXPECT_FALSE(store->IsArchiveData(At(12, 30, 0)));
  Feed(*store, At(13, 0, 5), 3);
  // The hour file is its minute files joined byte for byte.
  const std::string hourBytes = Bytes(Hour(12));
  EXPECT_EQ(hourBytes.substr(0, minute58.size()), minute58);
  const auto records = Records(Hour(12));
  ASSERT_EQ(records.size(), 2u);
  ExpectRecord(records[0], At(12, 58, 10), At(12, 59, 5), Concat({1, 2}));
  ExpectRecord(records[1], At(12, 59, 5), At(13, 0, 5), Concat({3}));
  EXPECT_FALSE(fs::exists(Minute(12, 58)));
  EXPECT_FALSE(fs::exists(Minute(12, 59)));
  EXPECT_TRUE(store->IsArchiveData(At(12, 0, 0)));
  EXPECT_TRUE(store->IsArchiveData(At(12, 59, 59)));
  EXPECT_FALSE(store->IsArchiveData(At(13, 0, 0)));
  EXPECT_EQ(fs::path(store->GetArchiveFilename(At(12, 30, 0))), Hour(12));
}

TEST_F(ArchiveStoreTest, PauseAcrossHoursKeepsEveryMinuteInTheHourItNames) {
  auto store = Open();
  Feed(*store, At(12, 30, 0), 1);
  Feed(*store, At(12, 31, 5), 2);
  Feed(*store, At(14, 20, 0), 3);  // closes 12:31; the next minute lies two hours on
  ASSERT_EQ(Records(Hour(12)).size(), 2u);
  EXPECT_FALSE(fs::exists(Hour(13)));
  Feed(*store, At(14, 21, 0), 4);
  Feed(*store, At(15, 0, 1), 5);
  const auto hour14 = Records(Hour(14));
  ASSERT_EQ(hour14.size(), 2u);
  ExpectRecord(hour14[0], At(14, 20, 0), At(14, 21, 0), Concat({4}));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ArchiveStoreTest, TickWritesMinuteAndHourWithoutWaitingForAnEntry) {
  auto store = Open();
  Feed(*store, At(12, 59, 10), 1);
  store->Tick(At(12, 59, 50));
  EXPECT_EQ(store->HeldEntryCount(), 1u);
  store->Tick(At(13, 0, 30));
  EXPECT_EQ(store->HeldEntryCount(), 0u);
  const auto records = Records(Hour(12));
  ASSERT_EQ(records.size(), 1u);
  ExpectRecord(records[0], At(12, 59, 10), At(13, 0, 30), Concat({1}));
  EXPECT_FALSE(fs::exists(Minute(12, 59)));
  Feed(*store, At(13, 5, 0), 2);
  Feed(*store, At(13, 6, 0), 3);
  EXPECT_EQ(Records(Minute(13, 5)).size(), 1u);
  EXPECT_EQ(Records(Hour(12)).size(), 1u);
}

TEST_F(ArchiveStoreTest, NothingIsArchivedWhileSwitchedOff) {
  auto store = Open(false);
  EXPECT_FALSE(fs::exists(root_ / "MeasuringData_Current"));
  Feed(*store, At(12, 5, 0), 1);
  EXPECT_EQ(store->HeldEntryCount(), 0u);
  store->SetStorageEnabled(true);
  EXPECT_TRUE(fs::is_directory(root_ / "MeasuringData_Current"));
  EXPECT_TRUE(fs::is_directory(root_ / "MeasuringData_Archive"));
  Feed(*store, At(12, 5, 1), 2);
  store->SetStorageEnabled(false);
  Feed(*store, At(12, 6, 1), 3);
  EXPECT_EQ(store->HeldEntryCount(), 1u);
}

TEST_F(ArchiveStoreTest, RootBelongsToOneStoreAtATime) {
  const fs::path lockFile = root_ / "Measuring Data Write Access is exclusive";
  const std::string program = platform::HostProgramPath();
  auto first = Open();
  std::ifstream lock(lockFile, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(lock)), std::istreambuf_iterator<char>()), program);
  lock.close();

  // The same program a second time is refused too, not taken for a leftover.
  std::string error;
  EXPECT_EQ(TStoreDataClass::Create(root_.string(), 0, error), nullptr);
  EXPECT_EQ(error, "Storage Root Directory " + first->RootPath() + " is already used by " + program);
  first.reset();
  EXPECT_FALSE(fs::exists(lockFile));

  struct Case {
    const char* name;
    std::string holder;
    bool taken;
  };
  const Case cases[] = {
      {"left by this program", program, true},
      {"empty", "", true},
      {"left by another program", "C:\\Other\\Program.exe", false},
  };
  for (const auto& c : cases) {
    std::ofstream(lockFile, std::ios::binary) << c.holder;
    error.clear();
    auto store = TStoreDataClass::Create(root_.string(), 0, error);
    EXPECT_EQ(store != nullptr, c.taken) << c.name << ": " << error;
    if (!c.taken) {
      EXPECT_EQ(error, "Storage Root Directory " + (root_ / "").string() + " is already used by " + c.holder) << c.name;
      EXPECT_TRUE(fs::exists(lockFile)) << c.name;
    }
  }
}

// A link planted under the lock file's name is refused, and what it leads to stays as it was.
TEST_F(ArchiveStoreTest, LockFileIsNeverTakenThroughALink) {
  const fs::path victim = root_ / "victim.txt";
  fs::create_directories(root_);
  std::ofstream(victim, std::ios::binary) << "keep me";
  std::error_code ec;
  fs::create_symlink(victim, root_ / "Measuring Data Write Access is exclusive", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  std::string error;
  EXPECT_EQ(TStoreDataClass::Create(root_.string(), 0, error, Options()), nullptr);
  EXPECT_NE(error.find("Can't create"), std::string::npos) << error;
  EXPECT_EQ(Bytes(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(root_ / "Measuring Data Write Access is exclusive"));
}

// Run by the next test as a program of its own, while the parent holds the root.
TEST(ArchiveStoreChild, DISABLED_RefusedWhileAnotherProcessHolds) {
  std::ifstream rootFile(TestBase() / "child_root.txt");
  std::string root;
  std::getline(rootFile, root);
  ASSERT_FALSE(root.empty());
  std::string error;
  EXPECT_EQ(TStoreDataClass::Create(root, 0, error), nullptr);
  EXPECT_NE(error.find("is already used by"), std::string::npos) << error;
}

TEST_F(ArchiveStoreTest, RootIsRefusedToAnotherProcess) {
  if (std::system(nullptr) == 0) GTEST_SKIP() << "no command processor to start a second program";
  auto store = Open();
  std::ofstream(TestBase() / "child_root.txt") << root_.string() << "\n";
  const std::string self = ::testing::internal::GetArgvs().front();
  const std::string command = "\"" + self +
                              "\" --gtest_also_run_disabled_tests "
                              "--gtest_filter=ArchiveStoreChild.DISABLED_RefusedWhileAnotherProcessHolds";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(ArchiveStoreTest, RestartWithinTheMinuteContinuesIt) {
  auto store = Open();
  Feed(*store, At(12, 5, 10), 1);
  Feed(*store, At(12, 5, 20), 2);
  now_ = At(12, 5, 30);
  store.reset();
  TAppSettings index;
  index.LoadFromFile((root_ / "MeasuringData_Current" / "StoreData.ini").string());
  const std::vector<std::string> expected = {
      "AutoSaveSettings=False",
      "CurrentStartTime=20240131_120500",
      "DataListCount=2",
      "ArchivFileName=" + Hour(12).string(),
      "ArchivListCount=1",
      "CurrentFile1=" + Minute(12, 5).string(),
      "INI_Version=0"};
  EXPECT_EQ(index.Lines(), expected);

  now_ = At(12, 5, 40);
  store = Open();
  EXPECT_EQ(store->HeldEntryCount(), 2u);
  Feed(*store, At(12, 5, 50), 3);
  Feed(*store, At(12, 6, 5), 4);
  const auto minute = Records(Minute(12, 5));
  ASSERT_EQ(minute.size(), 1u);
  ExpectRecord(minute[0], At(12, 5, 10), At(12, 6, 5), Concat({1, 2, 3, 4}));
  Feed(*store, At(13, 0, 0), 5);
  const auto hour = Records(Hour(12));
  ASSERT_EQ(hour.size(), 2u);  // 12:05 once, then 12:06
  EXPECT_EQ(hour[0].Data, Concat({1, 2, 3, 4}));
}

TEST_F(ArchiveStoreTest, RestartLaterInTheHourKeepsItsEarlierMinutes) {
  auto store = Open();
  Feed(*store, At(12, 5, 10), 1);
  Feed(*store, At(12, 6, 10), 2);
  Feed(*store, At(12, 7, 10), 3);
  now_ = At(12, 7, 30);
  store.reset();
  // Built at shutdown so clients can read the hour meanwhile.
  EXPECT_EQ(Records(Hour(12)).size(), 2u);

  now_ = At(12, 20, 0);
  store = Open();
  EXPECT_FALSE(fs::exists(Hour(12)));
  Feed(*store, At(12, 20, 5), 4);
  Feed(*store, At(13, 0, 1), 5);
  const auto hour = Records(Hour(12));
  ASSERT_EQ(hour.size(), 3u);
  EXPECT_EQ(hour[0].Data, Concat({1, 2}));
  EXPECT_EQ(hour[1].Data, Concat({3}));
  EXPECT_EQ(hour[2].Data, Concat({4, 5}));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ArchiveStoreTest, RestartInALaterHourFinishesTheOldHour) {
  auto store = Open();
  Feed(*store, At(12, 5, 10), 1);
  Feed(*store, At(12, 6, 10), 2);
  now_ = At(12, 6, 40);
  store.reset();
  now_ = At(14, 0, 0);
  store = Open();
  EXPECT_EQ(Records(Hour(12)).size(), 1u);
  EXPECT_FALSE(fs::exists(Minute(12, 5)));
  Feed(*store, At(14, 0, 10), 3);
  store->Tick(At(15, 0, 30));
  ASSERT_EQ(Records(Hour(14)).size(), 1u);
  EXPECT_EQ(Records(Hour(12)).size(), 1u);
}

TEST_F(ArchiveStoreTest, DamagedIndexNeitherStopsTheStoreNorReachesOutside) {
  const fs::path outside = root_ / "outside" / "20240131_120500.dat";
  fs::create_directories(outside.parent_path());
  std::ofstream(outside, std::ios::binary) << EncodeArchiveRecord({1.0, 2.0, Entry(9)});
  fs::create_directories(root_ / "MeasuringData_Current");
  std::ofstream(root_ / "MeasuringData_Current" / "StoreData.ini", std::ios::binary)
      << "CurrentStartTime=garbage\r\nDataListCount=x\r\nArchivFileName=" << (root_ / "x" / "20240131_120000.dat").string()
      << "\r\nArchivListCount=2000000000\r\nCurrentFile1=" << outside.string() << "\r\nCurrentFile2=../../etc\r\n";
  now_ = At(14, 0, 0);
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(root_ / "x"));
  EXPECT_FALSE(fs::exists(Hour(12)));  // nothing of the hour is left to build
  Feed(*store, At(14, 0, 10), 1);
  Feed(*store, At(14, 1, 0), 2);
  EXPECT_EQ(Records(Minute(14, 0)).size(), 1u);
}

// A failed write keeps the entries and is tried again once a minute, not with every entry.
TEST_F(ArchiveStoreTest, FailedMinuteWriteKeepsTheEntriesForTheNextTry) {
  auto store = Open();
  const fs::path current = root_ / "MeasuringData_Current";
  fs::remove_all(current);
  std::ofstream(current) << "in the way";
  Feed(*store, At(12, 5, 10), 1);
  Feed(*store, At(12, 6, 10), 2);
  EXPECT_EQ(store->HeldEntryCount(), 2u);
  const std::string failed = " Error on saving current file: " + Minute(12, 5).string();
  EXPECT_EQ(Logged(failed), 1u);
  Feed(*store, At(12, 6, 40), 3);
  store->Tick(At(12, 7, 0));
  EXPECT_EQ(Logged(failed), 1u);  // not tried again within the minute
  fs::remove(current);
  Feed(*store, At(12, 6, 50), 4);
  EXPECT_EQ(store->HeldEntryCount(), 4u);
  Feed(*store, At(12, 7, 15), 5);
  EXPECT_EQ(store->HeldEntryCount(), 0u);
  const auto records = Records(Minute(12, 5));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Data, Concat({1, 2, 3, 4, 5}));
}

TEST_F(ArchiveStoreTest, EntriesHeldForAFailingWriteAreBounded) {
  TStoreOptions options = Options();
  options.MaxHeldBytes = 3 * Entry(0).size();
  auto store = Open(options);
  const fs::path current = root_ / "MeasuringData_Current";
  fs::remove_all(current);
  std::ofstream(current) << "in the way";
  for (int n = 1; n <= 5; ++n) Feed(*store, At(12, 5, 10 + n), n);
  EXPECT_EQ(store->HeldEntryCount(), 3u);
  EXPECT_TRUE(Logged("the oldest goes"));
  fs::remove(current);
  Feed(*store, At(12, 6, 10), 6);
  ASSERT_EQ(Records(Minute(12, 5)).size(), 1u);
  EXPECT_EQ(Records(Minute(12, 5))[0].Data, Concat({4, 5, 6}));
}

// What the source hands over is filtered before it is stored; a report too long for its
// length byte is left out with a log line instead of shifting every later entry.
TEST_F(ArchiveStoreTest, MinuteRecordHoldsTheArchivedPayloadsOnly) {
  auto store = Open();
  const std::string measurement("\x01\x23\x01\x02", 4);
  const std::string overlong = std::string("\x00\x01", 2) + std::string(300, 'x');
  now_ = At(12, 5, 10);
  store->ArchivePayload(std::string("\x70\x16\x00\x00\x30\x34", 6));  // 12340 * 100 ms
  store->ArchivePayload(std::string("\x70\x16\x00\x00\x30\x39", 6));  // 12345 * 100 ms: not archived
  store->ArchivePayload(measurement);
  store->ArchivePayload(std::string("\x70\x01\x41", 3));  // version: not archived
  store->ArchivePayload(overlong);
  store->ArchiveData(std::string("\x05\x00\x01", 3));  // length byte says more than follows
  EXPECT_TRUE(Logged("over 255 bytes"));
  EXPECT_TRUE(Logged("length byte does not match"));
  now_ = At(12, 6, 10);
  store->ArchivePayload(measurement);
  store->Flush();
  const auto records = Records(Minute(12, 5));
  ASSERT_EQ(records.size(), 1u);
  const std::string stored = std::string("\x06\x70\x15\x00\x00\x04\xD2", 7) + '\x04' + measurement;
  EXPECT_EQ(records[0].Data, stored + '\x04' + measurement);
}

// A clock that steps back into a minute or an hour already written adds to its file.
TEST_F(ArchiveStoreTest, ClockSteppingBackAppendsToWhatWasWritten) {
  auto store = Open();
  Feed(*store, At(12, 5, 10), 1);
  Feed(*store, At(12, 6, 10), 2);
  store->Tick(At(12, 7, 0));
  Feed(*store, At(12, 5, 40), 3);  // back into 12:05, written already
  Feed(*store, At(12, 6, 20), 4);
  const auto minute = Records(Minute(12, 5));
  ASSERT_EQ(minute.size(), 2u);
  EXPECT_EQ(minute[0].Data, Concat({1, 2}));
  EXPECT_EQ(minute[1].Data, Concat({3, 4}));

  Feed(*store, At(13, 0, 5), 5);  // the hour is built, 12:05 joined once
  ASSERT_EQ(Records(Hour(12)).size(), 3u);
  store->Tick(At(13, 1, 10));
  Feed(*store, At(12, 59, 30), 6);  // back into the hour already built
  Feed(*store, At(13, 1, 20), 7);
  const auto hour = Records(Hour(12));
  ASSERT_EQ(hour.size(), 4u);
  EXPECT_EQ(hour[0].Data, Concat({1, 2}));
  EXPECT_EQ(hour[1].Data, Concat({3, 4}));
  EXPECT_EQ(hour[2].Data, Concat({5}));
  EXPECT_EQ(hour[3].Data, Concat({6, 7}));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ArchiveStoreTest, WriterTicksOnItsOwnAndDestructionWritesWhatWasQueued) {
  std::atomic<double> clock{At(12, 59, 10)};
  TStoreOptions options = Options();
  options.Clock = [&clock] { return clock.load(); };
  options.TickInterval = std::chrono::milliseconds(10);
  auto store = Open(options);
  store->ArchiveData(Entry(1));
  store->Flush();
  clock = At(13, 0, 30);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(Hour(12)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(store->IsArchiveData(At(12, 0, 0)));
  ExpectRecord(Records(Hour(12))[0], At(12, 59, 10), At(13, 0, 30), Concat({1}));

  for (int n = 2; n <= 50; ++n) store->ArchiveData(Entry(n));
  store.reset();  // nothing flushed: the destructor lets the writer finish
  const auto minute = Records(Minute(13, 0));
  ASSERT_EQ(minute.size(), 1u);
  EXPECT_EQ(SplitArchiveEntries(minute[0].Data).size(), 49u);
}

// A writer that falls behind does not hold up the thread that hands entries over: what
// does not fit the queue is dropped, counted and logged once.
TEST_F(ArchiveStoreTest, FullQueueDropsAndCounts) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto testThread = std::this_thread::get_id();
  TStoreOptions options = Options();
  // The writer asks the clock only on its own tick: there it waits until released.
  options.Clock = [this, testThread, released] {
    if (std::this_thread::get_id() != testThread) released.wait();
    return now_;
  };
  options.TickInterval = std::chrono::milliseconds(1);
  options.MaxQueuedBytes = 3 * Entry(0).size();
  now_ = At(12, 5, 10);
  auto store = Open(options);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the writer is inside its tick now
  for (int n = 1; n <= 5; ++n) store->ArchiveData(Entry(n));
  EXPECT_EQ(store->DroppedEntryCount(), 2u);
  EXPECT_EQ(Logged("queue is full"), 1u);
  release.set_value();
  EXPECT_EQ(store->HeldEntryCount(), 3u);
}

}  // namespace
}  // namespace vq

namespace vq {
namespace {

// Links planted in the archive's folders, where its own files come and go: none is followed,
// what they lead to stays as it was (or is not created), and the archive works on.
TEST_F(ArchiveStoreTest, PlantedLinksAreNeverFollowed) {
  struct Case {
    const char* name;
    fs::path link;  // relative to the root
    bool dangling;
  };
  const Case cases[] = {
      {"index copy", "MeasuringData_Current/StoreData.ini.new", false},
      {"minute copy", "MeasuringData_Current/20240131_120500.dat.tmp", false},
      {"hour copy", "MeasuringData_Archive/20240131_120000.dat.tmp", false},
      {"minute file", "MeasuringData_Current/20240131_120500.dat", false},
      {"index", "MeasuringData_Current/StoreData.ini", true},
  };
  const fs::path base = root_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = base / c.name;
    fs::remove_all(root_);
    fs::create_directories(root_ / "MeasuringData_Current");
    fs::create_directories(root_ / "MeasuringData_Archive");
    const fs::path victim = base / (std::string(c.name) + ".victim");
    fs::remove(victim);
    if (!c.dangling) std::ofstream(victim, std::ios::binary) << "keep me";
    std::error_code ec;
    fs::create_symlink(victim, root_ / c.link, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();

    auto store = Open();
    Feed(*store, At(12, 5, 10), 1);
    Feed(*store, At(12, 6, 10), 2);   // writes the minute 12:05 and the index
    Feed(*store, At(13, 0, 10), 3);   // writes 12:06 and joins the hour 12
    store.reset();                    // writes the index again

    if (c.dangling) EXPECT_FALSE(fs::exists(victim));
    else EXPECT_EQ(Bytes(victim), "keep me");
    const auto records = Records(Hour(12));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Data, Concat({1, 2}));
    EXPECT_EQ(records[1].Data, Concat({3}));
    EXPECT_FALSE(fs::is_symlink(root_ / "MeasuringData_Current" / "StoreData.ini"));
    EXPECT_TRUE(fs::is_regular_file(root_ / "MeasuringData_Current" / "StoreData.ini"));
  }
}

// A folder of the archive that is a link, planted before the store starts or while it runs:
// nothing is written, read, restored or deleted through it, the refusal is reported, and the
// entries wait for the folder to be mended.
TEST_F(ArchiveStoreTest, AFolderThatIsALinkIsNeverWrittenThrough) {
  struct Case {
    const char* name;
    const char* folder;
    bool beforeStart;
  };
  const Case cases[] = {
      {"minute folder", "MeasuringData_Current", true},
      {"minute folder, while running", "MeasuringData_Current", false},
      {"hour folder", "MeasuringData_Archive", true},
  };
  const fs::path base = root_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = base / c.name;
    fs::remove_all(root_);
    {
      std::lock_guard<std::mutex> guard(errorsMutex_);
      errors_.clear();
    }
    // What lies where the link leads: an index that would be restored from, the minute it
    // lists, and an hour file that would be on offer.
    const fs::path target = base / (std::string(c.name) + ".target");
    fs::remove_all(target);
    fs::create_directories(target);
    const std::string minute = EncodeArchiveRecord({At(12, 5, 1), At(12, 5, 2), Entry(9)});
    std::ofstream(target / "20240131_120500.dat", std::ios::binary) << minute;
    std::ofstream(target / "20240131_110000.dat", std::ios::binary) << minute;
    std::ofstream(target / "StoreData.ini", std::ios::binary)
        << "CurrentStartTime=20240131_120500\r\nDataListCount=1\r\nArchivListCount=1\r\nCurrentFile1="
        << (root_ / "MeasuringData_Current" / "20240131_120500.dat").string() << "\r\n";
    std::map<std::string, std::string> before;
    for (const auto& e : fs::directory_iterator(target)) before[e.path().filename().string()] = Bytes(e.path());
    const auto plant = [&] {
      fs::create_directories(root_);
      fs::remove_all(root_ / c.folder);
      std::error_code ec;
      fs::create_directory_symlink(target, root_ / c.folder, ec);
      return !ec;
    };

    now_ = At(12, 5, 20);
    if (c.beforeStart && !plant()) GTEST_SKIP() << "no symbolic links here";
    auto store = Open();
    if (!c.beforeStart && !plant()) GTEST_SKIP() << "no symbolic links here";
    EXPECT_FALSE(store->IsArchiveData(At(11, 0, 0)));
    Feed(*store, At(12, 5, 30), 1);
    Feed(*store, At(12, 6, 10), 2);  // would write the minute 12:05 and the index
    Feed(*store, At(13, 0, 10), 3);  // would write 12:06 and join the hour 12
    EXPECT_GT(Logged((root_ / c.folder).string() + "/ is a link"), 0u) << ::testing::PrintToString(Errors());
    EXPECT_FALSE(store->IsArchiveData(At(11, 0, 0)));

    // Mended: the next try, a minute after the refusal, writes what waited.
    fs::remove(root_ / c.folder);
    Feed(*store, At(13, 1, 15), 4);
    const auto hour = Records(Hour(12));
    if (std::string(c.folder) == "MeasuringData_Current") {
      EXPECT_EQ(store->HeldEntryCount(), 0u);
      ASSERT_EQ(hour.size(), 1u);
      EXPECT_EQ(hour[0].Data, Concat({1, 2, 3, 4}));
    } else {
      ASSERT_EQ(hour.size(), 2u);
      EXPECT_EQ(hour[0].Data, Concat({1, 2}));
      EXPECT_EQ(hour[1].Data, Concat({3}));
    }
    ASSERT_TRUE(plant());
    Feed(*store, At(13, 2, 15), 5);
    store.reset();  // writes what it holds and the index, if it can

    std::map<std::string, std::string> after;
    for (const auto& e : fs::directory_iterator(target)) after[e.path().filename().string()] = Bytes(e.path());
    EXPECT_EQ(after, before);
  }
}

// An hour file's name that is a link is no archive data, and reading it tells nothing of
// what it leads to.
TEST_F(ArchiveStoreTest, ALinkedHourFileIsNoArchiveData) {
  auto store = Open();
  const fs::path victim = root_ / "victim.bin";
  std::ofstream(victim, std::ios::binary) << std::string(12345, 'v');
  std::error_code ec;
  fs::create_symlink(victim, Hour(11), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  EXPECT_FALSE(store->IsArchiveData(At(11, 30, 0)));
  TArchiveFileReader reader;
  std::string error;
  EXPECT_FALSE(reader.Open(Hour(11).string(), error));
  EXPECT_EQ(error.find("12345"), std::string::npos) << error;
  EXPECT_EQ(error.find("12325"), std::string::npos) << error;
}

}  // namespace
}  // namespace vq
