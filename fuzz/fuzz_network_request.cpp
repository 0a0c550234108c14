// Classifies arbitrary card answers and missing-disconnect entries; builds requests from
// arbitrary commands.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "protocol/network_request.hpp"

using namespace vq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The answer taken from the input is never longer than the input.
  const std::string answer = NetworkConnectAnswer(input);
  FUZZ_CHECK(answer.size() <= input.size());
  // The user is the first input byte, or 255 for empty input.
  const std::uint8_t user = size > 0 ? data[0] : 255;
  // A connect answer is accepted only when it is exactly "ok", and any refusal carries a message.
  const TNetworkVerdict connect = ClassifyConnectAnswer(answer, "127.0.0.2:1024", user);
  FUZZ_CHECK(connect.Ok == (answer == "ok"));
  FUZZ_CHECK(connect.Ok || !connect.Message.empty());
  // Each of these five classifiers accepts only the exact text "ok".
  for (const auto& v : {ClassifyCmdAnswer(input, input), ClassifyDisconnAnswer(input, input),
                        ClassifyTryBabyAnswer(input, input), ClassifyBlockStartAnswer(input, input),
                        ClassifySetPortAnswer(input, user)})
    FUZZ_CHECK(v.Ok == (input == "ok"));
  // User data comes only from an answer of exactly 20 bytes.
  if (const auto users = ConnectAnswerUsers(input)) FUZZ_CHECK(input.size() == 20);
  (void)MissingDisconnectPort(input);
  (void)MissingDisconnectIsForUser(input, user);
  (void)ParseNetworkAddress(input, 1024);
  const TNetworkAddress address{};
  // The command is clipped to kNetworkMaxCommand. A 5-byte command gives a request of 8+7+1+1+5 =
  // 22 bytes, with byte 16 holding the command length.
  const std::string command = input.substr(0, kNetworkMaxCommand);
  const std::string request = BuildNetworkCmdRequest(address, command);
  FUZZ_CHECK(request.size() == 8 + 7 + 1 + 1 + command.size());
  FUZZ_CHECK(static_cast<std::uint8_t>(request[16]) == command.size());
  return 0;
}
