// The record path of a source: the same reports as the line path, as 512-byte records.
// ptESP cards and the simulator deliver records natively through their report device;
// every other device goes through the line path, whose decoded values become the record.
// What a report means besides its values comes from the report-code table, as for lines.
#pragma once

#include <string>

#include "foundation/report_struct.hpp"
#include "reports/report_code_table.hpp"
#include "source/report_recording.hpp"
#include "source/report_text_settings.hpp"
#include "source/source_connection.hpp"
#include "source/source_logs.hpp"
#include "source/source_report_reader.hpp"

namespace vq {

class TSourceRecordPath {
 public:
  TSourceRecordPath(TSourceReportReader& reader, TSourceConnection& connection, TSourceLogs& logs,
                    TReportRecording& recording, const TReportTextSettings& settings)
      : FReader(reader), FConnection(connection), FLogs(logs), FRecording(recording), FSettings(settings) {}
  TSourceRecordPath(const TSourceRecordPath&) = delete;
  TSourceRecordPath& operator=(const TSourceRecordPath&) = delete;

  void GetReportStruct(TVQ_ReportStruct& record);

 private:
  void RecordFromLine(TVQ_ReportStruct& record);
  void NativeRecord(TVQ_ReportStruct& record);
  void NativeMeasurement(int code, TVQ_ReportStruct& record);
  void FinishRecord(TVQ_ReportStruct& record, bool native);
  // The table row's meaning for a native record: its actions, then its kind.
  void FollowRow(const TReportCodeRow& row, TVQ_ReportStruct& record);
  void RunActions(const TReportCodeRow& row, const TVQ_ReportStruct& record);
  void VersionRecord(TVQ_ReportStruct& record);
  void TimeStampRecord(const TReportCodeRow& row, TVQ_ReportStruct& record);

  TSourceReportReader& FReader;
  TSourceConnection& FConnection;
  TSourceLogs& FLogs;
  TReportRecording& FRecording;
  const TReportTextSettings& FSettings;
  std::string FKeptMessage;  // data-flow message of a time stamp, delivered next as 7F22
};

}  // namespace vq
