// The record path reads its log texts and decimals from the report-code table; applications
// parse those log lines, so the texts are checked to the letter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "reports/report_code_table.hpp"

namespace vq {
namespace {

struct RecordRowCase {
  std::uint16_t code;
  TVQ_PeerType peer;
  const char* log;  // nullptr: the record path logs nothing of its own
  int decimals;
};

TEST(ReportCodeTable, RecordPathTextsAndDecimals) {
  const RecordRowCase cases[] = {
      {0x7001, ptESP, nullptr, 0},
      {0x7020, ptESP, "GetReportStruct: header changed -> reset data/timestamp checks", 0},
      {0x7021, ptESP, ".GetReportStruct Do NOT report ChannelSelection data to app", 0},
      {0x7022, ptESP, ".GetReportStruct: buffer cleared -> reset data/timestamp checks", 0},
      {0x7114, ptESP, ".GetReportStruct START ignore Data", 0},
      {0x7115, ptColdfire, ".GetReportStruct START ignore Data", 0},
      {0x7900, ptESP, nullptr, 2},
      {0x7901, ptColdfire, nullptr, 3},
      {0x7F21, ptESP, " 7F21 Data loss  -> reset data/timestamp checks", 0},
      {0x7F21, ptColdfire, " 7F21 Data loss  -> reset data/timestamp checks", 0},
      {0x7F23, ptESP, ".GetReportStruct: buffer cleared -> reset data/timestamp checks", 0},
      {0x7F51, ptESP, ".GetReportStruct: Re-Sync -> reset data/timestamp checks", 0},
      {0x7FF2, ptESP, " receive input data overrun -> reset data/timestamp checks", 0},
      {0x7FF8, ptESP, nullptr, 0},
      {0x1234, ptESP, nullptr, 0},
  };
  for (const RecordRowCase& c : cases) {
    const TReportCodeRow& row = FindReportCode(c.code, c.peer);
    const char* log = RecordLogText(row);
    if (c.log == nullptr) {
      EXPECT_EQ(log, nullptr) << std::hex << c.code;
    } else {
      ASSERT_NE(log, nullptr) << std::hex << c.code;
      EXPECT_STREQ(log, c.log) << std::hex << c.code;
    }
    EXPECT_EQ(row.RecordDecimals, c.decimals) << std::hex << c.code;
  }
}

// The record path logs a row's text for every restart and every start of skipped data; a
// row without one would hand the log a null text.
TEST(ReportCodeTable, EveryRecordActionHasItsText) {
  for (const TReportCodeRow& row : ReportCodeRows()) {
    if ((row.Actions & raRestartChecks) != 0) {
      ASSERT_NE(RecordLogText(row), nullptr) << std::hex << row.Code;
      EXPECT_GT(std::strlen(RecordLogText(row)), 0u) << std::hex << row.Code;
    }
    if ((row.Actions & raRepeatedData) != 0) {
      EXPECT_NE(row.RecordLog, nullptr) << std::hex << row.Code;
    }
  }
}

}  // namespace
}  // namespace vq
