// The command line of `vqtool bridge mqtt`.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace CLI {
class App;
}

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

// What the command line gives before it is checked as a whole.
struct TBridgeCommandLine {
  std::vector<std::string> connectionWords;  // joined with blanks (" LOOP_FOR_EVER")
  std::string broker;
  std::string qos = "1";
  std::vector<std::size_t> batch;    // at most one: given or not
  std::vector<double> batchMs;       // at most one: given or not
};

// The options of `bridge mqtt`, declared on its subcommand like every other command's.
void AddBridgeOptions(CLI::App& app, TBridgeOptions& options, TBridgeCommandLine& line);
// The checks that take more than one option; false with the reason.
bool FinishBridgeOptions(const TBridgeCommandLine& line, TBridgeOptions& options, std::string& error);
// Both steps on a list of arguments (those after "bridge mqtt"); false with the reason.
bool ParseBridgeOptions(const std::vector<std::string>& args, TBridgeOptions& options, std::string& error);

}  // namespace vqtool::bridge
