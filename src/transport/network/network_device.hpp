// A measuring card on Ethernet. Every request (CONNECT, DISCONN, CMD) travels on a short
// management connection to the card's port 1024 and is answered with one short line; the
// card sends its measurement data back over a connection it opens itself to this device's
// data server. The data path (CDC header blocks or transmit reports into the receive buffer)
// is TVQ_NetworkStream.
//
// Recovery: a reader that finds no data for 10 s while the data connection is up asks the card
// (TRYBABY, on a thread of its own) whether it still holds the registration; the passes report
// the interruption and end with data flowing again or with a reconnect, after which the first
// block shows whether data was lost. A ptColdfire card is reconnected once a day.
//
// Threads: the caller's thread (under the source's gate) opens, closes, writes and recovers;
// the data server's data thread feeds the stream and notes a dropped connection; the TRYBABY
// probe and the hard-feature query of an ESP card run on request threads of their own, joined
// (after a cancel) at close. The fields both sides touch are atomics; the request texts go
// through the base device's locked error state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/base_device.hpp"
#include "device/recovery_probe.hpp"
#include "platform/socket.hpp"
#include "protocol/network_request.hpp"
#include "transport/network/network_block_transfer.hpp"
#include "transport/network/network_data_server.hpp"
#include "transport/network/network_drop_report.hpp"
#include "foundation/request_thread.hpp"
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
  static constexpr std::uint32_t kReceiveTimeoutMs = 10000;
  static constexpr std::uint32_t kDailyReconnectMs = 86400000;
  static constexpr int kReopenAttempts = 4;
  static constexpr const char* kNoDataText =
      "NetworkDevice does not send measurement data: Please check measurement hardware!";
  static constexpr const char* kLostText = "Network device lost, connection closed!";

  TVQ_NetworkDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                    const std::string& deviceIP, const std::string& deviceHost, const TVQ_Clock* clock = nullptr);
  ~TVQ_NetworkDevice() override;

  // ---- TVQ_BaseDevice ----
  bool OpenPort(std::string& ErrorMsg) override;
  void ClosePort() override;
  bool DeviceWrite(const std::string& Data) override;
  void CheckDeviceClosed() override;
  // A dropped data connection keeps the source's port usable until its read has reported it.
  bool PortIsOpened() const override { return TVQ_BaseDevice::PortIsOpened() || FDrop.Pending(); }
  void NoteReceiveOverflow() override;
  std::string DeviceRead(int len) override;
  bool ConfirmPeekedData(std::uint32_t len) override;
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
  // The data thread took data: a running interruption is over.
  void DataTaken() { FInterruptFlags = 0; }
  void RepeatedBlockSeen() { FInterruptFlags |= kRepeatedBlock; }
  // The stream did not go on where it stopped before the reconnect. Told by the reader's
  // thread, so that the open's own clearing of the error cannot swallow it.
  void DataLost(const std::string& text);

  // ---- set-port, block transfer and the login password (not reached through the exports) ----
  bool SendServerCmdSetPort(std::uint8_t value, bool responseNeeded);
  bool BlockTransferStart(std::uint32_t len, std::uint32_t addr, bool crypted);
  bool BlockTransferContinue(const std::string& bytes);
  bool BlockTransferStop();
  void SetCryptPassword(const std::string& text);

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
  // `cancel`: the request runs on a request thread whose wait a close may end.
  TExchange Exchange(const std::string& request, TAnswerKind kind, bool takeServerIP,
                     TVQ_RequestCancel* cancel = nullptr);
  std::string ExchangeErrorText(const TExchange& x) const;
  void ReadConnectWindow(platform::TcpConnection& c, TExchange& x) const;
  TNetworkAddress ServerAddress(std::uint16_t port) const;

  bool Ping(std::string& error);
  bool StartServer();
  void StopServer();
  bool StartData();        // CONNECT
  // DISCONN. From the data thread (callerThread false) it leaves the held entry alone.
  bool StopData(bool callerThread = true);
  bool SendServerCmd(const std::string& command);
  void RunHardFeatureQuery(TVQ_RequestCancel& cancel);
  void JoinRequestThreads();
  void WaitNextCmdDelay();
  bool WaitDataConnection();
  bool WaitPeerType();

  // ---- recovery (caller's thread) ----
  bool ReceiveTimeExceeded() const;
  void RecoverFromTCPError();
  bool Reconnect();
  void CheckReconnect();
  void DataDelivered();
  TVQ_RecoveryProbe::TAnswer TestDataConnected(TVQ_RequestCancel& cancel);
  // The source's port stays usable until its read has reported why the device closed.
  void ReportClosedOnce(TVQ_Result code, const std::string& text);
  void TellDataLost();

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
  TVQ_NetworkDropReport FDrop;  // a close and a loss the reader has still to report (its own lock)
  std::atomic<std::uint32_t> FOpenTicks{0};
  std::string FDeviceDisconnectString;  // caller's thread only (StopData from the data thread skips it)

  TVQ_RequestThread FHardFeatureQuery;  // started by the data thread, joined by the caller's thread

  // Interruption flags: set by the caller's thread, cleared by the data thread when data comes.
  static constexpr std::uint8_t kRepeatedBlock = 0x01;
  static constexpr std::uint8_t kRecoveryRunning = 0x02;
  static constexpr std::uint8_t kTryOkNoData = 0x04;
  std::atomic<std::uint8_t> FInterruptFlags{0};
  std::atomic<bool> FResetLogged{false};

  // The TRYBABY probe and its count of unanswered probes (it names its own lock).
  TVQ_RecoveryProbe FProbe;

  // Caller's thread only: the block transfer, and the password.
  TVQ_NetworkBlockTransfer FBlock;
  std::string FCryptPassword;
};

}  // namespace vq
