#include "transport/server/tcp_receiver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "device/data_close_wait.hpp"
#include "device/short_request.hpp"
#include "foundation/datetime_picture.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "platform/platform.hpp"
#include "platform/socket.hpp"
#include "platform/system_error.hpp"
#include "protocol/archive_record.hpp"
#include "protocol/bytes.hpp"
#include "protocol/network_request.hpp"
#include "protocol/tcp_server_request.hpp"
#include "reports/measurement_lines.hpp"

namespace vq {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kAcceptWaitMs = 200;
constexpr int kLineWaitMs = 1000;
constexpr std::uint32_t kArchiveWaitMs = 100;
constexpr double kHourInDays = 1.0 / 24.0;

// A card data string: the hexadecimal text of a raw report, even in length.
bool IsHexText(std::string_view s) {
  if (s.empty() || s.size() % 2 != 0) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TDateTime HourStart(TDateTime t) {
  const double hours = std::floor(t * 24.0 + 1e-9);
  return hours / 24.0;
}

}  // namespace

TVQ_TcpReceiver::TVQ_TcpReceiver(int logId, std::string serverIp, std::uint16_t serverPort, TReceiveHandler handler)
    : FLogId(logId),
      FServerIp(std::move(serverIp)),
      FServerPort(serverPort),
      FHandler(std::move(handler)),
      FProbe("TcpReceiver data transfer interrupted",
             {[this](TVQ_Result code, const std::string& text) { SetError(code, text); }, [this] { QuitError(); },
              [this] { return ReceiveTimeExceeded(); }, [this] { FLastReceivedMs = NowMs(); }},
             [this](TVQ_RequestCancel& cancel) { return TestDataConnected(cancel); }) {}

TVQ_TcpReceiver::~TVQ_TcpReceiver() {
  ClosePort();
  StopServer();
  FProbe.CancelAndJoin();
  FGetThread.CancelAndJoin();
}

void TVQ_TcpReceiver::Log(const std::string& text) const { log::Info(FLogId, "TcpReceiver" + text); }
void TVQ_TcpReceiver::LogError(const std::string& text) const { log::Error(FLogId, "TcpReceiver" + text); }

void TVQ_TcpReceiver::SetError(TVQ_Result code, const std::string& message) {
  std::lock_guard<std::mutex> lock(FErrorLock);
  FErrorCode = code;
  FErrorMessage = message;
}

TVQ_Result TVQ_TcpReceiver::ErrorCode() const {
  std::lock_guard<std::mutex> lock(FErrorLock);
  return FErrorCode;
}

std::string TVQ_TcpReceiver::ErrorMessage() const {
  std::lock_guard<std::mutex> lock(FErrorLock);
  return FErrorMessage;
}

std::uint32_t TVQ_TcpReceiver::NowMs() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
  const auto now = static_cast<std::uint32_t>(ms);
  return now == 0 ? 1 : now;
}

std::string TVQ_TcpReceiver::SocketText(int error) const {
  return NetworkSocketErrorText(error, OneLine(platform::SystemErrorText(error)), "No connection to TCP-Server",
                                "TcpReceiver");
}

void TVQ_TcpReceiver::SetDataPort(std::uint16_t port) {
  if (FPortIsOpened && port != FDataPort) {
    LogError(": DataPort kann im laufenden Betrieb nicht geändert werden");
    return;
  }
  FDataPort = port;
}

std::string TVQ_TcpReceiver::DataServerIPAndPort() const {
  std::lock_guard<std::mutex> lock(FAddressLock);
  return (FDataServerIP.empty() ? std::string("0.0.0.0") : FDataServerIP) + ":" + std::to_string(FDataPort);
}

std::string TVQ_TcpReceiver::ToString() const {
  std::string s = "VQ_TcpReceiver: Peer=" + FServerIp + ":" + std::to_string(FServerPort);
  if (FListener) s += ", DataServer=" + DataServerIPAndPort() + ", active=" + (FListener->IsOpen() ? "True" : "False");
  return s;
}

// ---- requests ----

TVQ_TcpReceiver::TAnswer TVQ_TcpReceiver::Request(const std::string& line, TVQ_RequestCancel* cancel,
                                                  const std::function<bool()>& patient,
                                                  const std::function<bool(platform::TcpConnection&)>& connected) {
  TAnswer a;
  a.Sent = line;
  const auto compose = [&](platform::TcpConnection& c) -> std::optional<std::string> {
    {
      std::lock_guard<std::mutex> lock(FAddressLock);
      FDataServerIP = c.LocalAddress();
      FServerPeer = c.PeerAddress();
    }
    if (connected && !connected(c)) return std::nullopt;
    // The address in the request is known only now: the local end of this connection.
    std::string text = line;
    for (std::size_t at; (at = text.find("{A}")) != std::string::npos;) text.replace(at, 3, DataServerIPAndPort());
    a.Sent = text;
    return text + "\r\n";
  };
  const auto read = [&](platform::TcpConnection& c) {
    ReadAnswer(c, a, patient);
    if (FLowLevelLog) Log(".Request " + a.Sent + " -> " + (a.Junk.empty() ? a.Line : a.Junk));
  };
  const TVQ_ShortRequestEnd end = RunShortRequest({FServerIp, FServerPort, kConnectMs, kAnswerMs}, cancel, compose, read);
  switch (end.Stage) {
    case TVQ_ShortRequestEnd::TStage::ConnectFailed:
      a.ConnectError = end.Error;
      break;
    case TVQ_ShortRequestEnd::TStage::NotSent:
      a.NotSent = true;
      break;
    case TVQ_ShortRequestEnd::TStage::Cancelled:
      a.Error = platform::syserr::kOperationAborted;
      break;
    case TVQ_ShortRequestEnd::TStage::WriteFailed:
      a.Error = end.Error;
      break;
    case TVQ_ShortRequestEnd::TStage::Read:
      break;
  }
  return a;
}

void TVQ_TcpReceiver::ReadAnswer(platform::TcpConnection& c, TAnswer& a, const std::function<bool()>& patient) {
  int e = 0;
  do {
    e = c.ReadLine(a.Line, kMaxAnswer, kAnswerMs);
  } while (e == platform::syserr::kSocketTimedOut && patient && patient());
  if (e == 0) {
    // An answer is a line of text: control characters say that whatever answered is no server
    // of ours, and they would cut or garble the message the caller reads.
    const bool text = std::none_of(a.Line.begin(), a.Line.end(), [](char ch) {
      const auto u = static_cast<unsigned char>(ch);
      return (u < 0x20 && ch != '\t') || u == 0x7F;
    });
    if (text) {
      a.Answered = true;
    } else {
      a.Junk = "a line of " + std::to_string(a.Line.size()) + " bytes that is no text: " + HexStart(a.Line);
      a.Line.clear();
    }
    return;
  }
  if (e == platform::syserr::kLineTooLong) {
    a.Junk = "more than " + std::to_string(kMaxAnswer) + " bytes without a line end";
    return;
  }
  if (e == platform::syserr::kSocketTimedOut || e == platform::syserr::kConnectionClosed) {
    // What came without a line end is an answer of sorts: neither a silence nor a close.
    std::string partial(kMaxAnswer, '\0');
    std::size_t n = 0;
    c.Read(partial.data(), partial.size(), n, 0);
    partial.resize(n);
    if (!partial.empty()) {
      a.Junk = std::to_string(partial.size()) + " bytes without a line end: " + HexStart(partial);
      return;
    }
  }
  if (e != platform::syserr::kSocketTimedOut) a.Error = e;
}

std::string TVQ_TcpReceiver::HexStart(std::string_view bytes) {
  constexpr std::size_t kShown = 16;
  return BytesToHex(bytes.substr(0, kShown)) + (bytes.size() > kShown ? "..." : "");
}

bool TVQ_TcpReceiver::Unanswered(const TAnswer& a, const std::string& closedText, const std::string& timeoutText,
                                 TVQ_Result& code, std::string& text) const {
  if (a.ConnectError != 0) {
    code = VQ_Err_ConnectFailed;
    text = SocketText(a.ConnectError);
  } else if (a.Error != 0) {
    code = VQ_Err_RequestFailed;
    text = a.Error == platform::syserr::kConnectionClosed ? closedText : SocketText(a.Error);
  } else if (!a.Junk.empty()) {
    code = VQ_Err_RequestFailed;
    text = "Request " + a.Sent + " failed: the answer is no text line (" + a.Junk + ")";
  } else if (!a.Answered) {
    code = VQ_Err_RequestTimeout;
    text = timeoutText;
  } else {
    return false;
  }
  return true;
}

bool TVQ_TcpReceiver::StartData() {
  std::string request = FIsArchive ? "ARCHIVE {A}" : "CONNECT {A}";
  if (FIsArchive) {
    std::lock_guard<std::mutex> lock(FArchiveLock);
    request.append(" ").append(FormatArchiveStartTime(FArchiveHour));
  }
  if (!FReportMode.empty()) {
    request.append(" ").append(FReportMode);
    if (FWithUtc) request.append(" UTC-Time=").append(FUtcFormat);
    if (FWithTrv) request.append(" TRV-Time=").append(FTrvFormat);
  }
  FAuthenticated = false;
  TAnswer a;
  {
    std::lock_guard<std::mutex> lock(FManagementLock);
    // The data port opens where the server reaches us, the local end of this very connection,
    // and only now: nobody gets a connection into it long before the server connects back.
    a = Request(request, nullptr, {}, [this](platform::TcpConnection& c) { return StartServer(c.LocalAddress()); });
  }
  if (a.NotSent) return false;
  TVQ_Result code = VQ_No_Err;
  std::string text;
  if (Unanswered(a, "Start Data failed: TCP-Server closed connection",
                 std::string(FIsArchive ? "ARCHIVE" : "CONNECT") + "-Request timed out", code, text)) {
    SetError(code, text);
    return false;
  }
  if (a.Line == "OK") {
    FConnected = true;
    FLastReceivedMs = NowMs();
    return true;
  }
  // An empty line is no answer to these requests: the server answers each with a text.
  SetError(a.Line.empty() ? VQ_Err_RequestFailed : VQ_Err_RequestDenied,
           "Request " + a.Sent + " failed: " + (a.Line.empty() ? std::string("the answer is an empty line") : a.Line));
  return false;
}

bool TVQ_TcpReceiver::StopData() {
  if (!FConnected && !FDisconnectNeccessary) return true;
  const std::string request = "DISCONN " + DataServerIPAndPort();
  // A fresh connection of its own: a probe may hold the request lock for up to its answer time.
  const TAnswer a = Request(request);
  FConnected = false;
  FDisconnectNeccessary = false;
  TVQ_Result code = VQ_No_Err;
  std::string text;
  if (Unanswered(a, "Stop Data failed: TCP-Server closed connection", "Request " + request + " timed out", code, text)) {
    SetError(code, text);
    return false;
  }
  if (a.Line == "OK") return true;
  // The server answers an empty line for a connection it does not know.
  if (a.Line.empty()) {
    SetError(VQ_Err_RequestTimeout, "Request " + request + " timed out");
  } else {
    SetError(VQ_Err_RequestDenied, "Request " + request + " failed: " + a.Line);
  }
  return false;
}

TVQ_Result TVQ_TcpReceiver::SendAppData(std::string& text) {
  // The request is one line: a line end inside the data would make a second request of it.
  if (text.find_first_of("\r\n") != std::string::npos) {
    text = "Application data must not contain a line end";
    return VQ_Err_BadFormat;
  }
  TAnswer a;
  {
    std::lock_guard<std::mutex> lock(FManagementLock);
    a = Request("APPDATA {A} " + text);
  }
  TVQ_Result code = VQ_No_Err;
  if (Unanswered(a, "SendAppData failed: TCP-Server closed connection", "APPDATA-Request timed out", code, text))
    return code;
  if (a.Line.empty()) {
    text = "Request " + a.Sent + " failed: the answer is an empty line";
    return VQ_Err_RequestFailed;
  }
  text = a.Line;
  return VQ_No_Err;
}

// ---- the receiver's data server ----

bool TVQ_TcpReceiver::StartServer(const std::string& address) {
  if (FListener) return true;
  auto listener = std::make_unique<platform::TcpListener>();
  if (const int e = listener->Listen(address, FDataPort); e != 0) {
    SetError(VQ_Err_StartServerFailed, OneLine("Could not bind socket. Address and port are already in use. (" +
                                               std::to_string(e) + ") " + platform::SystemErrorText(e)));
    return false;
  }
  FDataPort = listener->Port();
  FListener = std::move(listener);
  FStopping = false;
  FAcceptThread.Start([this] { AcceptLoop(); });
  return true;
}

void TVQ_TcpReceiver::StopServer() {
  if (!FListener) return;
  FStopping = true;
  FListener->Close();
  {
    std::lock_guard<std::mutex> lock(FDataLock);
    if (FData) FData->Shutdown();
  }
  FAcceptThread.End();
  {
    std::lock_guard<std::mutex> lock(FDataLock);
    FData.reset();
  }
  FListener.reset();
}

void TVQ_TcpReceiver::AcceptLoop() {
  while (!FStopping) {
    std::unique_ptr<platform::TcpConnection> accepted;
    if (const int e = FListener->Accept(accepted, kAcceptWaitMs); e != 0) {
      if (!FListener->IsOpen()) break;
      continue;
    }
    if (!accepted) continue;
    const std::string peer = accepted->PeerAddress();
    std::string serverPeer;
    {
      std::lock_guard<std::mutex> lock(FAddressLock);
      serverPeer = FServerPeer;
    }
    // Only the server may feed the receiver: its address as given, or as its answers came
    // from. Anyone else, another program on this host included, is closed unread.
    if (peer != FServerIp && peer != serverPeer) {
      LogRefused(peer + ":" + std::to_string(accepted->PeerPort()) + ": not the server " + FServerIp);
      continue;
    }
    std::shared_ptr<platform::TcpConnection> connection(std::move(accepted));
    {
      std::lock_guard<std::mutex> lock(FDataLock);
      FData = connection;
    }
    // One data connection at a time, read on this thread until it ends.
    const bool greeted = ReadConnection(connection);
    {
      std::lock_guard<std::mutex> lock(FDataLock);
      if (FData == connection) FData.reset();
    }
    // The server's connection has come and gone: whoever connects now is not the server.
    if (greeted) break;
  }
}

void TVQ_TcpReceiver::LogRefused(const std::string& what) {
  // A peer that connects again and again gets a line a second, with the count.
  ++FRefusedSinceLog;
  const auto now = SteadyClock::now();
  if (now < FNextRefusedLog) return;
  FNextRefusedLog = now + std::chrono::seconds(1);
  LogError(".ServerConnect refused " + what + " (" + std::to_string(FRefusedSinceLog) + " refused since the last line)");
  FRefusedSinceLog = 0;
}

void TVQ_TcpReceiver::Deliver(std::string_view data, bool closed) {
  if (FHandler) FHandler(data, closed);
}

bool TVQ_TcpReceiver::ReadConnection(std::shared_ptr<platform::TcpConnection> connection) {
  std::string pending;  // archive bytes read with the greeting's line
  std::string failure;  // why we ended a connection the server had greeted on
  bool greeted = false;
  const auto greetBy = SteadyClock::now() + std::chrono::milliseconds(kGreetingMs);
  const std::string who = connection->PeerAddress() + ":" + std::to_string(connection->PeerPort());
  while (!FStopping) {
    if (FIsArchive && greeted) {
      if (!ReadArchiveRecord(*connection, pending, failure)) break;
      continue;
    }
    std::string line;
    const int e = connection->ReadLine(line, kMaxLine, kLineWaitMs);
    if (e == platform::syserr::kSocketTimedOut) {
      if (!greeted && SteadyClock::now() >= greetBy) {
        LogError(".ServerExecuteLine: no AUTH-String from " + who + " in time; closed");
        break;
      }
      continue;
    }
    if (e == platform::syserr::kLineTooLong && greeted) {
      failure = "TcpReceiver: line of more than " + std::to_string(kMaxLine) + " bytes from the TCP-Server; connection ended";
      break;
    }
    if (e != 0) {
      if (e != platform::syserr::kConnectionClosed && e != platform::syserr::kOperationAborted)
        LogError(".ServerExecuteLine " + SocketText(e));
      break;
    }
    if (line.empty()) {
      if (FLowLevelLog) Log(".ServerExecuteLine empty line");
      continue;
    }
    if (!greeted) {
      // The server greets first; whatever else speaks first is not the server.
      if (line.rfind(kTcpServerGreeting, 0) != 0) {
        LogError(".ServerExecuteLine: not an AUTH-String=" + line.substr(0, 80) + " from " + who + "; closed");
        break;
      }
      greeted = true;
      // The port closes behind the server: connections waiting in its backlog are refused,
      // and none can come in while the server's is read or after it has ended.
      FListener->Close();
      FAuthenticated = true;
      FLastReceivedMs = NowMs();
      if (FIsArchive) FGetRequestNeeded = true;
      continue;
    }
    // A raw card report travels as its hexadecimal text; ordinary lines whose code ends in
    // '1' (7021, 7F21) are not hexadecimal and are delivered as they are.
    if (FReportMode.empty() && line.size() > 3 && line[3] == '1' && line.rfind("7001", 0) != 0 &&
        line.rfind("7901", 0) != 0 && IsHexText(line)) {
      const std::string converted = FPGAStringLine(line, '.');
      if (!converted.empty()) line = converted;
    }
    FLastReceivedMs = NowMs();
    Deliver(line, false);
  }
  connection->Close();
  // A connection that never greeted was never the server's: its end tells nothing.
  if (!greeted) return false;
  FConnected = false;
  if (FClosePortRequested || FStopping) return true;
  if (!failure.empty()) {
    // Ended by us for what the server sent: said so, and the reader closes.
    SetError(VQ_Err_BadFormat, failure);
    LogError(".ServerExecute " + failure);
    FDataFailed = true;
  } else if (FIsArchive) {
    // The server ends an archive connection when it gives up on a transfer; its answer to
    // the hour's request says why, and the reader is told that (CheckDataTransferInterrupted).
    LogError(".ServerDisconnect: TCP-Server has closed the archive connection");
  } else {
    SetError(VQ_Err_ServerDown, "TCP-Server has closed");
    LogError(".ServerDisconnect: TCP-Server has closed");
  }
  FServerLost = true;
  Deliver({}, true);
  return true;
}

bool TVQ_TcpReceiver::ReadArchiveRecord(platform::TcpConnection& connection, std::string& pending,
                                        std::string& failure) {
  const auto fill = [&](std::size_t count) {
    while (pending.size() < count) {
      if (FStopping) return false;
      char buffer[16384];
      std::size_t n = 0;
      const int e = connection.Read(buffer, std::min(sizeof buffer, count - pending.size()), n, kLineWaitMs);
      if (e != 0) return false;
      pending.append(buffer, n);
    }
    return true;
  };
  if (!fill(20)) return false;
  double start = 0;
  std::uint32_t length = 0;
  std::memcpy(&start, pending.data(), 8);
  std::memcpy(&length, pending.data() + 16, 4);
  pending.erase(0, 20);
  if (length > kMaxArchiveRecordDataSize) {
    failure = "TcpReceiver: archive record of " + std::to_string(length) +
              " data bytes refused, more than a record holds; archive reading ended";
    return false;
  }
  TDateTime end;
  {
    std::lock_guard<std::mutex> lock(FArchiveLock);
    end = FArchiveEnd;
  }
  const bool beyond = end != 0 && end < start;
  std::size_t left = length;
  std::string carry;  // the start of an entry that the next chunk completes
  while (left > 0) {
    const std::size_t room = std::min(left, kArchiveChunk);
    // The owner's buffer paces the record: a chunk waits until there is room for all of it,
    // so a full buffer never makes a step of no bytes, and a close ends the wait.
    if (!beyond && FFreeSpace) {
      while (FFreeSpace() < carry.size() + room) {
        if (FStopping || FClosePortRequested) {
          FWaitingForRoom = false;
          return false;
        }
        FWaitingForRoom = true;
        platform::SleepMs(kArchiveWaitMs);
      }
      FWaitingForRoom = false;
    }
    if (!fill(room)) return false;
    FLastReceivedMs = NowMs();
    if (!beyond) {
      // Whole entries only: the reader takes what is in the buffer as it comes, and half an
      // entry there would read as a damaged one.
      carry.append(pending, 0, room);
      std::size_t whole = 0;
      while (whole < carry.size() && carry.size() - whole > static_cast<std::uint8_t>(carry[whole]))
        whole += 1 + static_cast<std::uint8_t>(carry[whole]);
      if (whole > 0) Deliver(std::string_view(carry).substr(0, whole), false);
      carry.erase(0, whole);
    }
    pending.erase(0, room);
    left -= room;
  }
  if (!carry.empty())
    LogError(".ServerExecuteArchive: record ends inside an entry; its last " + std::to_string(carry.size()) +
             " bytes dropped");
  if (beyond) {
    std::lock_guard<std::mutex> lock(FArchiveLock);
    FArchiveHour = 0;
  }
  return true;
}

// ---- open and close ----

bool TVQ_TcpReceiver::Open() {
  FLastReceivedMs = 0;
  FDataFailed = false;
  FServerLost = false;
  FProbe.ResetNoAnswer();
  if (!StartData()) {
    StopServer();
    return false;
  }
  FPortIsOpened = true;
  QuitError();
  return true;
}

bool TVQ_TcpReceiver::OpenPort(const std::string& reportMode, bool withUtc, const std::string& utcFormat, bool withTrv,
                               const std::string& trvFormat) {
  if (FPortIsOpened) return true;
  FReportMode = reportMode;
  FWithUtc = withUtc;
  FUtcFormat = utcFormat;
  FWithTrv = withTrv;
  FTrvFormat = trvFormat;
  FIsArchive = false;
  return Open();
}

bool TVQ_TcpReceiver::OpenArchive(TDateTime startUtc, TDateTime endUtc, TFreeSpace freeSpace) {
  if (FPortIsOpened) return true;
  FIsArchive = true;
  FReportMode.clear();
  FFreeSpace = std::move(freeSpace);
  {
    std::lock_guard<std::mutex> lock(FArchiveLock);
    FArchiveHour = startUtc;
    // An open end is now: the archive holds nothing later, and a walk must end.
    FArchiveEnd = endUtc != 0 ? endUtc : UtcNow();
    FArchiveFailure = VQ_No_Err;
    FArchiveFailureText.clear();
  }
  FArchiveDrained = false;
  return Open();
}

bool TVQ_TcpReceiver::ClosePort() {
  if (!FPortIsOpened && !FListener) return true;
  FClosePortRequested = true;
  FProbe.CancelAndJoin();
  FGetThread.CancelAndJoin();
  const bool stopped = StopData();
  if (stopped) {
    WaitForDataClose([this] {
      std::lock_guard<std::mutex> lock(FDataLock);
      return FData != nullptr;
    });
  }
  StopServer();
  FPortIsOpened = false;
  FClosePortRequested = false;
  return stopped;
}

// ---- reading side: archive walk and recovery ----

void TVQ_TcpReceiver::GetArchiveData(TVQ_RequestCancel& cancel) {
  TDateTime hour;
  {
    std::lock_guard<std::mutex> lock(FArchiveLock);
    hour = FArchiveHour;
  }
  const std::string request = "GETDATA {A} " + FormatArchiveStartTime(hour);
  // The server answers once every record of the hour is written: an hour of a fast source,
  // or a reader that polls slowly, takes longer than any answer. The wait goes on while
  // records come, or while they wait for room in the reader's buffer.
  std::uint32_t seen = FLastReceivedMs;
  const auto recordsGoOn = [this, &seen] {
    const std::uint32_t last = FLastReceivedMs;
    const bool moved = last != seen;
    seen = last;
    return moved || FWaitingForRoom;
  };
  TAnswer a;
  {
    std::lock_guard<std::mutex> lock(FManagementLock);
    a = Request(request, &cancel, recordsGoOn);
  }
  std::lock_guard<std::mutex> lock(FArchiveLock);
  const TDateTime next = HourStart(hour) + kHourInDays;
  const bool more = FArchiveEnd != 0 && FArchiveHour != 0 && next < FArchiveEnd;
  TVQ_Result code = VQ_No_Err;
  std::string text;
  if (Unanswered(a, "GetArchiveData failed: TCP-Server closed connection", "GET-Request timed out", code, text)) {
    FArchiveFailure = code;
    FArchiveFailureText = text;
    FArchiveHour = 0;
    return;
  }
  // An hour the server has no file for is passed over; the records of an answered hour are
  // all written before its answer.
  if (a.Line != "OK" && a.Line != "ERR no archive data") {
    FArchiveFailure = a.Line.empty() ? VQ_Err_RequestFailed : VQ_Err_RequestDenied;
    FArchiveFailureText =
        "Request " + a.Sent + " failed: " + (a.Line.empty() ? std::string("the answer is an empty line") : a.Line);
    FArchiveHour = 0;
    return;
  }
  if (more) {
    FArchiveHour = next;
    FGetRequestNeeded = true;
  } else {
    FArchiveHour = 0;
  }
}

bool TVQ_TcpReceiver::ReceiveTimeExceeded() const {
  const std::uint32_t last = FLastReceivedMs;
  return last != 0 && NowMs() - last > kReceiveTimeoutMs;
}

bool TVQ_TcpReceiver::CheckDataTransferInterrupted() {
  if (!FPortIsOpened) return false;
  if (FDataFailed) return true;
  if (FServerLost) return ServerLost();
  if (FIsArchive) {
    if (FGetThread.Running()) return false;
    if (FGetRequestNeeded.exchange(false)) {
      FGetThread.Start([this](TVQ_RequestCancel& cancel) { GetArchiveData(cancel); });
      return false;
    }
    bool over;
    {
      std::lock_guard<std::mutex> lock(FArchiveLock);
      over = FArchiveHour == 0;
    }
    // The records of the last hour come before its answer, but the data thread may still be
    // taking them in: the end is told once the data connection has been quiet a moment.
    const std::uint32_t last = FLastReceivedMs;
    if (over && FAuthenticated && !FWaitingForRoom && (last == 0 || NowMs() - last > kDrainQuietMs)) {
      EndArchive();
      return true;
    }
  }
  if (!ReceiveTimeExceeded()) return false;
  if (!FConnected) return true;
  return !Recover();
}

void TVQ_TcpReceiver::EndArchive() {
  TVQ_Result failure;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(FArchiveLock);
    failure = FArchiveFailure;
    text = FArchiveFailureText;
  }
  if (failure != VQ_No_Err) SetError(failure, text);
  else if (ErrorCode() == VQ_No_Err) SetError(VQ_Err_EndOfFile, "End of archive data");
}

bool TVQ_TcpReceiver::ServerLost() {
  if (FIsArchive) {
    // The answer to the hour's request tells why its records stopped coming.
    if (FGetThread.Running()) return false;
    bool over;
    TVQ_Result failure;
    {
      std::lock_guard<std::mutex> lock(FArchiveLock);
      over = FArchiveHour == 0;
      failure = FArchiveFailure;
    }
    // Every record of the last hour came before its answer, and before the end. A request
    // that got no answer either went down with the server: that is what is told then.
    if (over && !FGetRequestNeeded && (failure == VQ_No_Err || failure == VQ_Err_RequestDenied)) {
      EndArchive();
      return true;
    }
  }
  if (ErrorCode() == VQ_No_Err) SetError(VQ_Err_ServerDown, "TCP-Server has closed");
  return true;
}

TVQ_RecoveryProbe::TAnswer TVQ_TcpReceiver::TestDataConnected(TVQ_RequestCancel& cancel) {
  TAnswer a;
  {
    std::lock_guard<std::mutex> lock(FManagementLock);
    a = Request("TRYBABY {A}", &cancel);
  }
  TVQ_Result code = VQ_No_Err;
  std::string text;
  if (!Unanswered(a, "", "", code, text) && a.Line != "OK")
    code = a.Line.empty() ? VQ_Err_RequestFailed : VQ_Err_RequestDenied;
  return {code == VQ_No_Err, code};
}

// One pass; false when the server is lost.
bool TVQ_TcpReceiver::Recover() {
  switch (FProbe.Pass()) {
    case TVQ_RecoveryProbe::TStep::Waiting:
      return true;
    case TVQ_RecoveryProbe::TStep::Answered:
      FProbe.Resume();
      return true;
    case TVQ_RecoveryProbe::TStep::Unreachable:
      return FProbe.Unanswered();
    case TVQ_RecoveryProbe::TStep::Refused:
      break;
  }
  // The server answers but no longer serves this receiver: connect again.
  FConnected = false;
  ClosePort();
  FProbe.ResetNoAnswer();
  if (Open()) return true;
  SetError(ErrorCode(), "TCP-Server lost, connection closed!");
  return false;
}

}  // namespace vq
