// vqtool bridge mqtt: publish a source's reports to an MQTT broker.
#include "bridge/bridge.hpp"
#include "vqtool.hpp"

namespace vqtool {

int CmdBridge(VqApi& api, const bridge::TBridgeOptions& options) { return bridge::RunBridge(api, options); }

}  // namespace vqtool
