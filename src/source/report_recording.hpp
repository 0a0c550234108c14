// The report file of a source: every line (or record, as its line) the caller is given
// while recording runs, one per text line.
#pragma once

#include <string>

#include "platform/file.hpp"
#include "source/source_logs.hpp"

namespace vq {

class TReportRecording {
 public:
  explicit TReportRecording(const TSourceLogs& logs) : FLogs(logs) {}

  // A new file in the output folder, named by time and tag; throws when it cannot be created.
  void Start(const std::string& tag);
  bool Stop();
  // A file that does not take the line is closed with a log line; the caller's report goes on.
  void Write(const std::string& line);

 private:
  const TSourceLogs& FLogs;
  platform::File FReportStream;
};

}  // namespace vq
