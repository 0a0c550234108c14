// The logs of one source and the folder its files go to: the main log (every line the
// source and its device write), the stream log and its debug companion (what the report
// device sees of the card's stream), their file names and error-only switches, the report
// and low-level switches the main log's header shows, and the card's version line that
// heads both logs.
//
// The texts written here, German ones included, stay exactly as they are: applications
// parse these logs and look for them to the letter.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "foundation/vq_types.hpp"

namespace vq {

// The column line of the stream log for a card family; empty when the family is unknown.
std::string StreamLogColumns(TVQ_PeerType peer);

class TSourceLogs {
 public:
  explicit TSourceLogs(std::uint32_t sourceId);
  TSourceLogs(const TSourceLogs&) = delete;
  TSourceLogs& operator=(const TSourceLogs&) = delete;

  int LogId() const { return FLogId; }
  int StreamLogId() const { return FLogIdStream; }
  int StreamDebugLogId() const { return FLogIdStreamDbg; }
  const std::string& DbgTag() const { return FDbgTag; }
  bool Enabled() const;

  // Lines of the main log, after the source's tag.
  void Info(const std::string& text) const;
  void Error(const std::string& text) const;
  void Exception(const std::string& text, const std::exception& e) const;
  // A line without the tag.
  void Untagged(const std::string& text) const;

  // Empty on success, else the text for the caller; the folder is created when missing.
  std::string SetOutputPath(const std::string& path);
  const std::string& OutputPath() const { return FOutputPath; }
  // The file's error text (empty when it opened).
  std::string SetDebugLog(bool on, const std::string& tag, bool errorOnly);
  std::string SetDebugLogStream(bool on, const std::string& tag, bool errorOnly, const std::string& columns);
  std::string DebugFilename() const;
  void SetDebugLimit(int type, std::uint32_t size);
  // The stream log's column line, for the card family now attached.
  void SetStreamColumns(const std::string& columns);

  // True when the switch changed; the caller then passes it on and calls UpdateMainHeader.
  bool SetReportLog(bool on);
  bool SetLowLevelLog(bool on);
  bool ReportLog() const { return FReportLog; }
  bool LowLevelLog() const { return FLowLevelLog; }
  void UpdateMainHeader();
  // A version line (7001) heads both logs once it differs from the last one.
  void NoteDeviceVersion(const std::string& line);

  // Closes the three files; the source's end.
  void CloseFiles();

 private:
  const int FLogId;
  const int FLogIdStream;
  const int FLogIdStreamDbg;
  const std::string FDbgTag;
  std::string FOutputPath;  // ends with a path delimiter
  bool FErrorLog = false;
  bool FErrorLogStream = false;
  bool FReportLog = false;
  bool FLowLevelLog = false;
  std::string FDeviceVersion = "Device Version not received yet";
};

}  // namespace vq
