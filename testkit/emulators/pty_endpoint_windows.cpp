#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "emulators/pty_endpoint.hpp"
#include "platform/socket.hpp"

namespace vq::test {

// Windows has no pseudo-terminal that its serial functions accept. Under Wine a COM port may
// lead to a Linux one, though: the relay of scripts/wine-serial-relay.py (named by
// VQ_WINE_SERIAL_RELAY, "host:port") makes the terminal, links a COM port of the Wine prefix
// to it and carries the card's side of the line over a TCP connection. Elsewhere the tests
// that need an emulated line skip.
bool LineLossIsSeen() { return false; }

double ThreadCpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  const auto ticks = [](const FILETIME& t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) * 1e-7;
}

struct TPtyEndpoint::Relay {
  std::unique_ptr<platform::TcpConnection> connection;
  std::thread reader;
  std::mutex mutex;  // guards received, peer, ended
  std::condition_variable changed;
  std::string received;  // bytes the program wrote to the port, not yet read by the card
  bool peer = false;
  bool ended = false;
  std::atomic<bool> stopping{false};

  // Takes the relay's frames apart until the connection ends.
  void Read() {
    std::string frames;
    char chunk[4096];
    for (;;) {
      std::size_t n = 0;
      const int rc = connection->Read(chunk, sizeof chunk, n, 100);
      if (rc != 0 || stopping) break;
      frames.append(chunk, n);
      std::size_t at = 0;
      std::lock_guard<std::mutex> lock(mutex);
      while (at < frames.size()) {
        if (frames[at] == 'S' && at + 2 <= frames.size()) {
          peer = frames[at + 1] != 0;
          at += 2;
        } else if (frames[at] == 'D' && at + 3 <= frames.size()) {
          const std::size_t length = (static_cast<unsigned char>(frames[at + 1]) << 8) |
                                     static_cast<unsigned char>(frames[at + 2]);
          if (at + 3 + length > frames.size()) break;
          received.append(frames, at + 3, length);
          at += 3 + length;
        } else {
          break;
        }
      }
      frames.erase(0, at);
      changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    peer = false;
    changed.notify_all();
  }
};

TPtyEndpoint::TPtyEndpoint() = default;
TPtyEndpoint::~TPtyEndpoint() { Close(); }

bool TPtyEndpoint::Open(std::string& error) {
  const std::string wanted = path_.rfind("COM", 0) == 0 ? " " + path_.substr(3) : "";
  Close();
  const char* relayAddress = std::getenv("VQ_WINE_SERIAL_RELAY");
  const std::string address = relayAddress != nullptr ? relayAddress : "";
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    error = "no pseudo-terminals on this platform (under Wine, scripts/run-windows-tests.sh provides them)";
    return false;
  }
  // Made once and kept until the end: the card's thread waits on it without the card's lock.
  if (!relay_) relay_ = std::make_unique<Relay>();
  std::unique_ptr<platform::TcpConnection> connection;
  const int rc = platform::ConnectTcp(address.substr(0, colon),
                                      static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1)), 5000,
                                      connection);
  std::string answer;
  // A card that comes back asks for its old port, as an adapter plugged in again gets it.
  const std::string request = "OPEN" + wanted + "\n";
  if (rc != 0 || connection->WriteAll(request.data(), request.size(), 5000) != 0 ||
      connection->ReadLine(answer, 64, 5000) != 0 || answer.rfind("COM", 0) != 0) {
    error = "the serial relay at " + address + " gave no line: " + (answer.empty() ? std::to_string(rc) : answer);
    return false;
  }
  path_ = answer;
  {
    std::lock_guard<std::mutex> lock(relay_->mutex);
    relay_->received.clear();
    relay_->peer = false;
    relay_->ended = false;
  }
  relay_->stopping = false;
  relay_->connection = std::move(connection);
  Relay* self = relay_.get();
  relay_->reader = std::thread([self] { self->Read(); });
  fd_ = 1;
  return true;
}

void TPtyEndpoint::Close() {
  fd_ = -1;
  if (!relay_ || !relay_->connection) return;
  relay_->stopping = true;
  relay_->connection->Shutdown();
  if (relay_->reader.joinable()) relay_->reader.join();
  relay_->connection.reset();
}

bool TPtyEndpoint::PeerConnected() {
  if (fd_ < 0 || !relay_) return false;
  std::lock_guard<std::mutex> lock(relay_->mutex);
  return relay_->peer;
}

void TPtyEndpoint::Wait(bool wantWrite, int timeoutMs) {
  if (fd_ < 0 || !relay_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs > 5 || timeoutMs < 0 ? 5 : timeoutMs));
    return;
  }
  std::unique_lock<std::mutex> lock(relay_->mutex);
  // The relay's connection takes what is written at once, unless the program does not read.
  if (wantWrite && relay_->peer) return;
  relay_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 5 : timeoutMs),
                           [&] { return !relay_->received.empty() || relay_->ended; });
}

int TPtyEndpoint::ReadSome(std::uint8_t* buffer, std::size_t max) {
  if (fd_ < 0 || !relay_) return -1;
  std::lock_guard<std::mutex> lock(relay_->mutex);
  const std::size_t n = std::min(max, relay_->received.size());
  relay_->received.copy(reinterpret_cast<char*>(buffer), n);
  relay_->received.erase(0, n);
  return static_cast<int>(n);
}

int TPtyEndpoint::WriteSome(const std::uint8_t* data, std::size_t n) {
  if (fd_ < 0 || !relay_) return -1;
  // Bytes written while no program holds the port would wait for its next opener.
  if (!PeerConnected()) return 0;
  std::size_t sent = 0;
  relay_->connection->SendSome(data, n, sent);
  return static_cast<int>(sent);
}

}  // namespace vq::test
