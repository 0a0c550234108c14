// The archive on real files in a temporary folder, with a clock the test moves across
// minute and hour boundaries.
#include "transport/server/archive_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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

  std::unique_ptr<TStoreDataClass> Open(bool enable = true) {
    std::string error;
    auto store = TStoreDataClass::Create(root_.string(), 0, error, [this] { return now_; });
    EXPECT_TRUE(store) << error;
    if (store) {
      store->SetOnError([this](const std::string& message) { errors_.push_back(message); });
      store->SetStorageEnabled(enable);
    }
    return store;
  }
  void Feed(TStoreDataClass& store, TDateTime at, int n) {
    now_ = at;
    store.ArchiveData(Entry(n));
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
  TDateTime now_ = At(12, 0, 0);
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
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ArchiveStoreTest, HourFileJoinsItsMinutesAndReplacesThem) {
  auto store = Open();
  Feed(*store, At(12, 58, 10), 1);
  Feed(*store, At(12, 59, 5), 2);
  EXPECT_FALSE(store->IsArchiveData(At(12, 30, 0)));
  Feed(*store, At(13, 0, 5), 3);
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
  EXPECT_TRUE(errors_.empty());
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
  EXPECT_TRUE(errors_.empty());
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

TEST_F(ArchiveStoreTest, FailedMinuteWriteKeepsTheEntriesForTheNextTry) {
  auto store = Open();
  const fs::path current = root_ / "MeasuringData_Current";
  fs::remove_all(current);
  std::ofstream(current) << "in the way";
  Feed(*store, At(12, 5, 10), 1);
  Feed(*store, At(12, 6, 10), 2);
  EXPECT_EQ(store->HeldEntryCount(), 2u);
  ASSERT_FALSE(errors_.empty());
  EXPECT_NE(errors_.back().find(" Error on saving current file: " + Minute(12, 5).string()), std::string::npos);
  fs::remove(current);
  Feed(*store, At(12, 6, 20), 3);
  EXPECT_EQ(store->HeldEntryCount(), 0u);
  const auto records = Records(Minute(12, 5));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Data, Concat({1, 2, 3}));
}

}  // namespace
}  // namespace vq
