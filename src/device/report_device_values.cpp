// Single values of a device that hands them out itself (the companion-library network card).
#include <bit>

#include "device/report_device_framers.hpp"
#include "device/value_source.hpp"
#include "protocol/bytes.hpp"

namespace vq {

using wire_bytes::AsBytes;

// Turns single doubles from a device implementing TVQ_ValueSource into 10-byte reports. Each
// report holds a two-byte big-endian header followed by the double's bit pattern, least
// significant byte first. GetReport returns those bytes, and GetReportStruct reads them back as
// doubles under the header's code. Devices that are not value sources get a format error. A read
// with no value yet returns success with an empty report.
TVQ_Result TVQ_ValueFramer::ReadValue(std::string& report) {
  report.clear();
  auto* source = dynamic_cast<TVQ_ValueSource*>(&FContext.Device());
  if (source == nullptr) {
    report = "GetReport: the device hands out no values";
    return VQ_Err_BadFormat;
  }
  std::optional<double> value;
  if (source->GetValue(value) != VQ_No_Err) return FContext.CheckDeviceError(report);
  if (!value) return VQ_No_Err;
  const std::uint16_t header = source->ValueHeader();
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(*value);
  report.resize(10);
  report[0] = static_cast<char>(header >> 8);
  report[1] = static_cast<char>(header & 0xFF);
  for (int i = 0; i < 8; ++i) report[2 + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  FContext.TrackDeviceTime(AsBytes(report));
  FContext.LogFramedReport(report);
  return VQ_No_Err;
}

TVQ_Result TVQ_ValueFramer::GetReport(std::string& report) { return ReadValue(report); }

TVQ_Result TVQ_ValueFramer::GetReportStruct(TVQ_ReportStruct& record) {
  record.Clear();
  std::string payload;
  const TVQ_Result result = ReadValue(payload);
  if (result != VQ_No_Err) {
    record.SetError(result, payload);
  } else if (!payload.empty()) {
    record.SetDoublesFromBytes(wire_bytes::LoadBE16(AsBytes(payload).data()), std::string_view(payload).substr(2));
  }
  // Only an error or a value yields a record with a type, so only those get the device time.
  if (record.Type() != rt_None) record.SetDeviceTime(FContext.RecordTime());
  return result;
}

}  // namespace vq
