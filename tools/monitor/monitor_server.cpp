#include "monitor/monitor_server.hpp"

#include <httplib.h>

#include <chrono>

#include "vqtool.hpp"

namespace vqtool::monitor {

namespace {

constexpr std::size_t kMaxRequestBody = 4096;

// The port part of a Host header, and the name before it ("[::1]:80" -> "[::1]").
std::string HostName(const std::string& host) {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string::npos || host.find(']', colon) != std::string::npos) return host;
  return host.substr(0, colon);
}

void Json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

}  // namespace

MonitorServer::MonitorServer(MonitorState& state, std::map<std::string, Asset> assets, CommandFn command,
                             Options options)
    : state_(state), assets_(std::move(assets)), command_(std::move(command)), options_(std::move(options)) {}

MonitorServer::~MonitorServer() { Stop(); }

bool MonitorServer::HostAllowed(const std::string& host) const {
  // A page elsewhere may point a name of its own at this address (DNS rebinding) and read
  // the state or send commands with the browser's help; a server on a loopback address
  // answers only to loopback names. Bound elsewhere, the user chose who may reach it.
  const bool loopback = options_.bind.rfind("127.", 0) == 0 || options_.bind == "::1" || options_.bind == "localhost";
  if (!loopback) return true;
  const std::string name = HostName(host);
  return name == "localhost" || name.rfind("127.", 0) == 0 || name == "[::1]";
}

bool MonitorServer::Start(std::string& error) {
  server_ = std::make_unique<httplib::Server>();
  auto& svr = *server_;
  // Event streams hold a thread each for as long as a page is open: room for them and for
  // the page's other requests.
  const int threads = options_.maxStreams + 8;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  svr.set_payload_max_length(kMaxRequestBody);
  svr.set_read_timeout(5, 0);
  // A browser that takes nothing for this long is dropped; until then the next update
  // simply waits, so a slow page sees fewer updates and never grows the server's memory.
  svr.set_write_timeout(5, 0);
  svr.set_keep_alive_timeout(5);
  svr.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                           {"Content-Security-Policy", "default-src 'self'; style-src 'self' 'unsafe-inline'"},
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
  svr.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    if (streams_.fetch_add(1) >= options_.maxStreams) {
      streams_.fetch_sub(1);
      res.status = 503;
      res.set_content("too many pages open\n", "text/plain");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    auto seen = std::make_shared<MonitorState::Seen>();
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, seen, last](std::size_t, httplib::DataSink& sink) {
          // One update per interval: computed when it is due, never queued.
          const auto due = *last + std::chrono::milliseconds(options_.updateMs);
          while (!stopping_ && std::chrono::steady_clock::now() < due)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          if (stopping_) return false;
          *last = std::chrono::steady_clock::now();
          const std::string data = "data: " +
                                   state_.Update(*seen).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                                   "\n\n";
          return sink.write(data.data(), data.size());
        },
        [this](bool) { streams_.fetch_sub(1); });
  });
  svr.Post("/api/command", [this](const httplib::Request& req, httplib::Response& res) {
    if (!options_.allowCommands) {
      Json(res, 403, {{"ok", false}, {"text", "commands are off: start the monitor with --allow-commands"}});
      return;
    }
    // A form on another site can post plain text here without asking; JSON needs the
    // browser's permission first, which this server never gives.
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

  if (options_.port == 0) {
    port_ = svr.bind_to_any_port(options_.bind);
    if (port_ <= 0) {
      error = "cannot listen on " + options_.bind + " (any port)";
      return false;
    }
  } else {
    if (!svr.bind_to_port(options_.bind, options_.port)) {
      error = "cannot listen on " + options_.bind + ":" + std::to_string(options_.port) +
              " (in use, or not an address of this computer)";
      return false;
    }
    port_ = options_.port;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

void MonitorServer::Stop() {
  stopping_ = true;
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vqtool::monitor
