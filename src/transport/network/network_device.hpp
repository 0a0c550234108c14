// A measuring card on Ethernet. Every request (CONNECT, DISCONN, CMD) travels on a short
// management connection to the card's port 1024 and is answered with one short line; the
// card sends its measurement data back over a connection it opens itself to this device's
// data server. The data path (CDC header blocks or transmit reports into the receive buffer)
// is TVQ_NetworkStream.
//
// Threads: the caller's thread (under the source's gate) opens, closes and writes; the data
// server's data thread feeds the stream and notes a dropped connection; the hard-feature
// query of an ESP card runs on a thread of its own, joined at close. The fields both sides
// touch are atomics; the request texts go through the base device's locked error state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/base_device.hpp"
#include "protocol/network_request.hpp"
#include "transport/network/network_data_server.hpp"
#include "transport/network/network_stream.hpp"

namespace vq {

// Registrations a card may still hold because their DISCONN could not be sent; shared by all
// network devices of the process.
void AddMissingDisconnect(const std::string& entry);
std::vector<std::string> MissingDisconnects();

class TVQ_NetworkDevice : public TVQ_BaseDevice, private TVQ_NetworkDataSink {
 public:
  static constexpr int kConnectDeadlineMs = 3000;
  static constexpr int kAnswerTimeoutMs = 10000;
  static constexpr int kConnectAnswerMs = 100;
  static constexpr std::size_t kMaxAnswerLength = 1024;
  static constexpr std::uint32_t kPingTimeoutMs = 1500;
  static constexpr int kConnectAttempts = 4;
  static constexpr int kCommandAttempts = 4;
  static constexpr std::uint32_t kDataConnectionWaitMs = 5000;
  static constexpr const char* kDroppedText = "No connection to device. Port closed";
  static constexpr const char* kOverflowText = "NetworkDevice: Receive buffer overflow, buffer cleared";

  TVQ_NetworkDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                    const std::string& deviceIP, const std::string& deviceHost, const TVQ_Clock* clock = nullptr);
  ~TVQ_NetworkDevice() override;

  // ---- TVQ_BaseDevice ----
  bool OpenPort(std::string& ErrorMsg) override;
  void ClosePort() override;
  bool DeviceWrite(const std::string& Data) override;
  void CheckDeviceClosed() override;
  // A dropped data connection keeps the source's port usable until its read has reported it.
  bool PortIsOpened() const override { return TVQ_BaseDevice::PortIsOpened() || FDropPending; }
  void NoteReceiveOverflow() override;
  std::string GetDeviceIP() override { return FDeviceIP; }
  std::string GetDeviceHost() override { return FDeviceHost; }

  // 0: the system chooses when the data server starts. Taken only while no port is set.
  void SetServerPort(std::uint16_t port);
  std::uint16_t ServerPort() const { return FServerPort; }
  std::string ServerIPAndPort() const;
  std::string ToString() const;
  const std::string& DeviceIPAndPort() const { return FDeviceIPAndPort; }

  // ---- for the stream (data thread) ----
  void PeerRecognised(TVQ_PeerType peer);
  bool Opt7019() const { return FOpt7019; }
  std::uint32_t Ticks() const { return NowMs(); }
  void LogInfo(const std::string& text) const;
  void LogError(const std::string& text) const;

 private:
  // One management exchange on a fresh connection.
  struct TExchange {
    bool ConnectFailed = false;
    bool Closed = false;  // the card closed the connection without an answer
    int Error = 0;        // a socket error other than a close
    std::string Answer;   // the line (CONNECT: what came within its short wait)
    std::string Received; // CONNECT: every byte that came
  };
  enum class TAnswerKind : std::uint8_t { Line, ConnectWindow };
  TExchange Exchange(const std::string& request, TAnswerKind kind, bool takeServerIP);
  std::string ExchangeErrorText(const TExchange& x) const;
  TNetworkAddress ServerAddress(std::uint16_t port) const;

  bool Ping(std::string& error);
  bool StartServer();
  void StopServer();
  bool StartData();        // CONNECT
  // DISCONN. From the data thread (callerThread false) it leaves the held entry alone.
  bool StopData(bool callerThread = true);
  bool SendServerCmd(const std::string& command);
  void StartHardFeatureQuery();
  void RunHardFeatureQuery();
  void JoinHardFeatureQuery();
  bool WaitDataConnection();
  bool WaitPeerType();
  void CloseStopped();

  // ---- TVQ_NetworkDataSink (data thread) ----
  void DataConnected(const std::string& peer, std::uint16_t peerPort) override;
  void DataReceived(std::string_view bytes) override;
  void DataDropped(bool replaced) override;
  void Refused(const std::string& peer, std::uint16_t peerPort) override;

  const std::string FDeviceIP;
  const std::string FDeviceHost;
  const std::uint16_t FManagementPort = kNetworkManagementPort;
  const std::string FDeviceIPAndPort;

  // Written by the caller's thread (CONNECT, SetServerPort), read by the data thread for its
  // DISCONN and log lines: guarded by FAddressLock.
  mutable std::mutex FAddressLock;
  std::string FServerIP;
  std::atomic<std::uint16_t> FServerPort{0};

  std::unique_ptr<TVQ_NetworkDataServer> FServer;  // caller's thread only
  TVQ_NetworkStream FStream;

  std::atomic<std::uint8_t> FOldUserId{kNoUser};
  std::atomic<bool> FDeviceDisconnectNeccessary{false};
  std::atomic<bool> FDeviceDisconnectRequested{false};
  std::atomic<bool> FPingNeeded{false};
  std::atomic<bool> FFirstCommand{false};
  std::atomic<bool> FDropPending{false};  // an unexpected drop the reader has still to report
  std::atomic<bool> FDropReported{false};
  std::atomic<std::uint32_t> FOpenTicks{0};
  std::string FDeviceDisconnectString;  // caller's thread only (StopData from the data thread skips it)

  std::thread FHardFeatureThread;  // started by the data thread, joined by the caller's thread
  std::mutex FHardFeatureLock;     // guards FHardFeatureThread
};

}  // namespace vq
