/*
 * Writes a source's report lines to a time-stamped text file in the output folder, one CRLF-ended
 * line per call. Start replaces any open file, Stop closes it, and Write ends the recording at its
 * first failed write.
 */
#include "source/report_recording.hpp"

#include "foundation/datetime.hpp"
#include "foundation/vq_exception.hpp"
#include "platform/platform.hpp"
#include "platform/system_error.hpp"

namespace vq {

void TReportRecording::Start(const std::string& tag) {
  FReportStream.Close();
  const std::string name =
      FLogs.OutputPath() + FormatFileStamp(platform::LocalTimeNow()) + "_" + tag + "_VQ_ReportData.txt";
  if (!FReportStream.Open(name, platform::FileAccess::Write, platform::FileCreation::OpenOrCreate,
                          platform::FileShare::DenyWrite)) {
    throw EVQ_Exception("Report file not created: " + name);
  }
  // OpenOrCreate keeps an existing file's bytes, so the file is emptied before the first line.
  FReportStream.Truncate();
  FLogs.Info(".SaveReportData to " + name);
}

bool TReportRecording::Stop() {
  if (!FReportStream.IsOpen()) return false;
  FReportStream.Close();
  FLogs.Info(".StopSaveReportData");
  return true;
}

void TReportRecording::Write(const std::string& line) {
  if (!FReportStream.IsOpen()) return;
  const std::string text = line + "\r\n";
  if (FReportStream.Write(text.data(), text.size())) return;
  // A full disk would otherwise fail every later poll: the recording ends, the report goes on.
  const int code = FReportStream.LastError();
  FReportStream.Close();
  FLogs.Error(".WriteReport failed, report recording stopped: (" + std::to_string(code) +
              ")=" + platform::SystemErrorText(code));
}

}  // namespace vq
