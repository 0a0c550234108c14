// The built library loaded at run time, as an application loads it, and the sources
// the export benchmarks read from.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vq_api.hpp"

namespace vqbench {

inline VqApi& Api() {
  static VqApi* api = [] {
    auto* a = new VqApi();
    std::string error;
    if (!a->LoadFirst({VQ_LIBRARY_FILE}, error)) {
      std::fprintf(stderr, "%s", error.c_str());
      std::abort();
    }
    return a;
  }();
  return *api;
}

// Sends command bytes to a source; false when the library refuses them.
inline bool Send(std::int32_t index, const std::string& bytes) {
  char buf[VQ_TEXT_BUFFER_SIZE] = {};
  std::memcpy(buf, bytes.data(), bytes.size());
  return Api().Multi_SendCommand(index, buf, static_cast<std::int32_t>(bytes.size())) == 1;
}

// Reads lines until one starts with prefix, for at most `timeout`; true when it came.
inline bool WaitForLine(std::int32_t index, const char* prefix, std::chrono::milliseconds timeout) {
  char line[VQ_TEXT_BUFFER_SIZE];
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    Api().Multi_GetReport(index, line);
    if (std::strncmp(line, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

// Opens the simulator ("DemoData") on source `index` and sets 24 channels and 1 ms with
// the card's commands, as `vqtool stream DemoData --cmd 30 --cmd 20` does; returns once
// the simulator has announced the new rate (its 7020 line), or false with the reason.
inline bool OpenSimulator1ms24(std::int32_t index, bool blocking, std::string& error) {
  char buf[VQ_TEXT_BUFFER_SIZE] = "DemoData";
  if (Api().Multi_OpenConnection(index, buf, blocking ? 1 : 0) != 1) {
    error = std::string("DemoData: ") + buf;
    return false;
  }
  if (!Send(index, "\x30") || !Send(index, "\x20")) {
    error = "the simulator refused the channel count or rate command";
    return false;
  }
  // From 1 s to 1 ms the switch comes with the next measurement: within a second.
  if (!WaitForLine(index, "7020", std::chrono::seconds(5))) {
    error = "the simulator did not switch to 1 ms";
    return false;
  }
  return true;
}

}  // namespace vqbench
