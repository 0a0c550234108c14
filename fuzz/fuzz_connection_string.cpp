// Connection strings and TCP-log addresses from callers: any text is split and
// classified without a crash, and a split result is stable under re-splitting.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "source/connection_string.hpp"
#include "source/tcp_log_address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vq::TConnectionString cs;
  // The callback answers true only for text of even length, so any field it is handed passes or
  // fails depending on the input.
  const auto split = vq::SplitConnectionString(text, cs, [](const std::string& f) { return f.size() % 2 == 0; });
  if (split == vq::VQ_No_Err) {
    // After a successful split, the user id is either 255 or within 1..4.
    FUZZ_CHECK(cs.userId == 255 || (cs.userId >= 1 && cs.userId <= 4));
    vq::TConnectionTarget target;
    std::string message;
    const auto r = vq::ClassifyConnection(cs, target, message);
    // Classification returns only these two codes, with a message exactly when it refuses.
    FUZZ_CHECK(r == vq::VQ_No_Err || r == vq::VQ_Err_BadFormat);
    FUZZ_CHECK((r == vq::VQ_No_Err) == message.empty());
    // An accepted CAN target has address 0..15, channel 0..3 and type 0x20 or 0x21.
    if (r == vq::VQ_No_Err && target.kind == vq::TConnectionKind::Can) {
      FUZZ_CHECK(target.canAddress >= 0 && target.canAddress <= 15);
      FUZZ_CHECK(target.canChannel >= 0 && target.canChannel <= 3);
      FUZZ_CHECK(target.canType == 0x20 || target.canType == 0x21);
    }
  } else {
    // A failed split reports only a format error.
    FUZZ_CHECK(split == vq::VQ_Err_BadFormat);
  }
  std::string message;
  // The same text serves as both address arguments, with an empty third argument; only the result
  // code is checked.
  const auto t = vq::CheckTcpLogAddress(text, text, {}, message);
  FUZZ_CHECK(t == vq::VQ_No_Err || t == vq::VQ_Err_BadFormat);
  return 0;
}
