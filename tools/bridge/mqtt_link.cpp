#include "bridge/mqtt_link.hpp"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bridge/routing.hpp"

namespace vqtool::bridge {

namespace {

using Clock = std::chrono::steady_clock;

// Messages handed to the client and not yet acknowledged. Few enough that a broker which
// falls behind stops the publisher instead of the client's own queue growing without bound.
constexpr int kWindow = 32;
// Status and info messages go past the window on every connect.
constexpr int kClientInflight = kWindow + 8;
constexpr int kKeepaliveSeconds = 10;
constexpr unsigned kReconnectMinSeconds = 1;
constexpr unsigned kReconnectMaxSeconds = 30;

struct LibraryInit {
  LibraryInit() { mosquitto_lib_init(); }
  ~LibraryInit() { mosquitto_lib_cleanup(); }
};

}  // namespace

struct TMqttLink::Impl {
  Impl(const TBridgeOptions& o, TOutbox& box) : options(o), outbox(box) {}

  const TBridgeOptions options;
  TOutbox& outbox;
  MessageHandler onCommand;
  mosquitto* client = nullptr;
  std::thread publisher;
  bool loopStarted = false;

  // Read by the outbox's ready() under the outbox lock; written under `mutex` and followed by
  // outbox.Wake().
  std::atomic<bool> connected{false};
  std::atomic<int> waiting{0};  // acknowledgements outstanding, mirrors unacked.size()
  std::atomic<bool> stopping{false};

  std::atomic<bool> infoChanged{false};  // an entry of info waits to be published

  std::mutex mutex;  // guards unacked, ackedEarly, info, refusedLogged
  std::condition_variable acked;
  std::unordered_set<int> unacked;
  // An acknowledgement can arrive on the network thread before mosquitto_publish has returned
  // the message id to the publishing thread; it is kept here until that thread registers it.
  std::unordered_set<int> ackedEarly;
  struct TInfo {
    std::string payload;
    bool published = false;
  };
  // The card's state under info/: only its latest value matters, so it never waits in the
  // outbox, where it could be dropped, but is published once for each change and connection.
  std::map<std::string, TInfo> info;
  bool refusedLogged = false;

  std::string Topic(const std::string& below) const { return options.prefix + "/" + below; }

  // Every publication goes through here so that each acknowledgement finds its message.
  int Publish(const TMessage& m) {
    int mid = 0;
    const int rc = mosquitto_publish(client, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                     m.payload.data(), options.qos, m.retain);
    if (rc != MOSQ_ERR_SUCCESS) return rc;
    std::lock_guard<std::mutex> lock(mutex);
    if (ackedEarly.erase(mid) == 0) unacked.insert(mid);
    waiting = static_cast<int>(unacked.size());
    return rc;
  }

  void OnConnect(int rc) {
    if (rc != 0) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!refusedLogged) std::fprintf(stderr, "vqtool bridge: the broker refused the connection: %s\n",
                                       mosquitto_connack_string(rc));
      refusedLogged = true;
      return;
    }
    std::fprintf(stderr, "vqtool bridge: connected to %s:%d\n", options.host.c_str(), options.BrokerPort());
    Publish({Topic(kStatus), "online", true, 0});
    {
      // A broker that restarted without persistence has lost the retained state.
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& entry : info) entry.second.published = false;
      infoChanged = !info.empty();
      refusedLogged = false;
    }
    if (onCommand) mosquitto_subscribe(client, nullptr, Topic(kCommands).c_str(), 1);
    connected = true;
    outbox.Wake();
  }

  void OnDisconnect(int rc) {
    connected = false;
    outbox.Wake();
    if (rc != 0 && !stopping) std::fprintf(stderr, "vqtool bridge: broker connection lost; trying again\n");
  }

  void OnPublish(int mid) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (unacked.erase(mid) == 0) ackedEarly.insert(mid);
      waiting = static_cast<int>(unacked.size());
    }
    acked.notify_all();
    outbox.Wake();
  }

  void OnMessage(const mosquitto_message* m) {
    if (!onCommand || m->topic == nullptr || Topic(kCommands) != m->topic) return;
    onCommand(m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)));
  }

  void PublishDrops() {
    const TDrops d = outbox.TakeDrops();
    if (d.messages == 0) return;
    char text[256];
    std::snprintf(text, sizeof text,
                  "bridge: %llu messages (%llu reports) dropped, oldest first: the queue of %zu messages was full",
                  static_cast<unsigned long long>(d.messages), static_cast<unsigned long long>(d.items),
                  outbox.Capacity());
    std::fprintf(stderr, "vqtool %s\n", text);
    Publish({Topic(kEvents), text, false, 0});
  }

  bool WaitQuiet(Clock::time_point deadline, bool withOutbox) {
    std::unique_lock<std::mutex> lock(mutex);
    // The outbox's emptiness is no state of this lock: look again at least every 20 ms.
    while (!((!withOutbox || (outbox.Empty() && !infoChanged)) && unacked.empty())) {
      if (Clock::now() >= deadline) return false;
      acked.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
    }
    return true;
  }

  void PublishInfo() {
    std::vector<std::pair<std::string, TMessage>> changed;
    {
      std::lock_guard<std::mutex> lock(mutex);
      infoChanged = false;
      for (auto& [name, entry] : info) {
        if (entry.published) continue;
        entry.published = true;
        changed.push_back({name, {Topic("info/" + name), entry.payload, true, 1}});
      }
    }
    for (const auto& [name, m] : changed) {
      if (Publish(m) == MOSQ_ERR_SUCCESS) continue;
      // Not handed over: published again after the next connect.
      std::lock_guard<std::mutex> lock(mutex);
      info[name].published = false;
    }
  }

  void RunPublisher() {
    const auto ready = [this] { return connected && waiting < kWindow; };
    const auto infoWaits = [this] { return connected && infoChanged; };
    while (!stopping) {
      if (connected) {
        PublishDrops();
        if (infoChanged) PublishInfo();
      }
      TMessage m;
      if (!outbox.WaitPop(m, ready, infoWaits, Clock::now() + std::chrono::milliseconds(200))) continue;
      const int rc = Publish(m);
      if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
        connected = false;
        outbox.PushFront(std::move(m));
      } else if (rc != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "vqtool bridge: a message to %s could not be published: %s\n", m.topic.c_str(),
                     mosquitto_strerror(rc));
      }
    }
  }
};

TMqttLink::TMqttLink(const TBridgeOptions& options, TOutbox& outbox)
    : impl_(std::make_unique<Impl>(options, outbox)) {}

TMqttLink::~TMqttLink() { Stop(); }

bool TMqttLink::Start(const MessageHandler& onCommand, std::string& error) {
  static LibraryInit init;
  Impl& m = *impl_;
  const TBridgeOptions& o = m.options;
  m.onCommand = onCommand;
  m.client = mosquitto_new(o.clientId.c_str(), true, &m);
  if (m.client == nullptr) {
    error = "the MQTT client could not be created";
    return false;
  }
  auto failed = [&](int rc, const char* what) {
    error = std::string(what) + ": " + mosquitto_strerror(rc);
    return false;
  };
  mosquitto_int_option(m.client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  const std::string will = m.Topic(kStatus);
  int rc = mosquitto_will_set(m.client, will.c_str(), 7, "offline", 1, true);
  if (rc != MOSQ_ERR_SUCCESS) return failed(rc, "last will");
  if (!o.username.empty()) {
    rc = mosquitto_username_pw_set(m.client, o.username.c_str(), o.password.empty() ? nullptr : o.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return failed(rc, "username");
  }
  if (o.tls) {
    const char* ca = o.caFile.empty() ? nullptr : o.caFile.c_str();
    rc = mosquitto_tls_set(m.client, ca, ca == nullptr ? "/etc/ssl/certs" : nullptr,
                           o.certFile.empty() ? nullptr : o.certFile.c_str(),
                           o.keyFile.empty() ? nullptr : o.keyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return failed(rc, "TLS settings");
  }
  mosquitto_max_inflight_messages_set(m.client, kClientInflight);
  mosquitto_reconnect_delay_set(m.client, kReconnectMinSeconds, kReconnectMaxSeconds, true);
  using Self = Impl*;
  mosquitto_connect_callback_set(m.client, [](mosquitto*, void* self, int code) { Self(self)->OnConnect(code); });
  mosquitto_disconnect_callback_set(m.client, [](mosquitto*, void* self, int code) { Self(self)->OnDisconnect(code); });
  mosquitto_publish_callback_set(m.client, [](mosquitto*, void* self, int mid) { Self(self)->OnPublish(mid); });
  mosquitto_message_callback_set(m.client,
                                 [](mosquitto*, void* self, const mosquitto_message* msg) { Self(self)->OnMessage(msg); });
  // A broker that is not up yet is tried again by the network thread with its backoff.
  rc = mosquitto_connect_async(m.client, o.host.c_str(), o.BrokerPort(), kKeepaliveSeconds);
  if (rc == MOSQ_ERR_INVAL) return failed(rc, "broker address");
  if (rc != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "vqtool bridge: broker %s:%d not reached (%s); trying again\n", o.host.c_str(),
                 o.BrokerPort(), mosquitto_strerror(rc));
  }
  rc = mosquitto_loop_start(m.client);
  if (rc != MOSQ_ERR_SUCCESS) return failed(rc, "network thread");
  m.loopStarted = true;
  m.publisher = std::thread([&m] { m.RunPublisher(); });
  return true;
}

void TMqttLink::SetInfo(const std::string& name, const std::string& payload) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->info[name] = {payload, false};
    impl_->infoChanged = true;
  }
  impl_->outbox.Wake();
}

bool TMqttLink::Drain(std::chrono::steady_clock::time_point deadline) { return impl_->WaitQuiet(deadline, true); }

void TMqttLink::Stop() {
  Impl& m = *impl_;
  if (m.client == nullptr) return;
  m.stopping = true;
  m.outbox.Close();
  if (m.publisher.joinable()) m.publisher.join();
  if (m.connected) {
    m.Publish({m.Topic(kStatus), "offline", true, 0});
    m.WaitQuiet(Clock::now() + std::chrono::seconds(2), false);
  }
  mosquitto_disconnect(m.client);
  if (m.loopStarted) mosquitto_loop_stop(m.client, false);
  mosquitto_destroy(m.client);
  m.client = nullptr;
}

}  // namespace vqtool::bridge
