// Random report payloads into every conversion of the report converter, with random
// options and hooks, one converter per input so that state (packed reports, phase
// unwrapping, WQD sync) carries from payload to payload.
//
// Input: byte 0 options, byte 1 hook behaviour, then records: one byte choosing the
// conversion, one length byte and that many payload bytes.
// Each payload is copied to a heap block of exactly its size, so the sanitizer sees any
// read past its end.
// Invariants: no crash or sanitizer report; a line is never longer than a payload can
// explain; a measurement line starts with its four-digit code; packed lines run out.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "reports/fixed_text.hpp"
#include "reports/measurement_lines.hpp"
#include "reports/report_converter.hpp"

namespace {

void CheckAt(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken at line %d\n", line);
  std::abort();
}
#define Check(condition) CheckAt((condition), __LINE__)

class FuzzHooks : public vq::TVQ_ReportHooks {
 public:
  explicit FuzzHooks(std::uint8_t behaviour) : FBehaviour(behaviour) {}
  bool MeasurementReceived() override { return (FBehaviour & 1) == 0 || (++FCount & 3) != 0; }
  std::string CheckDataFlow() override { return (FBehaviour & 2) != 0 ? "7F22: Timestamp missing: expected 1, found 3" : ""; }
  std::string FHRLine(std::span<const std::uint8_t> data) override {
    return (FBehaviour & 4) != 0 ? "7902; " + std::to_string(data.size()) : "";
  }

 private:
  std::uint8_t FBehaviour;
  unsigned FCount = 0;
};

// The longest line a payload of n bytes may give: 24 value fields, or three characters per
// byte (hex forms), plus fixed texts and the library version.
bool PlausibleLength(const std::string& line, std::size_t n) { return line.size() <= 700 + 3 * n; }

bool StartsWithHexCode(const std::string& line) {
  if (line.size() < 4) return false;
  for (int i = 0; i < 4; ++i) {
    const char c = line[static_cast<std::size_t>(i)];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The exact formatter against printf on the first eight bytes of a payload.
void CheckFormatter(const std::uint8_t* p, std::size_t n) {
  if (n < 9) return;
  double value;
  std::memcpy(&value, p, sizeof value);
  const int decimals = p[8] % (vq::fixed_text::kMaxDecimals + 1);
  char expected[512];
  std::snprintf(expected, sizeof expected, "%.*f", decimals, value);
  std::string e = expected;
  if (e.size() > vq::fixed_text::kCapacity) e.resize(vq::fixed_text::kCapacity);
  Check(vq::fixed_text::FormatDouble(value, decimals) == e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t options = data[0];
  FuzzHooks hooks(data[1]);
  vq::TVQ_ReportConverter converter;
  converter.SetHooks(&hooks);
  converter.SetPeerType((options & 1) != 0 ? vq::ptESP : vq::ptColdfire);
  converter.SetDecimalSeparator((options & 2) != 0 ? ',' : '.');
  converter.SetWQDMode((options >> 2) & 3);
  converter.SetSend7016((options & 16) != 0);
  converter.SetOptRawData((options & 32) != 0);
  converter.SetRequestedUserID((options >> 6) + 1);
  converter.SetCalibFactorFloatToInt(1 + data[1]);

  std::size_t pos = 2;
  std::string line;
  std::vector<std::uint8_t> out;
  while (pos + 1 < size) {
    const std::uint8_t kind = data[pos++];
    const std::size_t length = data[pos++];
    const std::size_t n = std::min(length, size - pos);
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[n ? n : 1]);
    std::memcpy(block.get(), data + pos, n);
    const std::span<const std::uint8_t> payload(block.get(), n);
    pos += n;

    switch (kind % 6) {
      case 0:
      case 1: {
        converter.ProcessBinReport(payload, line);
        Check(PlausibleLength(line, n));
        int guard = 0;
        while (converter.PackCount() > 0) {
          Check(++guard <= 16);
          converter.ProcessPackedReport(line);
          Check(PlausibleLength(line, n));
        }
        break;
      }
      case 2:
        converter.ProcessDemoReport(payload, line);
        Check(PlausibleLength(line, n));
        break;
      case 3:
        converter.ProcessFPGAReport(payload, line);
        Check(PlausibleLength(line, n));
        if (n >= 2 && (payload[0] & 0x7F) < 0x70 && !line.empty()) Check(StartsWithHexCode(line));
        break;
      case 4: {
        converter.ProcessTxtReport(std::string_view(reinterpret_cast<const char*>(block.get()), n));
        converter.ProcessBinReportBinOutput(payload, out);
        Check(out.size() <= n + 64);
        int guard = 0;
        while (converter.PackCount() > 0) {
          Check(++guard <= 16);
          converter.ProcessPackedReportBinOutput(out);
          Check(out.size() <= n);
        }
        const std::string hexLine =
            vq::FPGAStringLine(std::string_view(reinterpret_cast<const char*>(block.get()), n), ',');
        Check(hexLine.size() <= 4 + 27 * (n / 32 + 1));
        break;
      }
      default:
        converter.CheckHeader(payload, (kind & 8) != 0);
        CheckFormatter(block.get(), n);
        break;
    }
  }
  return 0;
}
