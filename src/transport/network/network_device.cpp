/*
 * Drives a network card: management requests (CONNECT, DISCONN, TRY, CMD, set-port, BLOCK) each go
 * over a short TCP connection, while the card's data arrives on its connection back to a
 * TVQ_NetworkDataServer whose sink is this device and is passed on to FStream. OpenPort pings,
 * starts the server, registers the user with StartData, and waits for the data connection and the
 * peer type. ClosePort releases the registration with StopData and ends the server and request
 * threads. Reads that find no data drive recovery through CheckDeviceClosed, RecoverFromTCPError
 * and Reconnect. Registrations that could not be released go into a process-wide list, so a later
 * CONNECT refused for too many users can release them.
 */
#include "transport/network/network_device.hpp"

#include <chrono>
#include <functional>

#include "device/data_close_wait.hpp"
#include "device/short_request.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "platform/platform.hpp"
#include "platform/socket.hpp"
#include "platform/system_error.hpp"
#include "protocol/bytes.hpp"

namespace vq {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The step of WaitDataConnection's poll and the pause between CONNECT attempts in OpenPort.
constexpr std::uint32_t kRetryWaitMs = 100;
// Pause in OpenPort between a failed CONNECT and the DISCONN that releases it.
constexpr std::uint32_t kDisconnWaitMs = 50;
// Wait between attempts of one command in DeviceWrite.
constexpr std::uint32_t kRepeatDelayMs = 30;
// Bound on WaitPeerType, which polls in 10 ms steps: up to 300 polls.
constexpr std::uint32_t kPeerWaitMs = 3000;

// The missing-disconnect list. A plain vector and mutex: neither owns a thread nor takes a
// lock when it is destroyed at unload.
std::mutex& MissingLock() {
  // Built on first use, so the lock exists before any device uses it.
  static std::mutex lock;
  return lock;
}
std::vector<std::string>& MissingList() {  // guarded by MissingLock()
  static std::vector<std::string> list;
  return list;
}

// Strings shorter than two bytes never match, so callers may pass any command.
bool Begins(const std::string& s, std::uint8_t a, std::uint8_t b) {
  return s.size() >= 2 && static_cast<std::uint8_t>(s[0]) == a && static_cast<std::uint8_t>(s[1]) == b;
}

}  // namespace

// The text passed in starts with its own separator (".StartData", ": ..."), which is joined
// directly to the class name.
void TVQ_NetworkDevice::LogInfo(const std::string& text) const { log::Info(FLogId, "TVQ_NetworkDevice" + text); }
void TVQ_NetworkDevice::LogError(const std::string& text) const { log::Error(FLogId, "TVQ_NetworkDevice" + text); }

void AddMissingDisconnect(const std::string& entry) {
  std::lock_guard<std::mutex> lock(MissingLock());
  // Entries are only appended here; duplicates are kept, and StartData removes all entries for a
  // user at once.
  MissingList().push_back(entry);
}

std::vector<std::string> MissingDisconnects() {
  std::lock_guard<std::mutex> lock(MissingLock());
  // A copy is returned, so the caller reads it without holding the lock.
  return MissingList();
}

TVQ_NetworkDevice::TVQ_NetworkDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                                     const std::string& deviceIP, const std::string& deviceHost, const TVQ_Clock* clock)
    : TVQ_BaseDevice(aLogId, aMultiId, VQ_Remote, aReceiveEvent, aDoResetEvent, clock),
      FDeviceIP(deviceIP),
      FDeviceHost(deviceHost),
      FDeviceIPAndPort(deviceIP + ":" + std::to_string(kNetworkManagementPort)),
      FStream(*this, aLogId),
      FProbe("Network device: Data transfer interrupted",
             {[this](TVQ_Result code, const std::string& text) { SetError(code, text); }, [this] { QuitError(); },
              [this] { return ReceiveTimeExceeded(); }, [this] { FStream.SetLastReceiveNow(); }},
             [this](TVQ_RequestCancel& cancel) { return TestDataConnected(cancel); }),
      FBlock(kConnectDeadlineMs, kAnswerTimeoutMs, kMaxAnswerLength) {
  // The device path is the card's IP and the fixed management port.
  FDevicePath = FDeviceIPAndPort;
  FHasCommandList = true;
}

TVQ_NetworkDevice::~TVQ_NetworkDevice() {
  try {
    // The exception is caught so that the destructor still stops the server and joins the request
    // threads below.
    ClosePort();
  } catch (const std::exception& e) {
    LogError(std::string(".Destroy: ClosePort failed ") + e.what());
  }
  // StopServer returns at once when ClosePort has already stopped the server.
  StopServer();
  JoinRequestThreads();
}

void TVQ_NetworkDevice::SetServerPort(std::uint16_t port) {
  // The first non-zero port sticks; setting the same port again is silently accepted, and 0 keeps
  // it open for StartServer to fill in.
  if (FServerPort == 0) {
    FServerPort = port;
  } else if (port != FServerPort) {
    LogInfo(".SetServerPort failed, already running");
  }
}

std::string TVQ_NetworkDevice::ServerIPAndPort() const {
  std::lock_guard<std::mutex> lock(FAddressLock);
  return (FServerIP.empty() ? std::string("0.0.0.0") : FServerIP) + ":" + std::to_string(FServerPort);
}

std::string TVQ_NetworkDevice::ToString() const {
  std::string s = "VQ_Network: Device=" + FDeviceIPAndPort;
  // FServer exists only between StartServer and StopServer.
  if (FServer) s += ", Server=" + ServerIPAndPort() + ", active=" + (FServer->Active() ? "True" : "False");
  const TVQ_PeerType peer = PeerType();
  s += std::string(", PeerType=") + (peer == ptColdfire ? "Coldfire" : peer == ptESP ? "ESP" : "unknown");
  if (peer == ptESP && !FDeviceHost.empty()) s += ", Host=" + FDeviceHost;
  return s;
}

TNetworkAddress TVQ_NetworkDevice::ServerAddress(std::uint16_t port) const {
  std::string ip;
  {
    std::lock_guard<std::mutex> lock(FAddressLock);
    ip = FServerIP;
  }
  // An address that does not parse gives a default TNetworkAddress instead of failing.
  return ParseNetworkAddress(ip.empty() ? "0.0.0.0" : ip, port).value_or(TNetworkAddress{});
}

// ---- management requests ----

TVQ_NetworkDevice::TExchange TVQ_NetworkDevice::Exchange(const std::string& request, TAnswerKind kind,
                                                         bool takeServerIP, TVQ_RequestCancel* cancel) {
  TExchange x;
  const auto compose = [&](platform::TcpConnection& c) -> std::optional<std::string> {
    // Only the CONNECT passes takeServerIP; every other request is sent as given.
    if (!takeServerIP) return request;
    // The card connects back to the address it was reached from.
    const std::string local = c.LocalAddress();
    {
      std::lock_guard<std::mutex> lock(FAddressLock);
      // Stored before the request is built, so the CONNECT carries the local address of this very
      // connection.
      FServerIP = local;
    }
    return BuildNetworkLineRequest(TNetworkLineRequest::Connect,
                                   FOldUserId != kNoUser ? FOldUserId.load() : FUserID.load(),
                                   ServerAddress(FServerPort));
  };
  const auto read = [&](platform::TcpConnection& c) {
    // A CONNECT answer is read within a window instead of as one line.
    if (kind == TAnswerKind::ConnectWindow) {
      ReadConnectWindow(c, x);
      return;
    }
    const int e = c.ReadLine(x.Answer, kMaxAnswerLength, kAnswerTimeoutMs);
    if (e == platform::syserr::kSocketTimedOut) {
      // A time-out leaves Answer empty with Error 0, so it reaches the classifier as an empty
      // answer.
      x.Answer.clear();
    } else if (e == platform::syserr::kConnectionClosed) {
      x.Closed = true;
    } else if (e != 0) {
      x.Error = e;
    }
  };
  const TVQ_ShortRequestEnd end = RunShortRequest({FDeviceIP, FManagementPort, kConnectDeadlineMs, kAnswerTimeoutMs}, cancel, compose, read);
  // Only failures before the read are copied into x; a request that reached the read is described
  // by what read stored.
  switch (end.Stage) {
    case TVQ_ShortRequestEnd::TStage::ConnectFailed:
      x.ConnectFailed = true;
      x.Error = end.Error;
      break;
    case TVQ_ShortRequestEnd::TStage::Cancelled:
      // A cancelled request is reported as a socket shutdown error.
      x.Error = platform::syserr::kSocketShutdown;
      break;
    case TVQ_ShortRequestEnd::TStage::WriteFailed:
      x.Closed = end.Error == platform::syserr::kConnectionClosed;
      x.Error = end.Error;
      break;
    case TVQ_ShortRequestEnd::TStage::NotSent:
    case TVQ_ShortRequestEnd::TStage::Read:
      break;
  }
  return x;
}

// Whatever the card says within its short window; a full answer ends the wait early.
void TVQ_NetworkDevice::ReadConnectWindow(platform::TcpConnection& c, TExchange& x) const {
  // The deadline is fixed once; each read gets what remains of it, so the whole window never
  // exceeds kConnectAnswerMs.
  const auto end = SteadyClock::now() + std::chrono::milliseconds(kConnectAnswerMs);
  char buffer[256];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count();
    if (left <= 0) break;
    std::size_t read = 0;
    const int e = c.Read(buffer, sizeof buffer, read, static_cast<int>(left));
    if (e == platform::syserr::kConnectionClosed) {
      // A closed connection counts as Closed only when nothing arrived; an answer followed by a
      // close is kept.
      x.Closed = x.Received.empty();
      break;
    }
    if (e != 0) {
      x.Error = e;
      break;
    }
    x.Received.append(buffer, read);
    // Too many bytes end the wait; the answer is taken from what has arrived so far.
    if (x.Received.size() > kMaxAnswerLength) break;
    const std::string answer = NetworkConnectAnswer(x.Received);
    // A line end ends the wait, except that an answer of "ab" keeps reading until 20 bytes have
    // arrived or the window runs out.
    if (x.Received.find("\r\n") != std::string::npos && (answer != "ab" || x.Received.size() >= 20)) break;
  }
  x.Answer = NetworkConnectAnswer(x.Received);
}

std::string TVQ_NetworkDevice::ExchangeErrorText(const TExchange& x) const {
  // Connection failures get their own wording from NetworkSocketErrorText; other errors are shown
  // as the system's text on one line.
  if (x.ConnectFailed) return NetworkSocketErrorText(x.Error, platform::SystemErrorText(x.Error));
  return OneLine(platform::SystemErrorText(x.Error));
}

bool TVQ_NetworkDevice::Ping(std::string& error) {
  // Probes the card's IP, with the management port also passed to the probe.
  const platform::PingResult result = platform::PingOneAtATime(FDeviceIP, kPingTimeoutMs, FManagementPort);
  if (result.Reachable) {
    if (LowLevelLog()) LogInfo(".CheckIP " + FDeviceIP + " answered (" + result.Method + ")");
    return true;
  }
  error = result.Error;
  LogError(".CheckIP " + FDeviceIP + " failed (" + result.Method + "): " + error);
  return false;
}

bool TVQ_NetworkDevice::StartData() {
  // Chosen as the CONNECT in Exchange chooses it, so the log line shows the user actually asked
  // for.
  const std::uint8_t user = FOldUserId != kNoUser ? FOldUserId.load() : FUserID.load();
  // The request is empty because compose builds the CONNECT once the connection's local address is
  // known.
  const TExchange x = Exchange({}, TAnswerKind::ConnectWindow, true);
  if (x.ConnectFailed) {
    SetError(VQ_Err_ConnectFailed, ExchangeErrorText(x));
    return false;
  }
  if (x.Closed) {
    SetError(VQ_Err_RequestFailed, "CONNECT-Request failed: TCP-connection closed");
    return false;
  }
  // An error after some bytes have arrived still goes on to classification of what came.
  if (x.Error != 0 && x.Received.empty()) {
    SetError(VQ_Err_RequestFailed, ExchangeErrorText(x));
    return false;
  }
  LogInfo(".StartData " + NetworkLineRequestText(TNetworkLineRequest::Connect, user, ServerAddress(FServerPort)) +
          " -> " + BytesToHex(x.Received));
  TNetworkVerdict v = ClassifyConnectAnswer(x.Answer, FDeviceIPAndPort, FUserID);
  if (v.Ok) {
    FStream.SetLastReceiveNow();
    return true;
  }
  // A card that answers late has registered the user all the same: it is released, or the
  // user would stay taken for nobody.
  if (v.DisconnectNeeded || v.TimedOut) FDeviceDisconnectNeccessary = true;
  if (v.Code == VQ_TooManyUser) {
    // A registration this library left behind (its DISCONN could not be sent) is released.
    std::string stale;
    // Users 1 to 4 each have one entry; every matching entry is removed, and the last one found is
    // kept in stale.
    if (user >= 1 && user <= 4) {
      std::lock_guard<std::mutex> lock(MissingLock());
      auto& list = MissingList();
      for (auto it = list.begin(); it != list.end();) {
        if (MissingDisconnectIsForUser(*it, user)) {
          stale = *it;
          it = list.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The table holds one 4-byte IP per user, so user 3's entry starts at byte 8.
    if (const auto table = ConnectAnswerUsers(x.Received)) {
      SetUserConnected(std::string(wire_bytes::AsText(std::span<const std::uint8_t>(*table))));
      v.Message += ". " + UserConnected();
      const TNetworkAddress mine = ServerAddress(0);
      // The stale entry is used only when the card holds this user for this library's own server
      // IP; StopData on the caller's thread then takes its port.
      if (!stale.empty() && std::equal(mine.Ip.begin(), mine.Ip.end(), table->begin() + 4 * (user - 1))) {
        FDeviceDisconnectNeccessary = true;
        FDeviceDisconnectString = stale;
      }
    }
  }
  // The error is set even when a release was arranged; OpenPort performs that release and retries.
  SetError(v.Code, v.Message);
  return false;
}

bool TVQ_NetworkDevice::StopData(bool callerThread) {
  const bool dataConnected = FServer && FServer->DataConnected();
  // Nothing is registered and nothing is connected, so there is nothing to release.
  if (!FDeviceDisconnectNeccessary && !dataConnected) return true;
  std::uint16_t port = FServerPort;
  // Only the caller's thread uses and clears a stale entry's port; the data thread's call from
  // DataDropped uses FServerPort.
  if (callerThread && !FDeviceDisconnectString.empty()) {
    if (const auto held = MissingDisconnectPort(FDeviceDisconnectString)) port = *held;
    FDeviceDisconnectString.clear();
  }
  const TNetworkAddress address = ServerAddress(port);
  const std::uint8_t user = FCFuserID;
  const std::string text = NetworkLineRequestText(TNetworkLineRequest::Disconn, user, address);
  // Set before the request: the card drops the data connection when it takes the DISCONN, and
  // DataDropped must see that drop as requested. It is cleared again if the release fails.
  FDeviceDisconnectRequested = true;
  const TExchange x =
      Exchange(BuildNetworkLineRequest(TNetworkLineRequest::Disconn, user, address), TAnswerKind::Line, false);
  LogInfo(".StopData " + text + " -> " + x.Answer);
  TNetworkVerdict v;
  if (x.ConnectFailed) {
    v.Code = VQ_Err_ConnectFailed;
    v.Message = ExchangeErrorText(x);
  } else if (x.Closed) {
    v.Code = VQ_Err_RequestFailed;
    v.Message = "DISCONN-Request failed: TCP connection closed";
  } else if (x.Error != 0) {
    v.Code = VQ_Err_RequestFailed;
    v.Message = ExchangeErrorText(x);
  } else {
    v = ClassifyDisconnAnswer(x.Answer, text);
  }
  // A repeat request leaves the release due, so the caller's next StopData still sends it.
  if (v.Code != VQ_Err_RepeatRequest) FDeviceDisconnectNeccessary = false;
  if (v.Ok) return true;
  FDeviceDisconnectRequested = false;
  SetError(v.Code, v.Message);
  return false;
}

void TVQ_NetworkDevice::WaitNextCmdDelay() {
  const std::uint32_t delay = GetDelayNextCmdMs();
  // For an ESP card, a delay of 1 is cleared without waiting; any other non-zero delay is slept.
  if (PeerType() == ptESP && delay == 1) {
    SetDelayNextCmdMs(0);
  } else if (delay > 0) {
    WaitSleep(delay);
  }
}

bool TVQ_NetworkDevice::SendServerCmd(const std::string& command) {
  if (command.size() > kNetworkMaxCommand) {
    SetError(VQ_Err_BadFormat, "CMD too long (" + std::to_string(command.size()) + ")");
    return false;
  }
  // Set by a failed connection or a timed-out answer, so an unreachable card fails fast on the
  // next command without a full TCP connect.
  if (FPingNeeded) {
    std::string pingError;
    if (!Ping(pingError)) {
      SetError(VQ_Err_ConnectFailed,
               "No connection to network device " + FDeviceIP + (pingError.empty() ? "" : ": " + pingError));
      return false;
    }
    FPingNeeded = false;
  }
  WaitNextCmdDelay();
  // Restored by fail, so a failed command leaves the expected response as it was.
  const TCmdResponseType remembered = CmdResponse();
  const bool esp = PeerType() == ptESP;
  if (esp && IsReadNVSCmd(command)) SetCmdResponse(crt_ReadNVS);
  const TNetworkAddress address = ServerAddress(FServerPort);
  // A login's password stays out of every log line and message.
  const std::string shown = Begins(command, 0x85, 0x12) ? command.substr(0, 2) : command;
  const std::string text = NetworkCmdRequestText(address, shown);
  const TExchange x = Exchange(BuildNetworkCmdRequest(address, command), TAnswerKind::Line, false);
  if (LowLevelLog()) LogInfo(".SendServerCmd " + text + " -> " + x.Answer);
  auto fail = [&](TVQ_Result code, const std::string& message) {
    SetCmdResponse(remembered);
    SetError(code, message);
    return false;
  };
  if (x.ConnectFailed) {
    FPingNeeded = true;
    return fail(VQ_Err_ConnectFailed, "Command (" + NetworkCommandHex(shown, true) + ") failed: " + ExchangeErrorText(x));
  }
  if (x.Closed) return fail(VQ_Err_RequestFailed, "Command (" + NetworkCommandHex(shown, false) + ") failed: TCP connection closed");
  if (x.Error != 0)
    return fail(VQ_Err_RequestFailed, "Command (" + NetworkCommandHex(shown, false) + ") failed: " + ExchangeErrorText(x));
  const TNetworkVerdict v = ClassifyCmdAnswer(x.Answer, text);
  if (!v.Ok) {
    if (v.TimedOut) FPingNeeded = true;
    return fail(v.Code, v.Message);
  }
  SetError(VQ_No_Err, "");
  // command is non-empty here: DeviceWrite refuses empty data before calling this.
  const auto first = static_cast<std::uint8_t>(command[0]);
  // These commands make the next command wait 20 ms, and 85 % makes it wait 30 ms, through
  // WaitNextCmdDelay.
  if (Begins(command, 0x85, '#') || Begins(command, 0x85, 'C') || first == 0x02 || first == 0x03) {
    SetDelayNextCmdMs(20);
  } else if (Begins(command, 0x85, '%')) {
    SetDelayNextCmdMs(30);
  } else if (Begins(command, 0x85, '1') || Begins(command, 0x85, '2')) {
    FDeviceDisconnectRequested = true;  // the card drops its data connection
  }
  // Only an ESP card's written commands are recorded for FStream's confirmations.
  if (esp) FStream.Confirmations().CommandWritten(command);
  return true;
}

bool TVQ_NetworkDevice::DeviceWrite(const std::string& Data) {
  if (Data.empty()) return false;
  const auto first = static_cast<std::uint8_t>(Data[0]);
  // The card sends its version by itself after the CONNECT: the caller's first version
  // command is already answered.
  if (FFirstCommand && PeerType() == ptESP && (first == 0x01 || first == 0x80 || first == 0x81)) {
    FFirstCommand = false;
    LogInfo(".DeviceWrite first version command answered by the CONNECT");
    return true;
  }
  // Only this exact 3-byte command marks a connected-users request.
  if (Data == std::string("\x85" "B\x01", 3)) FStream.ConnectedUsersRequested();
  // Command bytes from 0x80 up interrupt the stream, except 0x85 and 0xBC to 0xBF: 0x80
  // interrupts, 0xBD does not.
  const bool interrupting = first >= 0x80 && first != 0x85 && !(first >= 0xBC && first <= 0xBF);
  const bool ignoreBefore = FStream.IgnoreUntilInterrupted();
  // Set before sending, so data that arrives after the card takes the command is already ignored;
  // a failed send restores the previous state.
  if (interrupting) FStream.SetIgnoreUntilInterrupted(true);
  bool ok = false;
  for (int attempt = 0; attempt < kCommandAttempts; ++attempt) {
    // A wait, not a command delay: a ptColdfire card would hold a delay open until it
    // answers, and every later command would queue behind it.
    if (attempt > 0) WaitSleep(kRepeatDelayMs);
    ok = SendServerCmd(Data);
    // Only a repeat request is tried again, up to kCommandAttempts times.
    if (ok || ErrorCode() != VQ_Err_RepeatRequest) break;
  }
  // After a reset command, DataReceived and RecoverFromTCPError treat the card's silence as a
  // reset.
  if (ok && (Begins(Data, 0x85, 'P') || Begins(Data, 0x85, 'Q'))) FResetCmdSent = true;
  if (!ok && Begins(Data, 0x85, 0x12) && ErrorCode() == VQ_Err_RequestDenied)
    SetError(VQ_Err_RequestDenied, "Login failed: invalid password");
  if (interrupting) {
    if (!ok) {
      FStream.SetIgnoreUntilInterrupted(ignoreBefore);
    } else if (FStream.IgnoreUntilInterrupted()) {
      ReceiveBuffer().Clear();
    }
  }
  return ok;
}

// ---- hard-feature query of an ESP card ----

void TVQ_NetworkDevice::JoinRequestThreads() {
  // Both request threads are cancelled and joined before the probe's state is cleared.
  FProbe.CancelAndJoin();
  FHardFeatureQuery.CancelAndJoin();
  FProbe.Clear();
}

void TVQ_NetworkDevice::RunHardFeatureQuery(TVQ_RequestCancel& cancel) {
  const std::string command("\x85" "Ei\x05", 4);
  const TCmdResponseType remembered = CmdResponse();
  // The expected response is set before the request is sent and restored only when the query
  // fails.
  SetCmdResponse(crt_ReadNVS);
  const TNetworkAddress address = ServerAddress(FServerPort);
  const std::string text = NetworkCmdRequestText(address, command);
  // Passing cancel lets JoinRequestThreads end a query that is still waiting on the card.
  const TExchange x = Exchange(BuildNetworkCmdRequest(address, command), TAnswerKind::Line, false, &cancel);
  if (!x.ConnectFailed && !x.Closed && x.Error == 0 && x.Answer == "ok") {
    SetLastCommand(command);
    LogInfo("TTCPThread ReadHardFeature: ok");
    return;
  }
  SetCmdResponse(remembered);
  std::string why;
  if (x.ConnectFailed || x.Error != 0) {
    why = ExchangeErrorText(x);
  } else if (x.Closed) {
    why = "ReadHardFeature Connected failed: TCP connection closed";
  } else if (x.Answer.empty()) {
    why = "Request " + text + " timed out";
  } else if (x.Answer.rfind("fe", 0) == 0) {
    why = "repeat CMD-Request(" + x.Answer + ")";
  } else {
    why = "Request " + text + " failed: " + x.Answer;
  }
  LogError("TTCPThread ReadHardFeature: " + why);
}

void TVQ_NetworkDevice::PeerRecognised(TVQ_PeerType peer) {
  FPeerType = peer;
  LogInfo(std::string(".CheckPeer ") + (peer == ptESP ? "ptESP" : "ptColdfire"));
  if (peer != ptESP) return;
  // For an ESP card, its first version command is answered by the CONNECT, the buffer takes no
  // line ends, and the hard-feature query runs on its own thread.
  FFirstCommand = true;
  ReceiveBuffer().SetNoEOL();
  FStream.Router().HardFeatureRequested();
  FHardFeatureQuery.Start([this](TVQ_RequestCancel& cancel) { RunHardFeatureQuery(cancel); });
}

// ---- data server ----

bool TVQ_NetworkDevice::StartServer() {
  if (FServer) return true;
  // Set before the server's threads start: the data thread reaches the server through it.
  TVQ_NetworkDataSink& sink = *this;
  FServer = std::make_unique<TVQ_NetworkDataServer>(sink, FDeviceIP);
  // On failure FServer is reset, so the next open tries to listen again.
  if (const int e = FServer->Start(FServerPort); e != 0) {
    FServer.reset();
    SetError(VQ_Err_StartServerFailed, OneLine("Could not bind socket. Address and port are already in use. (" +
                                               std::to_string(e) + ") " + platform::SystemErrorText(e)));
    return false;
  }
  // A system-chosen port is kept, so later opens listen on the same port and SetServerPort refuses
  // another one.
  if (FServerPort == 0) FServerPort = FServer->Port();
  LogInfo(".StartServer port " + std::to_string(FServerPort));
  return true;
}

void TVQ_NetworkDevice::StopServer() {
  if (!FServer) return;
  FServer->Stop();
  FServer.reset();
}

bool TVQ_NetworkDevice::WaitDataConnection() {
  // Polls every kRetryWaitMs; the check after the loop catches a connection that arrived during
  // the last sleep.
  for (std::uint32_t waited = 0; waited < kDataConnectionWaitMs; waited += kRetryWaitMs) {
    if (FServer && FServer->DataConnected()) return true;
    platform::SleepMs(kRetryWaitMs);
  }
  return FServer && FServer->DataConnected();
}

// The report framing is chosen when the source takes the device, so the card's family must
// be known by the end of the open; it shows in its first data.
bool TVQ_NetworkDevice::WaitPeerType() {
  for (std::uint32_t waited = 0; waited < kPeerWaitMs; waited += 10) {
    if (PeerType() != ptUnknown) return true;
    // Without a data connection the peer type cannot arrive, so the wait ends early.
    if (!FServer || !FServer->DataConnected()) return false;
    platform::SleepMs(10);
  }
  return PeerType() != ptUnknown;
}

void TVQ_NetworkDevice::DataConnected(const std::string& peer, std::uint16_t peerPort) {
  // Runs on the data thread.
  FStream.Connected();
  LogInfo(".ServerConnect " + peer + ":" + std::to_string(peerPort));
}

void TVQ_NetworkDevice::DataReceived(std::string_view bytes) {
  // The data server passes a read time-out on as an empty read.
  if (bytes.empty()) {
    // A card that was reset sends nothing until it is connected again: the next reader that
    // finds no data starts the recovery at once.
    if (FResetCmdSent && FPortIsOpened) {
      // exchange logs the reset once; Reconnect clears the flag again.
      if (!FResetLogged.exchange(true)) LogInfo(".ServerExecute: device resetted");
      FStream.ExpireLastReceive(kReceiveTimeoutMs);
    }
    return;
  }
  FStream.Feed(bytes);
}

void TVQ_NetworkDevice::DataDropped(bool replaced) {
  // Cleared on every drop, so only the drop that follows a request counts as requested.
  const bool requested = FDeviceDisconnectRequested.exchange(false);
  if (replaced || requested) {
    LogInfo(".ServerDisconnect");
    return;
  }
  LogError(".ServerDisconnect: data connection dropped unexpectedly");
  // The card may still hold the registration: it is released, and remembered in case that
  // fails too. The server stops taking connections; its threads are joined at the close.
  FDeviceDisconnectNeccessary = true;
  // Called with false because this runs on the data thread; the flag is set around the call so
  // StopData sends the DISCONN even with no data connection.
  StopData(false);
  FDeviceDisconnectNeccessary = false;
  // Stop cannot be called here, since the data thread would wait for itself; the threads are
  // joined at the close.
  FServer->StopListening();
  // Recorded after the release attempt, so a later CONNECT refused for too many users can release
  // this user.
  AddMissingDisconnect(MissingDisconnectEntry(FCFuserID, FServerPort));
  ReportClosedOnce(VQ_Err_Disconnected, kDroppedText);
}

void TVQ_NetworkDevice::ReportClosedOnce(TVQ_Result code, const std::string& text) {
  FDrop.Drop(code, text);
  // The drop stays pending in FDrop, so ClosePort still runs its full path although the port is no
  // longer marked open.
  FPortIsOpened = false;
}

void TVQ_NetworkDevice::Refused(const std::string& peer, std::uint16_t peerPort) {
  LogError(".ServerConnect refused " + peer + ":" + std::to_string(peerPort) + ": not the card " + FDeviceIP);
}

// ---- open and close ----

namespace {
// The open's failure when the card took the management connection but answered no request.
std::string NotAnsweringText(const std::string& device) {
  return "Network device " + device +
         " accepts the connection but does not answer (CONNECT-Request timed out); please check that the card "
         "at this address runs, or restart it";
}
}  // namespace

bool TVQ_NetworkDevice::OpenPort(std::string& ErrorMsg) {
  if (FPortIsOpened) return true;
  // Zero while not open, so CheckReconnect does nothing until the open succeeds.
  FOpenTicks = 0;
  std::string pingError;
  if (!Ping(pingError)) {
    ErrorMsg = "No connection to network device " + FDeviceIP + (pingError.empty() ? "" : ": " + pingError);
    SetError(VQ_Err_ConnectFailed, ErrorMsg);
    return false;
  }
  // The user is cleared before any CONNECT of this open.
  FCFuserID = kNoUser;
  SetTRVChannelCount(0);
  FStream.ResetForOpen();
  FDrop.Clear();
  if (!StartServer()) {
    ErrorMsg = ErrorMessage();
    return false;
  }
  bool ok = false;
  // Each pass sends one CONNECT; only a repeat request leads to another pass.
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    if (attempt > 0) platform::SleepMs(kRetryWaitMs);
    ok = StartData();
    if (ok) {
      // ESP and not-yet-known cards both have their first version command answered by the CONNECT.
      if (PeerType() != ptColdfire) FFirstCommand = true;
      if (!WaitDataConnection()) {
        ok = false;
        SetError(VQ_Err_RequestFailed, "No Data connection to " + FDeviceIP + ". Please check firewall settings");
        FDeviceDisconnectNeccessary = true;
      }
    }
    if (ok) break;
    if (FDeviceDisconnectNeccessary) {
      platform::SleepMs(kDisconnWaitMs);
      const TVQ_Result code = ErrorCode();
      const std::string message = ErrorMessage();
      // StopData sets its own error; a successful release restores the CONNECT's error.
      if (StopData()) {
        SetError(code, message);
      } else if (ErrorCode() == VQ_Err_RequestTimeout) {
        // The release went unanswered too. It only cleans up after the failed open, so the
        // user is told why the open failed, and a card that answered neither request is
        // told as one that takes the connection but does not answer.
        SetError(code, code == VQ_Err_RequestTimeout ? NotAnsweringText(FDeviceIPAndPort) : message);
      }
      // Too many users or already connected is retried as a repeat request, except on the last
      // attempt.
      if ((ErrorCode() == VQ_TooManyUser || ErrorCode() == VQ_Err_AlreadyConnected) && attempt < kConnectAttempts - 1)
        SetError(VQ_Err_RepeatRequest, ErrorMessage());
      // In a tool context the open gives up after one release.
      if (ContextTool()) break;
    }
    if (ErrorCode() != VQ_Err_RepeatRequest) break;
  }
  // The result is not checked: a card whose type is still unknown does not fail the open.
  if (ok) WaitPeerType();
  if (ok && ContextTool()) {
    // In a tool context a Coldfire card gets 0x80 first, then the login when a password is set,
    // then 85 10.
    if (PeerType() == ptColdfire) ok = DeviceWrite(std::string(1, '\x80'));
    if (ok && !FCryptPassword.empty()) {
      ok = DeviceWrite(wire_bytes::TwoBytes(0x85, 0x12) + FCryptPassword);
      if (!ok) SetError(ErrorCode(), "Login failed: invalid password");
    }
    if (ok) ok = DeviceWrite(wire_bytes::TwoBytes(0x85, 0x10));
  }
  if (!ok) {
    // A card that took the CONNECT would otherwise keep the user registered for nobody.
    if (FServer && FServer->DataConnected()) {
      const TVQ_Result code = ErrorCode();
      const std::string message = ErrorMessage();
      StopData();
      SetError(code, message);
    }
    StopServer();
    JoinRequestThreads();
    // A repeat request left at the end of the loop is reported with its own message.
    if (ErrorCode() == VQ_Err_RepeatRequest)
      SetError(VQ_Err_RepeatRequest, "Connect to " + FDeviceIPAndPort + " failed - command execution denied");
    ErrorMsg = ErrorMessage();
    return false;
  }
  FPortIsOpened = true;
  QuitError();
  const std::uint32_t now = NowMs();
  // 0 means not opened, so a clock reading of 0 is stored as 1.
  FOpenTicks = now == 0 ? 1 : now;
  return true;
}

void TVQ_NetworkDevice::ClosePort() {
  // Nothing to release and no drop pending: only the threads are ended.
  if (!FPortIsOpened && !FDrop.Pending()) {
    StopServer();
    JoinRequestThreads();
    return;
  }
  std::string pingError;
  // Only a card that answers the ping is sent the DISCONN.
  if (Ping(pingError)) {
    SetCmdResponse(crt_none);
    // Sent while the port is still open, before the release, and only in a tool context.
    if (ContextTool() && FPortIsOpened) DeviceWrite(wire_bytes::TwoBytes(0x85, 0x11));
    // A forced close from RecoverFromTCPError makes the release due even if nothing else asked for
    // it.
    if (FForcedClose.exchange(false)) FDeviceDisconnectNeccessary = true;
    bool ok = false;
    for (int attempt = 0; attempt < kCommandAttempts; ++attempt) {
      ok = StopData();
      if (ok || ErrorCode() != VQ_Err_RepeatRequest) break;
    }
    if (ok) {
      // After a successful release, waits for the card to drop its data connection.
      WaitForDataClose([this] { return FServer && FServer->DataConnected(); });
    }
  } else if (!FResetCmdSent) {
    // An unreachable card keeps the user registered, so the entry is recorded; after a reset
    // command it is not.
    AddMissingDisconnect(MissingDisconnectEntry(FCFuserID, FServerPort));
  }
  if (FServer && FServer->DataConnected()) {
    // Marked requested before the close, so DataDropped logs it as a plain disconnect.
    FDeviceDisconnectRequested = true;
    FServer->CloseDataConnection();
  }
  // Unlike a card that answers, one that does not would keep the server for a later open;
  // the device is dropped by its source at every close, so the threads end here in both cases.
  StopServer();
  JoinRequestThreads();
  FPortIsOpened = false;
  FDrop.Clear();
  FOpenTicks = 0;
}

// ---- the reading side and recovery ----

// Called by every read that found no data.
void TVQ_NetworkDevice::CheckDeviceClosed() {
  // A data loss is reported before a drop; a drop set later overwrites that error.
  TellDataLost();
  if (FDrop.Pending()) {
    TVQ_Result code = VQ_No_Err;
    std::string text;
    // TakeDrop gives the drop once, so only one read reports it.
    if (FDrop.TakeDrop(code, text)) SetError(code, text);
    return;
  }
  // Recovery needs an open, non-tool port whose receive time-out has run out.
  if (!FPortIsOpened || ContextTool() || !ReceiveTimeExceeded()) return;
  if (ReceivedSec() != 0) {
    RecoverFromTCPError();
  } else {
    // When ReceivedSec() is 0 this error is set instead of starting recovery.
    SetError(VQ_HardwareFault, kNoDataText);
  }
}

void TVQ_NetworkDevice::DataLost(const std::string& text) {
  FDrop.NoteDataLost(text);
}

void TVQ_NetworkDevice::TellDataLost() {
  std::string text;
  if (FDrop.TakeDataLost(text)) SetError(VQ_Err_Reconnected, text);
}

std::string TVQ_NetworkDevice::DeviceRead(int len) {
  std::string data = TVQ_BaseDevice::DeviceRead(len);
  // Only a read that found data resets the probe's count and reports a pending loss.
  if (!data.empty()) {
    DataDelivered();
    TellDataLost();
  }
  // Runs on every read, data or not.
  CheckReconnect();
  return data;
}

bool TVQ_NetworkDevice::ConfirmPeekedData(std::uint32_t len) {
  const bool ok = TVQ_BaseDevice::ConfirmPeekedData(len);
  // Only a confirmation of at least one byte counts as delivered data.
  if (ok && len > 0) {
    DataDelivered();
    TellDataLost();
    CheckReconnect();
  }
  return ok;
}

void TVQ_NetworkDevice::DataDelivered() {
  // Nothing to reset until the probe has counted an unanswered request.
  if (FProbe.NoAnswerCount() == 0) return;
  LogError("### NetworkDevice: Fehler Empfangsunterbrechung zurücksetzen ###");
  FProbe.ResetNoAnswer();
  QuitError();
}

bool TVQ_NetworkDevice::ReceiveTimeExceeded() const {
  const std::uint32_t last = FStream.LastReceiveMs();
  // A stream that has not received anything yet (0) is never timed out.
  if (last == 0 || NowMs() - last <= kReceiveTimeoutMs) return false;
  // Bytes still waiting in FStream mean the reader is behind, not the card.
  if (const std::int64_t unprocessed = FStream.UnprocessedBytes(); unprocessed > 0) {
    LogInfo(": ReceiveTimeExceeded BUT unprocessedBytes=" + std::to_string(unprocessed));
    return false;
  }
  return true;
}

// One pass, once per read that found no data after the receive time-out. The card is asked on
// the TRYBABY thread, so the reader never waits for the network here; only a reconnect does.
void TVQ_NetworkDevice::RecoverFromTCPError() {
  if (FResetCmdSent) {
    SetError(VQ_Err_DeviceResetted, "Device Resetted");
    // fetch_or returns the flags before the set: the first pass after a reset only sets
    // kRecoveryRunning and returns, and the next pass reconnects.
    if (FInterruptFlags.fetch_or(kRecoveryRunning) == 0) return;
    Reconnect();
    return;
  }
  FInterruptFlags |= kRecoveryRunning;
  // Without a data connection there is nothing to probe, so the device reconnects at once.
  if (!FServer || !FServer->DataConnected()) {
    LogInfo(".RecoverFromTCPError connection for measurement data already closed");
    Reconnect();
    return;
  }
  switch (FProbe.Pass()) {
    case TVQ_RecoveryProbe::TStep::Waiting:
      return;
    case TVQ_RecoveryProbe::TStep::Answered:
      // The first Answered pass sets kTryOkNoData and resumes the probe; a second Answered pass
      // with still no data reconnects.
      if (FInterruptFlags & kTryOkNoData) {
        LogInfo(".RecoverFromTCPError FErrorFlags=" + std::to_string(FInterruptFlags.load()) +
                " TRY-Request antwortet ok, aber kein Empfang -> ClosePort");
        // Without a server, ClosePort would skip the release; FForcedClose makes it send one.
        if (!FServer) FForcedClose = true;
        Reconnect();
        return;
      }
      FInterruptFlags |= kTryOkNoData;
      FProbe.Resume();
      return;
    case TVQ_RecoveryProbe::TStep::Unreachable:
      // An unanswered probe clears kTryOkNoData, so a later Answered pass starts the count again.
      FInterruptFlags &= static_cast<std::uint8_t>(~kTryOkNoData);
      FProbe.Unanswered();
      return;
    case TVQ_RecoveryProbe::TStep::Refused:
      FInterruptFlags &= static_cast<std::uint8_t>(~kTryOkNoData);
      LogError("##### RecoverFromTCPError TRY-Request failed -> CF lost connection");
      Reconnect();
      return;
  }
}

TVQ_RecoveryProbe::TAnswer TVQ_NetworkDevice::TestDataConnected(TVQ_RequestCancel& cancel) {
  bool ok = false;
  TVQ_Result code = VQ_No_Err;
  std::string message;
  std::string pingError;
  if (!Ping(pingError)) {
    // The ping fails first, and the TRY request is not sent at all.
    code = VQ_Err_PingFailed;
    message = "No connection to " + FDeviceIPAndPort;
  } else {
    const TNetworkAddress address = ServerAddress(FServerPort);
    const std::uint8_t user = FCFuserID;
    const std::string text = NetworkLineRequestText(TNetworkLineRequest::TryBaby, user, address);
    const TExchange x = Exchange(BuildNetworkLineRequest(TNetworkLineRequest::TryBaby, user, address),
                                 TAnswerKind::Line, false, &cancel);
    if (x.ConnectFailed) {
      code = VQ_Err_ConnectFailed;
      message = ExchangeErrorText(x);
    } else if (x.Closed) {
      code = VQ_Err_RequestFailed;
      message = "Test Data Connected failed: TCP connection closed";
    } else if (x.Error != 0) {
      code = VQ_Err_RequestFailed;
      message = ExchangeErrorText(x);
    } else {
      const TNetworkVerdict v = ClassifyTryBabyAnswer(x.Answer, text);
      ok = v.Ok;
      code = v.Code;
      message = v.Message;
      // A refused TRY means the card no longer holds the user, so no release is due.
      if (code == VQ_Err_RequestDenied) FDeviceDisconnectNeccessary = false;
    }
  }
  if (ok) {
    LogInfo("TTCPThread TestDataConnected: ok");
  } else {
    LogError("TTCPThread TestDataConnected: " + message);
  }
  // The probe only gets the verdict and code; the message goes to the log.
  return {ok, code};
}

bool TVQ_NetworkDevice::Reconnect() {
  // The probe is cleared first, so its state from this outage does not carry into the new
  // connection.
  FProbe.Clear();
  // The card may still hold the registration even once its data connection is gone.
  FDeviceDisconnectNeccessary = true;
  if (FServer && FServer->DataConnected()) {
    // Marked requested so the drop caused here is not handled as an unexpected one.
    FDeviceDisconnectRequested = true;
    FServer->CloseDataConnection();
  }
  const std::uint8_t user = FCFuserID;
  // Captured before ClosePort, because the wait below depends on whether a reset was sent.
  const bool wasReset = FResetCmdSent;
  ClosePort();
  if (wasReset) {
    // The reset card is given 3 s (ESP) or 1 s before it is contacted again.
    platform::SleepMs(PeerType() == ptESP ? 3000 : 1000);
    FResetCmdSent = false;
    FResetLogged = false;
  }
  FProbe.ResetNoAnswer();
  // OpenPort's CONNECT asks for the same user as before.
  FOldUserId = user;
  // Set before the open: the card's first block may arrive before the open returns.
  FStream.CheckContinuity();
  std::string message;
  bool ok = false;
  for (int attempt = 0; attempt < kReopenAttempts; ++attempt) {
    ok = OpenPort(message);
    // Only a repeat request leads to another open, up to kReopenAttempts.
    if (ok || ErrorCode() != VQ_Err_RepeatRequest) break;
  }
  if (ok) {
    QuitError();
    LogInfo(".RecoverFromTCPError reconnected");
    return true;
  }
  FStream.NoContinuityCheck();
  // Other failures are reported with kLostText; the last error stays in the log line below.
  if (ErrorCode() != VQ_Err_RepeatRequest) SetError(ErrorCode(), kLostText);
  LogError(".RecoverFromTCPError " + ErrorMessage());
  return false;
}

// The daily reconnect of a ptColdfire card. An open that fails is not tried again.
void TVQ_NetworkDevice::CheckReconnect() {
  const std::uint32_t opened = FOpenTicks;
  // Skipped while not open, for ESP cards, and until kDailyReconnectMs have passed since the open.
  if (opened == 0 || PeerType() == ptESP || NowMs() - opened <= kDailyReconnectMs) return;
  LogInfo(".CheckReconnect after 24 h");
  ClosePort();
  FStream.CheckContinuity();
  std::string message;
  // A successful open stores new open ticks, so the next reconnect is due a full period later.
  if (OpenPort(message)) return;
  FStream.NoContinuityCheck();
  LogError("CheckReconnect: open failed " + message);
  // Left to the log alone, the caller's source would go quiet with no word why.
  ReportClosedOnce(ErrorCode() != VQ_No_Err ? ErrorCode() : VQ_Err_ConnectFailed, kLostText);
}

// Sets the error only; the caller decides what to do with the buffer.
void TVQ_NetworkDevice::NoteReceiveOverflow() { SetError(VQ_Err_ReceiveBufferOverflow, kOverflowText); }

// ---- set-port, block transfer, password ----

bool TVQ_NetworkDevice::SendServerCmdSetPort(std::uint8_t value, bool responseNeeded) {
  const std::string request = BuildNetworkSetPort(value, responseNeeded);
  std::unique_ptr<platform::TcpConnection> c;
  // Uses its own connection instead of Exchange, because without responseNeeded nothing is read
  // back.
  if (const int e = platform::ConnectTcp(FDeviceIP, FManagementPort, kConnectDeadlineMs, c); e != 0) {
    SetError(VQ_Err_ConnectFailed, NetworkSocketErrorText(e, platform::SystemErrorText(e)));
    return false;
  }
  const auto closedOr = [this](int e) {
    SetError(VQ_Err_RequestFailed, e == platform::syserr::kConnectionClosed
                                       ? std::string("Send Command SetPort failed: TCP connection closed")
                                       : OneLine(platform::SystemErrorText(e)));
    return false;
  };
  if (const int e = c->WriteAll(request.data(), request.size(), kAnswerTimeoutMs); e != 0) return closedOr(e);
  // Without a requested response, a completed write is success.
  if (!responseNeeded) return true;
  std::string answer;
  const int e = c->ReadLine(answer, kMaxAnswerLength, kAnswerTimeoutMs);
  // A time-out gives an empty answer, which goes on to ClassifySetPortAnswer.
  if (e != 0 && e != platform::syserr::kSocketTimedOut) return closedOr(e);
  const TNetworkVerdict v = ClassifySetPortAnswer(answer, value);
  if (v.Ok) return true;
  SetError(v.Code, v.Message);
  return false;
}

bool TVQ_NetworkDevice::BlockTransferStart(std::uint32_t len, std::uint32_t addr, bool crypted) {
  // Reset comes before the size check, so a transfer left from before is forgotten even when this
  // one is refused.
  FBlock.Reset();
  if (len > kNetworkMaxBlock) {
    SetError(VQ_Err_BadFormat, "BLOCK too large (" + WithThousands(len, '.') + ")");
    return false;
  }
  WaitNextCmdDelay();
  std::string exchanged;
  const TVQ_NetworkBlockTransfer::TResult r =
      FBlock.Start(FDeviceIP, FManagementPort, ServerAddress(FServerPort), len, addr, crypted, exchanged);
  if (!exchanged.empty() && LowLevelLog()) LogInfo(".BlockTransferStart " + exchanged);
  if (!r.Ok()) {
    SetError(r.Code, r.Text);
    return false;
  }
  QuitError();
  // Each start and continue makes the next command wait 20 ms; Stop clears that delay.
  SetDelayNextCmdMs(20);
  return true;
}

bool TVQ_NetworkDevice::BlockTransferContinue(const std::string& bytes) {
  WaitNextCmdDelay();
  if (const TVQ_NetworkBlockTransfer::TResult r = FBlock.Continue(bytes); !r.Ok()) {
    SetError(r.Code, r.Text);
    return false;
  }
  SetDelayNextCmdMs(20);
  return true;
}

bool TVQ_NetworkDevice::BlockTransferStop() {
  SetDelayNextCmdMs(0);
  if (const TVQ_NetworkBlockTransfer::TResult r = FBlock.Stop(); !r.Ok()) {
    SetError(r.Code, r.Text);
    return false;
  }
  return true;
}

// Used at the next tool-context open, where OpenPort sends it in the 85 12 login.
void TVQ_NetworkDevice::SetCryptPassword(const std::string& text) { FCryptPassword = text; }

}  // namespace vq
