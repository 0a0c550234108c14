#include "bridge/mqtt_link.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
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
  // Read and written on the network thread, and by the publisher thread while that is down.
  int protocol = MQTT_PROTOCOL_V5;
  // The client's network thread gives up after a refused connect: it is ended, and the
  // publisher makes a new client, after a delay that grows with the refusals in a row.
  std::atomic<bool> restartLoop{false};
  std::atomic<int> refusals{0};

  std::mutex mutex;  // guards unacked, ackedEarly, info, refusedLogged, status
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
  // Published retained at every connect.
  std::string status = "online";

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
    const bool olderBroker = rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION;
    if (olderBroker && protocol == MQTT_PROTOCOL_V5) {
      // An older broker: the next connect speaks its protocol, and only the bridge's own
      // bound on a command's length is left (a size limit on the broker keeps big ones away).
      protocol = MQTT_PROTOCOL_V311;
      std::fprintf(stderr,
                   "vqtool bridge: the broker does not speak MQTT 5; connecting with MQTT 3.1.1, where it cannot be "
                   "asked to keep messages over %zu bytes from the bridge\n",
                   kMaxIncomingPacket);
      RequestRestart();
      return;
    }
    if (rc != 0) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!refusedLogged)
          std::fprintf(stderr, "vqtool bridge: the broker refused the connection: %s; trying again\n",
                       protocol == MQTT_PROTOCOL_V5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
        refusedLogged = true;
      }
      ++refusals;
      RequestRestart();
      return;
    }
    refusals = 0;
    std::fprintf(stderr, "vqtool bridge: connected to %s:%d\n", options.host.c_str(), options.BrokerPort());
    std::string currentStatus;
    {
      // A broker that restarted without persistence has lost the retained state.
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& entry : info) entry.second.published = false;
      infoChanged = !info.empty();
      refusedLogged = false;
      currentStatus = status;
    }
    Publish({Topic(kStatus), currentStatus, true, 0});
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
    const std::size_t size = m->payloadlen > 0 ? static_cast<std::size_t>(m->payloadlen) : 0;
    const std::string_view payload(static_cast<const char*>(m->payload), size);
    std::string answer;
    if (m->retain) {
      // A retained command was left on the broker by someone, maybe long ago; run at every
      // start of the bridge it would repeat a command nobody gave now.
      answer = "IGNORED retained: " + std::string(payload.substr(0, 200)) +
               " (a command is taken only as it is published, never from a retained message)";
    } else if (size > kMaxCommandText) {
      answer = "INVALID: a command message of " + std::to_string(size) + " bytes; at most " +
               std::to_string(kMaxCommandText) + " are taken";
    } else {
      onCommand(m->topic, std::string(payload));
      return;
    }
    std::fprintf(stderr, "vqtool bridge: command %s\n", answer.c_str());
    outbox.Push({Topic(kCommandResults), std::move(answer), false, 1});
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

  // Creates the client for `protocol`, connects it (a broker that is not up yet is tried again
  // by the network thread with its backoff) and starts its network thread.
  bool Connect(std::string& error) {
    const TBridgeOptions& o = options;
    client = mosquitto_new(o.clientId.c_str(), true, this);
    if (client == nullptr) {
      error = "the MQTT client could not be created";
      return false;
    }
    auto failed = [&](int rc, const char* what) {
      error = std::string(what) + ": " + mosquitto_strerror(rc);
      return false;
    };
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, protocol);
    const std::string will = Topic(kStatus);
    int rc = mosquitto_will_set(client, will.c_str(), 7, "offline", 1, true);
    if (rc != MOSQ_ERR_SUCCESS) return failed(rc, "last will");
    if (!o.username.empty()) {
      rc = mosquitto_username_pw_set(client, o.username.c_str(), o.password.empty() ? nullptr : o.password.c_str());
      if (rc != MOSQ_ERR_SUCCESS) return failed(rc, "username");
    }
    if (o.tls) {
      const char* ca = o.caFile.empty() ? nullptr : o.caFile.c_str();
      rc = mosquitto_tls_set(client, ca, ca == nullptr ? "/etc/ssl/certs" : nullptr,
                             o.certFile.empty() ? nullptr : o.certFile.c_str(),
                             o.keyFile.empty() ? nullptr : o.keyFile.c_str(), nullptr);
      if (rc != MOSQ_ERR_SUCCESS) return failed(rc, "TLS settings");
    }
    mosquitto_max_inflight_messages_set(client, kClientInflight);
    mosquitto_reconnect_delay_set(client, kReconnectMinSeconds, kReconnectMaxSeconds, true);
    using Self = Impl*;
    mosquitto_connect_callback_set(client, [](mosquitto*, void* self, int code) { Self(self)->OnConnect(code); });
    mosquitto_disconnect_callback_set(client, [](mosquitto*, void* self, int code) { Self(self)->OnDisconnect(code); });
    mosquitto_publish_callback_set(client, [](mosquitto*, void* self, int mid) { Self(self)->OnPublish(mid); });
    mosquitto_message_callback_set(client,
                                   [](mosquitto*, void* self, const mosquitto_message* msg) { Self(self)->OnMessage(msg); });
    if (protocol == MQTT_PROTOCOL_V5) {
      // MQTT 5 lets the bridge tell the broker the largest packet it takes, so that a huge
      // message on the command topic is dropped by the broker instead of filling this
      // process. The client keeps the properties for every reconnect.
      mosquitto_property* properties = nullptr;
      const std::size_t maxPacket = kMaxIncomingPacket + Topic(kCommands).size();
      rc = mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                        static_cast<std::uint32_t>(maxPacket));
      if (rc != MOSQ_ERR_SUCCESS) return failed(rc, "connect properties");
      rc = mosquitto_connect_bind_v5(client, o.host.c_str(), o.BrokerPort(), kKeepaliveSeconds, nullptr, properties);
      mosquitto_property_free_all(&properties);
    } else {
      rc = mosquitto_connect_async(client, o.host.c_str(), o.BrokerPort(), kKeepaliveSeconds);
    }
    if (rc == MOSQ_ERR_INVAL) return failed(rc, "broker address");
    if (rc != MOSQ_ERR_SUCCESS) {
      std::fprintf(stderr, "vqtool bridge: broker %s:%d not reached (%s); trying again\n", o.host.c_str(),
                   o.BrokerPort(), mosquitto_strerror(rc));
    }
    rc = mosquitto_loop_start(client);
    if (rc != MOSQ_ERR_SUCCESS) return failed(rc, "network thread");
    loopStarted = true;
    return true;
  }

  // On the network thread, in the answer to a connect.
  void RequestRestart() {
    mosquitto_disconnect(client);  // its loop ends instead of trying on its own
    restartLoop = true;
    outbox.Wake();
  }

  std::chrono::seconds RestartDelay() const {
    const int n = refusals;
    if (n <= 0) return std::chrono::seconds(0);  // another protocol, at once
    return std::chrono::seconds(std::min<unsigned>(kReconnectMaxSeconds, kReconnectMinSeconds << std::min(n - 1, 5)));
  }

  // On the publisher thread, the only one that uses the client while the network thread is
  // down.
  void RestartLoop() {
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    loopStarted = false;
    {
      // Handed to a connection that is gone with the client: never acknowledged now.
      std::lock_guard<std::mutex> lock(mutex);
      if (!unacked.empty())
        std::fprintf(stderr, "vqtool bridge: %zu messages sent before the broker refused the bridge may be lost\n",
                     unacked.size());
      unacked.clear();
      ackedEarly.clear();
      waiting = 0;
    }
    acked.notify_all();
    std::string error;
    if (!Connect(error)) std::fprintf(stderr, "vqtool bridge: %s\n", error.c_str());
  }

  void RunPublisher() {
    const auto ready = [this] { return connected && waiting < kWindow; };
    const auto infoWaits = [this] { return (connected && infoChanged) || restartLoop; };
    std::optional<Clock::time_point> restartAt;
    while (!stopping) {
      if (restartLoop.exchange(false)) restartAt = Clock::now() + RestartDelay();
      if (restartAt && Clock::now() >= *restartAt) {
        restartAt.reset();
        RestartLoop();
      }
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
  m.onCommand = onCommand;
  if (!m.Connect(error)) return false;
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

void TMqttLink::SetStatus(const std::string& status) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->status = status;
  }
  impl_->outbox.Push({impl_->Topic(kStatus), status, true, 0});
}

bool TMqttLink::Drain(std::chrono::steady_clock::time_point deadline) { return impl_->WaitQuiet(deadline, true); }

void TMqttLink::Stop() {
  Impl& m = *impl_;
  m.stopping = true;
  m.outbox.Close();
  if (m.publisher.joinable()) m.publisher.join();
  if (m.client == nullptr) return;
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
