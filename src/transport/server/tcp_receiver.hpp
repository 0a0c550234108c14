// The client side of a TCP data server: requests to the server's request port, one short
// connection each, and a data server of its own that the server connects back to with its
// lines (or, for an archive, its records). Used by the TCP device of a "TCP:" or "ARCHIVE:"
// source and by a source's TCP log.
//
// Threads: the caller's thread opens, closes, sends application data and runs the recovery
// passes; the accept thread takes the server's data connection (a peer other than the server's
// address is closed at once, and one that does not greet first or in time after it) and reads
// it, handing each line or archive chunk of whole entries to the receive handler; the TRYBABY
// probe and the GETDATA request run on request threads of their own, joined at close. Every
// request waits at most kConnectMs for its connection and kAnswerMs for its answer, so a
// silent server never blocks a caller for long; an answer that is no text line is told as such.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/datetime.hpp"
#include "foundation/vq_types.hpp"
#include "foundation/request_thread.hpp"
#include "device/recovery_probe.hpp"
#include "platform/thread_join.hpp"

namespace vq {

namespace platform {
class TcpConnection;
class TcpListener;
}  // namespace platform

// A line (or archive chunk) as received; `closed`: the server closed the data connection.
using TReceiveHandler = std::function<void(std::string_view data, bool closed)>;

// What an archive reader's owner offers: room left in its receive buffer.
using TFreeSpace = std::function<std::size_t()>;

class TVQ_TcpReceiver {
 public:
  static constexpr int kConnectMs = 3000;
  static constexpr int kAnswerMs = 10000;
  static constexpr std::size_t kMaxLine = 64 * 1024;
  static constexpr std::size_t kMaxAnswer = 4096;
  // A data connection from the server's address has this long to greet before it is closed,
  // so that nobody holds the one data slot without being the server.
  //
  // The data port listens only on the local address that the request connection went out
  // from (where the server reaches us), from just before the CONNECT or ARCHIVE request, and
  // takes one data connection per open: once one has greeted, the port closes (whatever waits
  // behind it is refused), and once that connection has ended nothing more is taken: on
  // loopback every local program has the server's address.
  static constexpr int kGreetingMs = 5000;
  static constexpr std::size_t kArchiveChunk = 10240;
  static constexpr std::uint32_t kReceiveTimeoutMs = 10000;
  static constexpr std::uint32_t kDrainQuietMs = 300;

  TVQ_TcpReceiver(int logId, std::string serverIp, std::uint16_t serverPort, TReceiveHandler handler);
  ~TVQ_TcpReceiver();
  TVQ_TcpReceiver(const TVQ_TcpReceiver&) = delete;
  TVQ_TcpReceiver& operator=(const TVQ_TcpReceiver&) = delete;

  // ---- caller's thread ----
  // reportMode: "" (all reports) or "MODE=<log name>"; prefixes only with a report mode.
  bool OpenPort(const std::string& reportMode, bool withUtc, const std::string& utcFormat, bool withTrv,
                const std::string& trvFormat);
  // endUtc 0: up to now. The owner's free space paces the records.
  bool OpenArchive(TDateTime startUtc, TDateTime endUtc, TFreeSpace freeSpace);
  bool ClosePort();
  bool IsOpen() const { return FPortIsOpened; }
  // Called when a read found nothing; true: the reader must close (error set). The end of
  // the server's data connection is told at once; for an archive, once the hour's answer has
  // said why the records stopped.
  bool CheckDataTransferInterrupted();
  // In: the data, out: the server's answer or the failure text.
  TVQ_Result SendAppData(std::string& text);

  void SetDataPort(std::uint16_t port);
  std::uint16_t DataPort() const { return FDataPort; }
  std::string DataServerIPAndPort() const;
  std::string ToString() const;
  void SetLowLevelLog(bool value) { FLowLevelLog = value; }

  TVQ_Result ErrorCode() const;
  std::string ErrorMessage() const;
  void QuitError() { SetError(VQ_No_Err, ""); }

 private:
  struct TAnswer {
    std::string Sent;      // the request as sent, its address filled in
    int ConnectError = 0;  // the request connection could not be made
    int Error = 0;         // a socket error after it (kConnectionClosed: closed without an answer)
    bool Answered = false; // a text line came: Line (which may be empty)
    std::string Line;
    std::string Junk;      // what came instead of a text line, described; empty otherwise
    bool NotSent = false;  // `connected` refused: the error is set already
  };
  // patient: asked when the answer time ran out; true waits another answer time.
  // connected: called once the request connection stands, before the line goes; false keeps
  // the line unsent (the answer then has NotSent).
  TAnswer Request(const std::string& line, TVQ_RequestCancel* cancel = nullptr,
                  const std::function<bool()>& patient = {},
                  const std::function<bool(platform::TcpConnection&)>& connected = {});
  void ReadAnswer(platform::TcpConnection& connection, TAnswer& answer, const std::function<bool()>& patient);
  static std::string HexStart(std::string_view bytes);
  // A request that got no line: true with the code and text the caller is told.
  bool Unanswered(const TAnswer& answer, const std::string& closedText, const std::string& timeoutText,
                  TVQ_Result& code, std::string& text) const;
  std::string SocketText(int error) const;
  void SetError(TVQ_Result code, const std::string& message);
  void Log(const std::string& text) const;
  void LogError(const std::string& text) const;
  std::uint32_t NowMs() const;
  bool ReceiveTimeExceeded() const;

  // Listens on `address` (the local end of the request connection) and starts the accept thread.
  bool StartServer(const std::string& address);
  void StopServer();
  bool StartData();
  bool StopData();
  bool Open();
  void AcceptLoop();
  // true when the connection greeted as the server.
  bool ReadConnection(std::shared_ptr<platform::TcpConnection> connection);
  // false when the connection ends; failure then tells why, when it was for what came.
  bool ReadArchiveRecord(platform::TcpConnection& connection, std::string& pending, std::string& failure);
  void LogRefused(const std::string& what);
  void Deliver(std::string_view data, bool closed);

  TVQ_RecoveryProbe::TAnswer TestDataConnected(TVQ_RequestCancel& cancel);
  void GetArchiveData(TVQ_RequestCancel& cancel);
  bool Recover();
  // CheckDataTransferInterrupted once the server's data connection has ended.
  bool ServerLost();
  // The walk is over and its records taken: its failure, or the end of the archive.
  void EndArchive();

  const int FLogId;
  const std::string FServerIp;
  const std::uint16_t FServerPort;
  TReceiveHandler FHandler;  // set at construction, called on the accept thread
  std::atomic<bool> FLowLevelLog{false};

  mutable std::mutex FErrorLock;
  TVQ_Result FErrorCode = VQ_No_Err;  // guarded by FErrorLock
  std::string FErrorMessage;          // guarded by FErrorLock

  // Requests are made one at a time (DISCONN excepted, which may come while a probe waits).
  std::mutex FManagementLock;

  // Caller's thread: what the open asked for, kept for a reopen.
  std::string FReportMode;
  bool FWithUtc = false, FWithTrv = false;
  std::string FUtcFormat, FTrvFormat;
  bool FIsArchive = false;
  TFreeSpace FFreeSpace;  // set before the open, read by the accept thread afterwards

  std::atomic<bool> FPortIsOpened{false};
  std::atomic<bool> FClosePortRequested{false};
  std::atomic<bool> FConnected{false};
  std::atomic<bool> FDisconnectNeccessary{false};
  std::atomic<bool> FAuthenticated{false};
  std::atomic<std::uint32_t> FLastReceivedMs{0};
  std::atomic<std::uint16_t> FDataPort{0};
  mutable std::mutex FAddressLock;
  std::string FDataServerIP;  // guarded by FAddressLock
  std::string FServerPeer;    // guarded by FAddressLock: the server's address as its requests answer from

  // Archive walk: the hour asked for, the end, and whether a GETDATA is due. The request
  // thread moves the hour on; the caller's thread reads it once that thread has ended.
  std::mutex FArchiveLock;
  TDateTime FArchiveHour = 0;  // guarded by FArchiveLock; 0: the walk is over
  TDateTime FArchiveEnd = 0;   // guarded by FArchiveLock; 0: open end (now)
  // Why the walk ended early, told once the records that came before it have been taken
  // (as the receiver's error, the reader would learn it while they are still coming).
  TVQ_Result FArchiveFailure = VQ_No_Err;  // guarded by FArchiveLock
  std::string FArchiveFailureText;         // guarded by FArchiveLock
  std::atomic<bool> FGetRequestNeeded{false};
  std::atomic<bool> FArchiveDrained{false};  // the last hour's answer came and its records are in
  std::atomic<bool> FWaitingForRoom{false};  // the data thread waits for room in the owner's buffer
  TVQ_RequestThread FGetThread;

  // The TRYBABY probe and its count of unanswered probes (it names its own lock).
  TVQ_RecoveryProbe FProbe;

  // Made and freed by the caller's thread (StartServer, StopServer); the accept thread closes
  // it once the server has greeted.
  std::unique_ptr<platform::TcpListener> FListener;
  platform::LibraryThread FAcceptThread;
  std::mutex FDataLock;
  std::shared_ptr<platform::TcpConnection> FData;  // guarded by FDataLock
  std::atomic<bool> FStopping{false};
  // The data connection was ended for what the server sent: the reader closes.
  std::atomic<bool> FDataFailed{false};
  // The server's data connection has come and gone (not closed by us): the reader closes.
  std::atomic<bool> FServerLost{false};
  // Accept thread only: refused peers, logged at most once a second.
  std::uint64_t FRefusedSinceLog = 0;
  std::chrono::steady_clock::time_point FNextRefusedLog{};
};

}  // namespace vq
