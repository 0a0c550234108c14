/*
 * Turns decoded report values into a record and reads numbers back out of a report text line.
 */
#include "source/record_values.hpp"

#include <algorithm>
#include <sstream>


namespace vq {

std::string BE32Text(std::uint32_t v) {
  // 0x01020304 gives the characters 0x01, 0x02, 0x03 and 0x04, in that order.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

void ValuesToRecord(std::uint16_t code, const TDecodedValues& values, int count, TVQ_ReportStruct& record) {
  count = std::max(0, std::min(count, kReportChannels));
  // The first value alone decides, and then every value is stored as a phase.
  if (count > 0 && values[0].IsPhase) {
    std::array<TVQ_PhaseValue, kReportChannels> phases{};
    for (int i = 0; i < count; ++i) phases[static_cast<std::size_t>(i)] = values[static_cast<std::size_t>(i)].Phase;
    record.SetPhases(code, count, phases);
    for (int i = 0; i < count; ++i) record.SetDecimals(i + 1, values[static_cast<std::size_t>(i)].Decimals);
    return;
  }
  const bool frequency = MeasurementKind(code) == TMeasurementKind::mkFrequency;
  std::array<double, kReportChannels> doubles{};
  for (int i = 0; i < count; ++i)
    doubles[static_cast<std::size_t>(i)] = values[static_cast<std::size_t>(i)].Value * (frequency ? 1000.0 : 1.0);
  record.SetDoubles(code, count, doubles);
}

std::array<double, kReportChannels> LineNumbers(const std::string& line, char separator, int& count) {
  std::array<double, kReportChannels> values{};
  count = 0;
  // With ',' as separator, "7001;1,5;2,25" yields 1.5 and 2.25 from the fields after five
  // characters; an empty or non-numeric field ends the list.
  std::stringstream s(line.size() > 5 ? line.substr(5) : std::string());
  std::string field;
  while (count < kReportChannels && std::getline(s, field, ';')) {
    for (auto& c : field)
      if (c == separator) c = '.';
    try {
      values[static_cast<std::size_t>(count)] = std::stod(field);
      ++count;
    } catch (const std::exception&) {
      break;
    }
  }
  return values;
}

}  // namespace vq
