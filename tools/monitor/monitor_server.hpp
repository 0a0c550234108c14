// The monitor's web server: the page and its assets from memory, the state as JSON, its
// updates as server-sent events, commands for the card when allowed. No URL is mapped to
// a file; whatever is not one of the page's own assets is not found.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "monitor/monitor_state.hpp"

namespace httplib {
class Server;
}

namespace vqtool::monitor {

struct Asset {
  std::string contentType;
  std::string body;
};

class MonitorServer {
 public:
  // Sends bytes to the card; false with a text on refusal.
  using CommandFn = std::function<bool(const std::string& bytes, std::string& text)>;
  struct Options {
    std::string bind = "127.0.0.1";
    int port = 0;                 // 0: the system picks one
    bool allowCommands = false;
    int updateMs = 300;
    int maxStreams = 8;           // event streams at once; more are turned away
  };
  MonitorServer(MonitorState& state, std::map<std::string, Asset> assets, CommandFn command, Options options);
  ~MonitorServer();

  bool Start(std::string& error);
  int port() const { return port_; }
  void Stop();

 private:
  bool HostAllowed(const std::string& host) const;

  MonitorState& state_;
  std::map<std::string, Asset> assets_;  // by URL path; read-only once started
  CommandFn command_;
  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> streams_{0};
  int port_ = 0;
};

}  // namespace vqtool::monitor
