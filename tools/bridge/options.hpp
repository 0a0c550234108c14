// The command line of `vqtool bridge mqtt`.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vqtool::bridge {

struct TBridgeOptions {
  std::string connection = "DemoData";
  std::string host;
  int port = 0;  // 0: 1883, or 8883 with TLS
  std::string prefix;
  int qos = 1;
  std::size_t batchItems = 1;
  std::chrono::milliseconds batchAge{0};
  std::size_t queue = 10000;
  bool records = false;
  bool allowCommands = false;
  bool tls = false;
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  std::string username;
  std::string password;
  std::string clientId;
  double seconds = -1;
  double drainSeconds = 10;
  std::vector<std::string> commands;  // sent once the source is open, as bytes

  int BrokerPort() const { return port != 0 ? port : (tls ? 8883 : 1883); }
};

// false with the reason on a bad command line. args start after "bridge mqtt".
bool ParseBridgeOptions(const std::vector<std::string>& args, TBridgeOptions& options, std::string& error);

extern const char* const kBridgeUsage;

}  // namespace vqtool::bridge
