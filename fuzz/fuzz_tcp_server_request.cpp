// Parses arbitrary request lines of the TCP data server and CONNECT data parts, and formats
// times with arbitrary pictures: every line gets a request or a refusal, never both.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/datetime_picture.hpp"
#include "fuzz_check.hpp"
#include "protocol/tcp_server_request.hpp"

using namespace vq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const TTcpRequestParse parsed = ParseTcpRequest(input);
  FUZZ_CHECK(parsed.Request.has_value() != !parsed.Refusal.empty());
  if (parsed.Request) {
    FUZZ_CHECK(input.size() >= 8 && input[7] == ' ');
    FUZZ_CHECK(parsed.Request->Data.size() < input.size());
    (void)ParseTcpConnectOptions(parsed.Request->Data);
  }
  if (const auto options = ParseTcpConnectOptions(input)) {
    FUZZ_CHECK(options->Mode == kTcpModeAllReports ||
               (options->Mode >= kTcpModeFirstLog && options->Mode <= kTcpModeLastLog));
    FUZZ_CHECK(options->UtcFormat.size() <= input.size() && options->TrvFormat.size() <= input.size());
  }
  double value = 45292.5;
  if (size >= sizeof value) std::memcpy(&value, data, sizeof value);
  const std::string text = FormatDateTimePicture(input.substr(0, 256), value);
  // Every picture character turns into a few characters at most.
  FUZZ_CHECK(text.size() <= 4 * std::min<std::size_t>(size, 256) + 4);
  (void)TcpModeText(size > 0 ? data[0] : 0);
  return 0;
}
