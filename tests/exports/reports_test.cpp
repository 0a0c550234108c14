// The report exports without a device and for bad indices.
#include <cstring>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "export_test.hpp"

TEST_F(ExportTest, ReportOfAClosedSourceIsAnEmptyLine) {
  Put("stale");
  int64_t ms = 12345;
  // Put fills buf with text first, so an empty line here shows the export overwrote the buffer
  // even though source 0 was never opened.
  EXPECT_EQ(api.Multi_GetReportEx(0, buf, &ms), 1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(api.Multi_GetReport(0, buf), 1);
  EXPECT_EQ(buf[0], '\0');
}

TEST_F(ExportTest, RecordOfAClosedSourceIsTypeNone) {
  unsigned char record[VQ_REPORT_STRUCT_SIZE];
  // The 0xAB fill means a VQ_rt_None type byte can only come from the export writing the record.
  std::memset(record, 0xAB, sizeof record);
  EXPECT_EQ(api.Multi_GetReportStruct(0, record), 1);
  EXPECT_EQ(record[0], VQ_rt_None);
  EXPECT_EQ(record[1], 1);
}

TEST_F(ExportTest, RecordForABadIndexIsAnErrorRecordWithCodeTen) {
  unsigned char record[VQ_REPORT_STRUCT_SIZE] = {};
  // Index 4 is not a created source, so the call returns 10 and the same code sits in record[1].
  EXPECT_EQ(api.Multi_GetReportStruct(4, record), 10);
  EXPECT_EQ(record[0], VQ_rt_Error);
  EXPECT_EQ(record[1], 10);
  int32_t len = 0;
  // The test reads the message length from bytes 4 to 7 and the message text from byte 16 onward.
  std::memcpy(&len, record + 4, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record + 16), static_cast<std::size_t>(len)), "Source-ID 4 not found");
}

TEST(ExportThreads, ManyThreadsPollManySourcesAtOnce) {
  TestApi api;
  ASSERT_NO_FATAL_FAILURE(api.Load());
  constexpr int kSources = 100;
  // CreateMultiSource is expected to return the indices 1 to 99 in order, which with source 0
  // gives 100 sources.
  for (int i = 1; i < kSources; ++i) ASSERT_EQ(api.CreateMultiSource(), i);
  std::vector<std::thread> threads;
  std::vector<int> failures(kSources, 0);
  for (int i = 0; i < kSources; ++i) {
    // Each thread captures i by value and increments only its own failures slot, so the counters
    // need no lock.
    threads.emplace_back([&, i] {
      char line[VQ_TEXT_BUFFER_SIZE];
      unsigned char record[VQ_REPORT_STRUCT_SIZE];
      for (int n = 0; n < 200; ++n) {
        if (api.Multi_GetReport(i, line) != 1 || line[0] != '\0') ++failures[static_cast<std::size_t>(i)];
        if (api.Multi_GetReportStruct(i, record) != 1 || record[0] != VQ_rt_None) ++failures[static_cast<std::size_t>(i)];
        // A source that was never opened is expected to report user ID 255.
        if (api.Multi_GetUserID(i) != 255) ++failures[static_cast<std::size_t>(i)];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSources; ++i) EXPECT_EQ(failures[static_cast<std::size_t>(i)], 0) << "source " << i;
}
