// `vqtool bridge mqtt`: a source's reports published to an MQTT broker.
//
// Threads: the poll thread (the caller's) owns the library source, reads it, routes and
// batches what it reads and pushes messages into the outbox; it also sends the commands that
// arrived from the broker, so that only one thread ever calls the library. The link's network
// and publisher threads (bridge/mqtt_link.hpp) do everything that may wait for the network.
#pragma once

#include "bridge/options.hpp"
#include "vq_api.hpp"

namespace vqtool::bridge {

int RunBridge(VqApi& api, const TBridgeOptions& options);

}  // namespace vqtool::bridge
