// Reads arbitrary bytes as a settings file, asks every typed getter for the keys it holds
// (a value that does not convert gives the default, never a second line), and checks that
// the lines survive being written and read again.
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
      // A present key never gets a second line, whether its value converts or not.
      const std::size_t count = settings.Lines().size();
      settings.GetValue(key, std::int32_t{0});
      settings.GetUValue(key, 0);
      const double real = settings.GetValue(key, 0.0);
      FUZZ_CHECK(settings.Lines().size() == count);
      // A real read back from its own text is stable after one round.
      if (!std::isnan(real)) {
        const std::string text = settings.FormatReal(real);
        FUZZ_CHECK(settings.FormatReal(settings.ParseReal(text)) == text);
      }
    }
  }
  settings.RemoveKeys(std::string(bytes.substr(0, 3)));
  settings.SaveSettings();  // no file named: only the version key is set
  std::size_t complaints = 0;
  settings.SetLogger([&complaints](const std::string&) { ++complaints; });
  settings.VersionFormat();
  FUZZ_CHECK(complaints == 0);  // a save leaves a version that converts
  return 0;
}
