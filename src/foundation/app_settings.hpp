// A small key-value file: lines of key, "=" and value, kept in file order.
//
// Typed getters append a default line for a missing key (so the next save documents
// every key a program asked for); setters touch the list only when a value really
// changes and then save at once when auto-saving is on. Every save writes the format
// version under "INI_Version". The object knows no fixed location: each load and save
// names its file.
//
// Texts: a file without a byte-order mark is taken byte for byte (the library's own
// texts are UTF-8, and what it writes it reads back unchanged). A UTF-8 or UTF-16 mark
// selects that encoding; the lines are held as UTF-8 and a later save writes the file
// back in the encoding and with the mark it was loaded with.
//
// Numbers: integers in decimal only. Reals use the decimal separator of the C++ global
// locale's numpunct facet at the time the object is created ('.' under the default "C"
// locale; anything but '.' or ',' falls back to '.'), 15 significant digits and no
// thousands separator; an empty value stands for NaN. A stored real written with the
// other separator of the two still reads back.
//
// Errors: a present value that does not convert counts as missing: the getter returns the
// default (without appending a second line for the key) and tells the logger, so one
// damaged line cannot stop the program that reads its settings. A file that cannot be
// read raises EFileError. A save goes through a file beside the target and a rename, so
// it never leaves a half-written file behind; a failed save keeps the old file and is
// told to the logger.
//
// One object belongs to one thread at a time; it takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/format_settings.hpp"

namespace vq {

class EConvertError : public std::runtime_error {
 public:
  explicit EConvertError(const std::string& message) : std::runtime_error(message) {}
};

class EFileError : public std::runtime_error {
 public:
  explicit EFileError(const std::string& message) : std::runtime_error(message) {}
};

enum class TSettingsEncoding : std::uint8_t { Ansi, Utf8, Utf16LE, Utf16BE };

// Receives one line of text about a value that did not convert or a save that failed.
using TSettingsLogger = std::function<void(const std::string&)>;

class TAppSettings {
 public:
  TAppSettings();

  // Without a logger such lines are dropped.
  void SetLogger(TSettingsLogger logger) { logger_ = std::move(logger); }

  // Replaces all lines by the file's; a missing file is created empty first.
  // Raises EFileError when the file cannot be created or read (lines and ValuesLoaded unchanged).
  void LoadFromFile(const std::string& fileName);
  // Replaces all lines by those of a file's bytes (what LoadFromFile does once it has them).
  void LoadFromBytes(std::string_view bytes);
  void SaveSettings(const std::string& fileName);
  // Writes to Filename(); before any load or save only "INI_Version" is set in the list.
  void SaveSettings();

  bool GetValue(std::string_view name, bool defaultValue);
  std::int32_t GetValue(std::string_view name, std::int32_t defaultValue);
  char GetValue(std::string_view name, char defaultValue);  // empty value: the default
  double GetValue(std::string_view name, double defaultValue);
  std::string GetValue(std::string_view name, const std::string& defaultValue);
  std::string GetValue(std::string_view name, const char* defaultValue) {
    return GetValue(name, std::string(defaultValue));
  }
  std::uint32_t GetUValue(std::string_view name, std::uint32_t defaultValue);
  bool IsEnabled(std::string_view name, bool defaultValue) { return GetValue(name, defaultValue); }

  // An empty text deletes the key's line.
  void SetValue(std::string_view name, const std::string& value);
  void SetValue(std::string_view name, const char* value) { SetValue(name, std::string(value)); }
  void SetValue(std::string_view name, bool value);
  void SetValue(std::string_view name, std::int32_t value);
  void SetValue(std::string_view name, double value);  // NaN deletes the key's line
  void SetUValue(std::string_view name, std::uint32_t value);

  // Prefixes respect case, unlike the key lookup.
  void RemoveKeys(std::string_view prefix);
  bool TestKeys(std::string_view prefix) const;

  bool AutoSaveSettings() const { return autoSave_; }
  void SetAutoSaveSettings(bool value);
  const std::string& Filename() const { return fileName_; }
  bool ValuesLoaded() const { return valuesLoaded_; }
  // Reads "INI_Version" (appending it when missing) and returns the larger of it and the
  // object's own version; the own version grows to the file's.
  std::int32_t VersionFormat();
  // Raises the version only.
  void SetVersionFormat(std::int32_t value);
  const TVQ_FormatSettings& FormatSettings() const { return format_; }
  void SetFormatSettings(const TVQ_FormatSettings& format) { format_ = format; }
  TSettingsEncoding Encoding() const { return encoding_; }

  const std::vector<std::string>& Lines() const { return lines_; }

  // Value texts as this object writes and reads them.
  std::string FormatReal(double value) const;
  double ParseReal(std::string_view text) const;  // raises EConvertError
  std::optional<double> TryParseReal(std::string_view text) const;

 private:
  // Index of the first line whose key matches without regard to case, or -1.
  std::ptrdiff_t IndexOf(std::string_view name) const;
  // The present value, or nullopt after appending name=defaultText.
  std::optional<std::string> ValueOrAppend(std::string_view name, const std::string& defaultText);
  // True when the list changed.
  bool SetText(std::string_view name, const std::string& value);
  // The default, after telling the logger that the present value does not convert.
  template <typename T>
  T Unconverted(std::string_view name, const std::string& value, std::string_view kind, T defaultValue,
                const std::string& defaultText) const;
  void SaveIfAuto();
  void WriteFile() const;
  void Log(const std::string& text) const;

  std::vector<std::string> lines_;
  std::string fileName_;
  bool autoSave_ = false;
  bool valuesLoaded_ = false;
  std::int32_t versionFormat_ = 0;
  TVQ_FormatSettings format_;
  TSettingsEncoding encoding_ = TSettingsEncoding::Ansi;
  TSettingsLogger logger_;
};

// The text of a settings file as lines, and the bytes of lines in an encoding; exposed
// for the tests and the fuzzer.
std::vector<std::string> DecodeSettingsText(std::string_view bytes, TSettingsEncoding& encoding);
std::string EncodeSettingsText(const std::vector<std::string>& lines, TSettingsEncoding encoding);

}  // namespace vq
