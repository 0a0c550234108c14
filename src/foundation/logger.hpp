// Debug, error and exception logs addressed by a small integer id.
//
// Every component writes into the log id of its source. A logger whose file is off
// still keeps its last lines in memory (when saving is on) and dumps them into an
// exception log when an exception is reported, so a failure in the field can be
// explained without having had logging switched on.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

enum TLogLimitType : std::uint8_t { logUnlimited = 0, logOverwrite = 1, logCreateNew = 2 };

inline constexpr std::uint32_t kDefaultLogSizeLimit = 20971520;  // 20 MiB
inline constexpr int kSavedLineLimit = 1000;

std::string LogLimitTypeName(int type);

namespace log {

// Registry lifetime: created when the library loads, destroyed at unload.
void CreateRegistry();
void DestroyRegistry();

int Create();
int Count();

void Info(int id, std::string_view text);
void Warn(int id, std::string_view text);
void Error(int id, std::string_view text);
void Exception(int id, std::string_view text, const std::exception& e);
void Append(int id, std::string_view text);
void NewLine(int id);

bool Enabled(int id);
std::string FileName(int id);
void SetFileName(int id, const std::string& name, bool errorOnly);
std::string ErrorMessage(int id);
std::vector<std::string> HeaderLines(int id);
void SetHeaderLines(int id, std::vector<std::string> lines);
// Edits the header lines in place under the logger's lock.
void EditHeaderLines(int id, const std::function<void(std::vector<std::string>&)>& edit);
void SetLimit(int id, TLogLimitType type, std::uint32_t size);
void LimitOf(int id, TLogLimitType& type, std::uint32_t& size);
void SetSaveEnabled(int id, bool enabled);
void SetSavePath(int id, const std::string& path);
std::string SavePath(int id);
// Name of the last exception dump written by this logger, empty if none.
std::string LastDumpFile(int id);

}  // namespace log
}  // namespace vq
