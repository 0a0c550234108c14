// vqtool list: the cards this computer reaches, by the names a connection string takes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "vqtool.hpp"

namespace vqtool {

namespace {

// Every kind the library enumerates: serial ports, USB cards and CAN nodes.
constexpr int32_t kAllKinds = 255;

}  // namespace

int CmdList(VqApi& api) {
  // The list comes cut at the text buffer's size, possibly without a terminating zero.
  char list[VQ_TEXT_BUFFER_SIZE + 1] = {};
  const int32_t failed = api.Multi_EnumerateDevices(list, kAllKinds);
  const std::string names(list, strnlen(list, VQ_TEXT_BUFFER_SIZE));
  for (std::size_t begin = 0; begin < names.size();) {
    const std::size_t comma = std::min(names.find(',', begin), names.size());
    std::printf("%s\n", names.substr(begin, comma - begin).c_str());
    begin = comma + 1;
  }
  if (const char* error = api.Multi_GetEnumerateDevicesErrorMsg(); error != nullptr && *error != '\0')
    std::fprintf(stderr, "vqtool list: %s\n", error);
  if (names.empty() && failed == 0) std::fprintf(stderr, "vqtool list: no cards or serial ports found\n");
  return failed == 0 ? 0 : 1;
}

}  // namespace vqtool
