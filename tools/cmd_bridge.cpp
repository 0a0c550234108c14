// vqtool bridge mqtt: publish a source's reports to an MQTT broker.
#include <cstdio>

#include "bridge/bridge.hpp"
#include "vqtool.hpp"

namespace vqtool {

int CmdBridge(VqApi& api, const Args& args) {
  bridge::TBridgeOptions options;
  std::string error;
  if (!bridge::ParseBridgeOptions(args, options, error)) {
    std::fprintf(stderr, "vqtool bridge mqtt: %s\n", error.c_str());
    return 2;
  }
  return bridge::RunBridge(api, options);
}

}  // namespace vqtool
