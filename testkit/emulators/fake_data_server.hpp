// A data server that answers each request as the test tells it: for the faults and the
// hostile answers that the library's own server never gives. One request connection at a
// time, read on a thread of its own; the handler writes the answer (or anything else) and may
// open the connection back to the requester's data port.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/socket.hpp"

namespace vq::test {

class TFakeDataServer {
 public:
  // The request line (without its line end), and the request connection to answer on.
  using THandler = std::function<void(const std::string& request, platform::TcpConnection& connection)>;

  TFakeDataServer() = default;
  ~TFakeDataServer() { Stop(); }
  TFakeDataServer(const TFakeDataServer&) = delete;
  TFakeDataServer& operator=(const TFakeDataServer&) = delete;

  // Listens on address (the system picks the port); false when it cannot.
  bool Start(const std::string& address, THandler handler) {
    handler_ = std::move(handler);
    if (listener_.Listen(address, 0) != 0) return false;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  std::uint16_t Port() const { return listener_.Port(); }
  void Stop() {
    stopping_ = true;
    listener_.Close();
    if (thread_.joinable()) thread_.join();
  }

  // The connection back to the data address of a request ("KEYWORD ip:port ..."), from
  // `local`, with the server's greeting unless told otherwise; null when it fails.
  static std::unique_ptr<platform::TcpConnection> ConnectBack(const std::string& request, const std::string& local,
                                                             bool greet = true) {
    const auto blank = request.find(' ');
    const auto colon = request.find(':', blank);
    if (blank == std::string::npos || colon == std::string::npos) return nullptr;
    const std::string ip = request.substr(blank + 1, colon - blank - 1);
    const auto port = static_cast<std::uint16_t>(std::atoi(request.c_str() + colon + 1));
    std::unique_ptr<platform::TcpConnection> c;
    if (platform::ConnectTcp(ip, port, 3000, c, local) != 0) return nullptr;
    if (greet) Write(*c, "AUTH=VQ-TCP-Server\r\n");
    return c;
  }
  static bool Write(platform::TcpConnection& c, const std::string& bytes) {
    return c.WriteAll(bytes.data(), bytes.size(), 3000) == 0;
  }

 private:
  void Serve() {
    while (!stopping_) {
      std::unique_ptr<platform::TcpConnection> c;
      if (listener_.Accept(c, 100) != 0 || !c) continue;
      std::string line;
      if (c->ReadLine(line, 4096, 3000) == 0) handler_(line, *c);
    }
  }

  platform::TcpListener listener_;
  THandler handler_;  // set before the thread starts
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vq::test
