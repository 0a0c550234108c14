// The record path reads its log texts and decimals from the report-code table; applications
// parse those log lines, so the texts are checked to the letter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "reports/report_code_table.hpp"

namespace vq {
namespace {

struct RowOf {
  std::uint16_t code;
  TVQ_PeerType peer;
};

TEST(ReportCodeTable, RecordPathLogTexts) {
  const struct {
    const char* log;
    std::vector<RowOf> rows;
  } texts[] = {
      {"GetReportStruct: header changed -> reset data/timestamp checks", {{0x7020, ptESP}}},
      {".GetReportStruct Do NOT report ChannelSelection data to app", {{0x7021, ptColdfire}}},
      {".GetReportStruct: buffer cleared -> reset data/timestamp checks", {{0x7022, ptESP}, {0x7F23, ptColdfire}}},
      {".GetReportStruct START ignore Data", {{0x7114, ptESP}, {0x7115, ptColdfire}}},
      {" 7F21 Data loss  -> reset data/timestamp checks", {{0x7F21, ptESP}, {0x7F21, ptColdfire}}},
      {".GetReportStruct: Re-Sync -> reset data/timestamp checks", {{0x7F51, ptESP}}},
      {" receive input data overrun -> reset data/timestamp checks", {{0x7FF2, ptESP}}},
  };
  for (const auto& text : texts) {
    for (const RowOf& r : text.rows) {
      const char* log = RecordLogText(FindReportCode(r.code, r.peer));
      ASSERT_NE(log, nullptr) << std::hex << r.code;
      EXPECT_STREQ(log, text.log) << std::hex << r.code;
    }
  }
  // Version, counter values, clock states and codes without a row log nothing of their own.
  for (const std::uint16_t code : {0x7001, 0x7900, 0x7FF8, 0x1234})
    EXPECT_EQ(RecordLogText(FindReportCode(code, ptESP)), nullptr) << std::hex << code;
}

TEST(ReportCodeTable, ValueRecordDecimals) {
  EXPECT_EQ(FindReportCode(0x7900, ptESP).RecordDecimals, 2);
  EXPECT_EQ(FindReportCode(0x7901, ptColdfire).RecordDecimals, 3);
  EXPECT_EQ(FindReportCode(0x7015, ptESP).RecordDecimals, 0);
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
