// The monitor's web server: the page and its assets from memory, the state as JSON, its
// updates as server-sent events, commands for the card when allowed. No URL is mapped to
// a file; whatever is not one of the page's own assets is not found. Connections are
// served by a ConnectionLoop; cpp-httplib parses and routes each whole request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "monitor/connection_loop.hpp"
#include "monitor/monitor_state.hpp"

namespace httplib {
struct Request;
}

namespace vqtool::monitor {

struct Asset {
  std::string contentType;
  std::string body;
};

// The Host header's name if it is one (a name or an IP literal, then an optional port),
// else false: "[::1]:80" gives "[::1]", "127.0.0.1.nip.io" gives itself.
bool HostName(const std::string& host, std::string& name);
// A name no one else can point at this computer: localhost, an IPv4 literal or [::1].
bool IsLoopbackName(const std::string& name);

class MonitorServer {
 public:
  // Sends bytes to the card; false with a text on refusal.
  using CommandFn = std::function<bool(const std::string& bytes, std::string& text)>;
  struct Options {
    std::string bind = "127.0.0.1";  // a dotted IPv4 address, or localhost
    int port = 0;                    // 0: the system picks one
    bool allowCommands = false;
    ConnectionLoop::Limits limits;
  };
  // The page ("/") carries the token that commands must show: a placeholder @TOKEN@ in it
  // is replaced by a new random token.
  MonitorServer(MonitorState& state, std::map<std::string, Asset> assets, CommandFn command, Options options);
  ~MonitorServer();

  // A saved run the page may lay beside the live one (GET /api/compare); before Start.
  void SetCompare(const MonitorState* compare) { compare_ = compare; }
  bool Start(std::string& error);
  int port() const { return port_; }
  void Stop();
  ConnectionLoop::Counts counts() const { return loop_ ? loop_->counts() : ConnectionLoop::Counts{}; }

 private:
  class Router;
  bool HostAllowed(const std::string& host) const;
  bool CommandAllowed(const httplib::Request& req, std::string& why) const;
  ConnectionLoop::Reply Handle(const std::string& request);
  std::string Tick(const std::vector<StreamCursor*>& synced, const std::vector<StreamCursor*>& lagging,
                   std::vector<std::string>& catchUp);

  MonitorState& state_;
  const MonitorState* compare_ = nullptr;
  std::map<std::string, Asset> assets_;  // by URL path; read-only once started
  CommandFn command_;
  Options options_;
  std::string token_;
  bool loopback_ = true;
  std::unique_ptr<Router> router_;
  std::unique_ptr<ConnectionLoop> loop_;
  MonitorState::Seen shared_;  // what every synced event stream has been sent; the loop thread's alone
  int port_ = 0;
};

}  // namespace vqtool::monitor
