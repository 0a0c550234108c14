// Values of a report as a record: decoded values of the conversion, or the numbers of a
// report line for devices that deliver lines as text.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "foundation/report_struct.hpp"
#include "reports/value_decoder.hpp"

namespace vq {

constexpr bool IsMeasurementCode(int code) { return code >= 0 && (code & 0x7000) != 0x7000; }

// Four bytes, most significant first, as the data text of a time-stamp record.
std::string BE32Text(std::uint32_t v);

// Phases with their decimals, other kinds as doubles (frequencies times 1000, as the
// record line divides them again).
void ValuesToRecord(std::uint16_t code, const TDecodedValues& values, int count, TVQ_ReportStruct& record);

// The numbers of a report line ("code; v1; v2; ..."), up to the first that is none.
std::array<double, kReportChannels> LineNumbers(const std::string& line, char separator, int& count);

}  // namespace vq
