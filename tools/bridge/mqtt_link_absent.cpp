// The link where vqtool was built without libmosquitto: the bridge says so when asked for.
#include "bridge/mqtt_link.hpp"

namespace vqtool::bridge {

struct TMqttLink::Impl {};

TMqttLink::TMqttLink(const TBridgeOptions&, TOutbox&) {}
TMqttLink::~TMqttLink() = default;

bool TMqttLink::Start(const MessageHandler&, std::string& error) {
  error = "this vqtool was built without libmosquitto (Debian: libmosquitto-dev); the MQTT bridge is not available";
  return false;
}

void TMqttLink::SetInfo(const std::string&, const std::string&) {}
void TMqttLink::SetStatus(const std::string&) {}
bool TMqttLink::Drain(std::chrono::steady_clock::time_point) { return false; }
void TMqttLink::Stop() {}

}  // namespace vqtool::bridge
