// Reads arbitrary bytes as a settings file, asks every typed getter for the keys it holds,
// and checks that the lines survive being written and read again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app_settings.hpp"
#include "fuzz_check.hpp"

using namespace vq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TAppSettings settings;
  settings.LoadFromBytes(bytes);
  FUZZ_CHECK(settings.ValuesLoaded() == !settings.Lines().empty());

  const std::vector<std::string> lines = settings.Lines();
  for (const auto& line : lines) FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
  TSettingsEncoding encoding{};
  FUZZ_CHECK(DecodeSettingsText(EncodeSettingsText(lines, settings.Encoding()), encoding) == lines);
  FUZZ_CHECK(encoding == settings.Encoding() || lines.empty());

  auto folded = [](std::string text) {
    for (auto& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
  };
  for (std::size_t i = 0; i < lines.size() && i < 16; ++i) {
    const auto eq = lines[i].find('=');
    if (eq == std::string::npos) continue;
    const std::string key = lines[i].substr(0, eq);
    // The first line with the key, whatever its case, gives the value.
    std::string value;
    for (const auto& line : lines) {
      const auto at = line.find('=');
      if (at != std::string::npos && folded(line.substr(0, at)) == folded(key)) {
        value = line.substr(at + 1);
        break;
      }
    }
    FUZZ_CHECK(settings.GetValue(key, std::string("default")) == value);
    settings.GetValue(key, false);
    settings.GetValue(key, 'c');
    for (const char separator : {'.', ','}) {
      TVQ_FormatSettings format;
      TVQ_FormatSettings::ForDecimalSeparator(separator, format);
      settings.SetFormatSettings(format);
      try {
        settings.GetValue(key, std::int32_t{0});
      } catch (const EConvertError&) {
      }
      try {
        settings.GetUValue(key, 0);
      } catch (const EConvertError&) {
      }
      try {
        const double real = settings.GetValue(key, 0.0);
        // A real read back from its own text is stable after one round.
        if (!std::isnan(real)) {
          const std::string text = settings.FormatReal(real);
          FUZZ_CHECK(settings.FormatReal(settings.ParseReal(text)) == text);
        }
      } catch (const EConvertError&) {
      }
    }
  }
  settings.RemoveKeys(std::string(bytes.substr(0, 3)));
  settings.SaveSettings();  // no file named: only the version key is set
  try {
    settings.VersionFormat();  // a save leaves a version that converts
  } catch (const EConvertError&) {
    FUZZ_CHECK(false);
  }
  return 0;
}
