#include "monitor/monitor_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

#include "host.hpp"
#include "vqtool.hpp"

namespace vqtool::monitor {

namespace {

constexpr std::size_t kMaxRequestBody = 4096;

// The answer to an event-stream request: the stream follows on this connection until one
// side ends it, so no length; a page whose stream ends comes back after a second.
constexpr char kStreamHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: 1000\n\n";

// Set by the event-stream route while its worker handles the request.
thread_local bool tStreamAsked = false;

// A whole request as httplib reads it, and its reply as httplib writes it.
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(const std::string& in) : in_(in) {}
  bool is_readable() const override { return pos_ < in_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  std::string out;

 private:
  const std::string& in_;
  std::size_t pos_ = 0;
};

void Json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string NewToken() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
    token += part;
  }
  return token;
}

// Takes as long whatever the first difference, so the token is not guessed a byte at a time.
bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

struct EventCursor : StreamCursor {
  MonitorState::Seen seen;
};

}  // namespace

bool HostName(const std::string& host, std::string& name) {
  std::size_t end = 0;
  if (!host.empty() && host[0] == '[') {
    end = host.find(']');
    if (end == std::string::npos) return false;
    ++end;
  } else {
    end = std::min(host.find(':'), host.size());
  }
  name = host.substr(0, end);
  if (name.empty() || name == "[]") return false;
  if (end == host.size()) return true;
  const std::string port = host.substr(end + 1);
  return host[end] == ':' && !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::stoul(port) <= 65535;
}

bool IsLoopbackName(const std::string& name) {
  const std::string n = Lower(name);
  return n == "localhost" || n == "[::1]" || vq::kit::IsDottedIPv4(n);
}

class MonitorServer::Router : public httplib::Server {
 public:
  // The reply to one whole request; `close` when the connection ends after it.
  std::string Handle(const std::string& request, bool& close) {
    MemoryStream stream(request);
    bool closed = false;
    process_request(stream, false, closed, {});
    close = closed;
    return std::move(stream.out);
  }
};

MonitorServer::MonitorServer(MonitorState& state, std::map<std::string, Asset> assets, CommandFn command,
                             Options options)
    : state_(state),
      assets_(std::move(assets)),
      command_(std::move(command)),
      options_(std::move(options)),
      token_(NewToken()) {
  auto page = assets_.find("/");
  if (page != assets_.end()) {
    auto& body = page->second.body;
    for (std::size_t at = body.find("@TOKEN@"); at != std::string::npos; at = body.find("@TOKEN@", at))
      body.replace(at, 7, token_);
  }
}

MonitorServer::~MonitorServer() { Stop(); }

bool MonitorServer::HostAllowed(const std::string& host) const {
  // A page elsewhere may point a name of its own at this address (DNS rebinding) and read
  // the state or send commands with the browser's help; a server on a loopback address
  // answers only to names that cannot be pointed here. Bound elsewhere, the user chose who
  // may reach it.
  std::string name;
  if (!HostName(host, name)) return false;
  return !loopback_ || IsLoopbackName(name);
}

bool MonitorServer::CommandAllowed(const httplib::Request& req, std::string& why) const {
  // A browser names the page that makes a request in Origin: another site's page may post
  // here through the user's browser, but cannot name this page's origin nor read its token.
  const std::string origin = req.get_header_value("Origin");
  if (origin.empty() || Lower(origin) != "http://" + Lower(req.get_header_value("Host"))) {
    why = "a command comes from the monitor's own page only";
    return false;
  }
  if (!SameSecret(req.get_header_value("X-VQ-Token"), token_)) {
    why = "a command needs the page's token: reload the page";
    return false;
  }
  return true;
}

ConnectionLoop::Reply MonitorServer::Handle(const std::string& request) {
  tStreamAsked = false;
  ConnectionLoop::Reply reply;
  reply.bytes = router_->Handle(request, reply.close);
  if (tStreamAsked) {
    tStreamAsked = false;
    reply.bytes = kStreamHead;
    reply.close = false;
    reply.stream = std::make_unique<EventCursor>();
  }
  return reply;
}

std::string MonitorServer::Tick(const std::vector<StreamCursor*>& synced, const std::vector<StreamCursor*>& lagging,
                                std::vector<std::string>& catchUp) {
  std::vector<MonitorState::Seen*> seens{&shared_};
  for (StreamCursor* c : lagging) seens.push_back(&static_cast<EventCursor*>(c)->seen);
  // Taken at one instant, so that the streams brought up to date here and those that get
  // the shared update have seen the same and take the same updates from now on.
  const std::vector<nlohmann::json> updates = state_.Updates(seens);
  auto event = [](const nlohmann::json& j) {
    return "data: " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
  };
  catchUp.clear();
  for (std::size_t i = 1; i < updates.size(); ++i) catchUp.push_back(event(updates[i]));
  for (StreamCursor* c : synced) static_cast<EventCursor*>(c)->seen = shared_;
  return synced.empty() ? std::string() : event(updates[0]);
}

bool MonitorServer::Start(std::string& error) {
  std::string address = options_.bind == "localhost" ? "127.0.0.1" : options_.bind;
  if (!vq::kit::IsDottedIPv4(address)) {
    error = "the page is served on an IPv4 address (such as 127.0.0.1 or 0.0.0.0), not '" + options_.bind + "'";
    return false;
  }
  loopback_ = address.rfind("127.", 0) == 0;
  router_ = std::make_unique<Router>();
  auto& svr = *router_;
  svr.set_payload_max_length(kMaxRequestBody);
  svr.set_keep_alive_timeout(std::max(1, options_.limits.requestMs / 1000));
  svr.set_keep_alive_max_count(100);
  svr.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                           {"Content-Security-Policy", "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:"},
                           {"X-Frame-Options", "DENY"}});
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (HostAllowed(req.get_header_value("Host"))) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("host not allowed\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  for (const auto& [path, asset] : assets_) {
    const Asset* a = &asset;
    svr.Get(path, [a](const httplib::Request&, httplib::Response& res) { res.set_content(a->body, a->contentType); });
  }
  svr.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) { Json(res, 200, state_.Snapshot()); });
  svr.Get("/api/compare", [this](const httplib::Request&, httplib::Response& res) {
    if (!compare_) {
      Json(res, 404, {{"text", "no run to compare with: start the monitor with --compare FILE"}});
      return;
    }
    Json(res, 200, compare_->Snapshot());
  });
  svr.Get("/api/events", [](const httplib::Request&, httplib::Response&) { tStreamAsked = true; });
  svr.Post("/api/command", [this](const httplib::Request& req, httplib::Response& res) {
    if (!options_.allowCommands) {
      Json(res, 403, {{"ok", false}, {"text", "commands are off: start the monitor with --allow-commands"}});
      return;
    }
    std::string why;
    if (!CommandAllowed(req, why)) {
      Json(res, 403, {{"ok", false}, {"text", why}});
      return;
    }
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      Json(res, 415, {{"ok", false}, {"text", "a command is sent as JSON: {\"hex\": \"23\"}"}});
      return;
    }
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::string bytes;
    if (!body.is_object() || !body.contains("hex") || !body["hex"].is_string() ||
        !ParseHexBytes(body["hex"].get<std::string>(), bytes) || bytes.empty()) {
      Json(res, 400, {{"ok", false}, {"text", "not a command in hexadecimal"}});
      return;
    }
    std::string text;
    const bool ok = command_(bytes, text);
    Json(res, ok ? 200 : 409, {{"ok", ok}, {"text", text}});
  });

  loop_ = std::make_unique<ConnectionLoop>(
      options_.limits, [this](const std::string& request) { return Handle(request); },
      [this](const auto& synced, const auto& lagging, auto& catchUp) { return Tick(synced, lagging, catchUp); });
  const int rc = loop_->Start(address, static_cast<std::uint16_t>(options_.port));
  if (rc != vq::kit::syserr::kSuccess) {
    error = "cannot listen on " + options_.bind + ":" + std::to_string(options_.port) +
            " (in use, or not an address of this computer; error " + std::to_string(rc) + ")";
    loop_.reset();
    return false;
  }
  port_ = loop_->Port();
  return true;
}

void MonitorServer::Stop() {
  if (loop_) loop_->Stop();
}

}  // namespace vqtool::monitor
