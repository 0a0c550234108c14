// The bridge's connection to the broker: a network thread (libmosquitto's) that connects,
// reconnects with backoff and receives, and a publisher thread that takes messages from the
// outbox while the broker is there and fewer than the window's messages wait for their
// acknowledgement. Neither ever calls the library; the poll thread never waits for them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "bridge/options.hpp"
#include "bridge/outbox.hpp"

namespace vqtool::bridge {

class TMqttLink {
 public:
  // Runs on the network thread for every message on a subscribed topic.
  using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;

  TMqttLink(const TBridgeOptions& options, TOutbox& outbox);
  ~TMqttLink();
  TMqttLink(const TMqttLink&) = delete;
  TMqttLink& operator=(const TMqttLink&) = delete;

  // False where this vqtool was built without libmosquitto, or on settings the client refuses.
  // A broker that is not there yet is no failure: the link keeps trying.
  bool Start(const MessageHandler& onCommand, std::string& error);
  // The retained state of the card under PREFIX/info/NAME: queued now and published again
  // after every reconnect, as a restarted broker may have lost it.
  void SetInfo(const std::string& name, const std::string& payload);
  // The retained text under PREFIX/status from now on, after the messages queued before it
  // and again at every connect ("online" until then).
  void SetStatus(const std::string& status);
  // Waits until the outbox is empty and every message is acknowledged; false at the deadline.
  bool Drain(std::chrono::steady_clock::time_point deadline);
  // Marks the bridge offline, disconnects and joins both threads.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vqtool::bridge
