/*
 * Builds the world a stress run works in: a scratch folder, a looping counter recording, emulated
 * cards run as child processes, loaded CAN and companion libraries, and a data server child. Each
 * setup step that succeeds adds connection texts to good_ and a kind name to kinds_. Start runs
 * first, while only one thread exists, since it sets environment variables; Prepare then drives
 * the library itself to write a report file and adds replay texts for it. Workers draw from
 * GoodConnection and BadConnection, and KindOf maps a text back to its kind for counting. Stop,
 * also run by the destructor, kills the children.
 */
#include "stress_world.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <span>
#include <thread>

#include "emulators/pcan_standin/pcan_standin.h"
#include "emulators/test_environment.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/report_payload.hpp"

namespace vq::stress {

namespace {

using namespace std::chrono_literals;

// Uniform pick; an empty `from` would wrap from.size() - 1, so callers pass only non-empty vectors
// (good_ starts with "DemoData", fixed is a literal list, ports is checked first).
template <typename T>
T Pick(std::mt19937_64& random, const std::vector<T>& from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
}

// Formats the time as UTC in the form YYYYMMDD_HHMMSS, 15 characters, which fit the 32-byte buffer
// with its terminator.
std::string UtcStamp(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y%m%d_%H%M%S", &tm);
  return b;
}

}  // namespace

// A failed step is printed and kept rather than thrown, so the run goes on with whichever kinds
// did start.
void TWorld::Fail(const std::string& text) {
  std::printf("stress: %s\n", text.c_str());
  setupFailures_.push_back(text);
}

TWorld::TWorld(std::filesystem::path scratch) : scratch_(std::move(scratch)) {}

TWorld::~TWorld() { Stop(); }

// The lifetime is kept as text because every child gets it as its --seconds argument; clearing the
// scratch folder first keeps files of an earlier run out of Prepare's directory scan.
void TWorld::Start(long lifetimeSeconds) {
  lifetime_ = std::to_string(lifetimeSeconds);
  std::filesystem::remove_all(scratch_);
  for (const char* sub : {"out", "archive", "served-archive", "xdg"}) std::filesystem::create_directories(scratch_ / sub);
  // The default archive folder follows the data home; nothing of the run goes to the user's.
  test::SetTestEnvironment("XDG_DATA_HOME", (scratch_ / "xdg").string());
  // Reset rather than appended to, so good_ and kinds_ hold only what this Start set up.
  good_ = {"DemoData"};
  kinds_ = {"simulator"};
  WriteRecording();
  StartCards();
  StartStandIns();
  StartServer();
#ifndef VQ_TOOL
  Fail("no data server program: built without vqtool");
#endif
}

void TWorld::WriteRecording() {
  // Numbered reports after a time stamp, so a replay has lines at once and forever in a loop.
  std::string file;
  auto append = [&](std::uint16_t code, std::vector<std::uint8_t> data) {
    const auto frame = BuildReportFrame(BuildReportPayload(code, std::span<const std::uint8_t>(data)));
    file.append(reinterpret_cast<const char*>(frame.data()), frame.size());
  };
  append(0x7016, {0, 0, 0x30, 0x34});
  // 2000 counter reports, each holding n big-endian in four bytes, e.g. n = 258 gives {0, 0, 1,
  // 2}.
  for (std::uint32_t n = 0; n < 2000; ++n)
    append(0x7004, {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  const auto path = scratch_ / "counter.bin";
  std::ofstream(path, std::ios::binary) << file;
  // The same file is offered three ways: plain, with LOOP_FOR_EVER, and with WAIT_INTERVAL.
  good_.push_back(path.string());
  good_.push_back(path.string() + " LOOP_FOR_EVER");
  good_.push_back(path.string() + " WAIT_INTERVAL");
  kinds_.push_back("replay");
}

// The cards run as programs of their own (vqtool emulate), as cards are devices of their own:
// what they hold is not counted as the library's.
std::string TWorld::StartCard(const std::vector<std::string>& args) {
#ifdef VQ_TOOL
  // Returns the first line the emulator prints, or an empty text after Fail when it cannot be
  // started or prints no full line.
  auto card = std::make_unique<test::TChildProcess>();
  std::vector<std::string> argv = {VQ_TOOL, "emulate"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--seconds", lifetime_});
  std::string error;
  if (!card->Start(argv, error)) {
    Fail("no emulated card (" + args[0] + "): " + error);
    return {};
  }
  std::string out;
  const auto end = std::chrono::steady_clock::now() + 20s;
  // Collects output until a newline arrives or 20 s pass; if the child exits meanwhile, its last
  // output is read once more before leaving.
  while (std::chrono::steady_clock::now() < end && out.find('\n') == std::string::npos) {
    out += card->Output();
    if (card->Wait(20)) {
      out += card->Output();
      break;
    }
  }
  if (out.find('\n') == std::string::npos) {
    Fail("no emulated card (" + args[0] + "): " + out);
    return {};
  }
  cards_.push_back(std::move(card));
  // Only the text before the first newline is returned, e.g. "a\nb" gives "a"; the child is kept
  // in cards_ so Stop can kill it.
  return out.substr(0, out.find('\n'));
#else
  Fail("no emulated card (" + args[0] + "): built without vqtool");
  return {};
#endif
}

// The "serial" kind is added once, and only if at least one of the two serial cards started.
void TWorld::StartCards() {
  int serial = 0;
  for (const char* peer : {"esp", "coldfire"}) {
    const std::string path = StartCard({"serial", "--peer", peer, "--interval", "20"});
    if (path.empty()) continue;
    good_.push_back(path + ":115200");
    ++serial;
  }
  if (serial > 0) kinds_.push_back("serial");

  // The fake system root lists the USB cards by serial number, so enumeration finds them under the
  // texts pushed below.
  root_ = std::make_unique<test::TFakeSystemRoot>();
  const std::string esp = StartCard({"usb", "--peer", "esp", "--interval", "20"});
  if (!esp.empty()) {
    root_->AddCdc("ttyACM0", esp, 0x303A, 0x4001, "00C0FFEE");
    for (const char* s : {"USB: 00C0FFEE", "USERID=2 USB: 00C0FFEE", "USERID=4 USB: 00C0FFEE"}) good_.push_back(s);
  }
  const std::string coldfire = StartCard({"usb", "--peer", "coldfire", "--interval", "20"});
  if (!coldfire.empty()) {
    root_->AddCdc("ttyACM1", coldfire, 0x16D0, 0x0610, "00BEEF01");
    good_.push_back("USB: 00BEEF01");
  }
  // Read at every enumeration; set while this is the only thread.
  test::SetTestEnvironment("VQ_SYSTEM_ROOT", root_->Root());
  if (!esp.empty() || !coldfire.empty()) kinds_.push_back("usb");

  int network = 0;
  // Each network card listens at its own loopback address and is offered bare and with USERID=3.
  for (const auto& [peer, address] : {std::pair{"esp", "127.0.77.1"}, std::pair{"coldfire", "127.0.77.2"}}) {
    if (StartCard({"network", "--peer", peer, "--address", address}).empty()) continue;
    good_.push_back(address);
    good_.push_back(std::string("USERID=3 ") + address);
    ++network;
  }
  if (network > 0) kinds_.push_back("network");
}

void TWorld::StartStandIns() {
#ifdef PCAN_STANDIN_FILE
  // Reset before the nodes are added, so each run starts from the same three nodes.
  if (pcan_.Load(PCAN_STANDIN_FILE)) {
    pcan_.Function<decltype(&PcanStandin_Reset)>("PcanStandin_Reset")();
    const auto add = pcan_.Function<decltype(&PcanStandin_AddNode)>("PcanStandin_AddNode");
    add(0x20, 1, 0, 1, 4, 20);
    add(0x21, 2, 1, 0, 4, 20);
    add(0x20, 3, 0, 1, 24, 0);
    for (const char* s : {"CAN:DIZID1", "CAN:DIZID2 CHANNEL1 TYPE=0x21", "CAN:DIZID3"}) good_.push_back(s);
    kinds_.push_back("can");
  } else {
    Fail("no CAN adapter stand-in: " + pcan_.Error());
  }
#endif
#ifdef VQR_STANDIN_FILE
  if (vqr_.Load(VQR_STANDIN_FILE)) {
    // .1 counts, .2 reports a loss, .5 times out, .6 hands a byte count beyond its buffer.
    for (const char* s : {"TRN:/127.0.66.1", "TRN:/127.0.66.2", "TRN:/127.0.66.5", "TRN:/127.0.66.6"})
      good_.push_back(s);
    kinds_.push_back("companion");
  } else {
    Fail("no companion library stand-in: " + vqr_.Error());
  }
#endif
}

void TWorld::StartServer() {
#ifdef VQ_TOOL
  // The archive start is set a minute before now and is put in the ARCHIVE: text offered below.
  archiveStart_ = UtcStamp(std::chrono::system_clock::now() - 1min);
  server_ = std::make_unique<test::TChildProcess>();
  std::string error;
  // Port 0 leaves the port to the server, which reports it in a "PORT n" line parsed in the loop.
  if (!server_->Start({VQ_TOOL, "serve", "DemoData", "--port", "0", "--archive", (scratch_ / "served-archive").string(),
                       "--seconds", lifetime_},
                      error)) {
    Fail("no data server program: " + error);
    server_.reset();
    return;
  }
  const auto end = std::chrono::steady_clock::now() + 20s;
  // A port is taken only once a newline follows "PORT ", so a half-written number is not read; if
  // the child exits first, the loop ends with the port still 0.
  while (std::chrono::steady_clock::now() < end && serverPort_ == 0) {
    const std::string out = server_->Output();
    if (const auto at = out.find("PORT "); at != std::string::npos && out.find('\n', at) != std::string::npos)
      serverPort_ = static_cast<std::uint16_t>(std::atoi(out.c_str() + at + 5));
    else if (server_->Wait(100))
      break;
  }
  if (serverPort_ == 0) {
    Fail("the data server program did not start: " + server_->Output());
    server_.reset();
    return;
  }
  const std::string address = "127.0.0.1:" + std::to_string(serverPort_);
  good_.push_back("TCP:" + address);
  good_.push_back("ARCHIVE:" + address + " " + archiveStart_);
  kinds_.push_back("tcp-receiver");
  kinds_.push_back("archive");
#endif
}

// Needs the world started and the library loaded; it uses index 0, and a result other than 1
// leaves the text in buf naming the failure.
void TWorld::Prepare(VqApi& api) {
  // A report recording as the library writes it, to replay as text.
  char buf[VQ_TEXT_BUFFER_SIZE] = "DemoData";
  if (api.Multi_OpenConnection(0, buf, 0) != 1) {
    Fail(std::string("no simulator for the report recording: ") + buf);
    return;
  }
  api.Multi_SetOutputPath(0, scratch_.string().c_str());
  // 10 ms, so that a second and a half gives lines enough.
  buf[0] = '\x23';
  buf[1] = '\0';
  api.Multi_SendCommand(0, buf, 1);
  api.Multi_StartSaveReportData(0, "stress");
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < end) {
    // Polls for 1.5 s, sleeping 2 ms only when no line was waiting, so queued lines are drained
    // without pause.
    api.Multi_GetReport(0, buf);
    if (buf[0] == '\0') std::this_thread::sleep_for(2ms);
  }
  api.Multi_StopSaveReportData(0);
  api.Multi_CloseConnection(0);
  for (const auto& e : std::filesystem::directory_iterator(scratch_)) {
    const std::string name = e.path().filename().string();
    // The name must be longer than the 18-character suffix; only the first such file found is
    // taken.
    if (name.size() > 18 && name.ends_with("_VQ_ReportData.txt")) {
      good_.push_back(e.path().string());
      good_.push_back(e.path().string() + " LOOP_FOR_EVER");
      kinds_.push_back("report-replay");
      break;
    }
  }
}

// Kills before releasing; a second call, as from the destructor, finds nothing left to kill.
void TWorld::Stop() {
  if (server_) server_->Kill();
  server_.reset();
  for (auto& c : cards_) c->Kill();
  cards_.clear();
}

std::string TWorld::KindOf(const std::string& c) {
  auto has = [&](const char* part) { return c.find(part) != std::string::npos; };
  if (c == "DemoData") return "simulator";
  if (has("TCP:")) return "tcp-receiver";
  if (has("ARCHIVE:")) return "archive";
  if (has("_VQ_ReportData.txt")) return "report-replay";
  if (has(".bin")) return "replay";
  if (has("/dev/pts/")) return "serial";
  if (has("USB: ")) return "usb";
  if (has("127.0.77.")) return "network";
  if (has("CAN:")) return "can";
  if (has("TRN:/")) return "companion";
  return "";
}

std::string TWorld::GoodConnection(std::mt19937_64& random) const {
  // Now and then a data server of this very process.
  if (std::uniform_int_distribution<int>(0, 9)(random) == 0) return "TCP:" + ServerAddress(random);
  return Pick(random, good_);
}

std::string TWorld::ServerAddress(std::mt19937_64& random) const {
  std::vector<std::uint16_t> ports;
  // ownPorts_ are atomics written by NoteServerPort on other threads; a zero slot is empty and
  // skipped.
  for (const auto& p : ownPorts_)
    if (const auto v = p.load(); v != 0) ports.push_back(v);
  if (serverPort_ != 0) ports.push_back(serverPort_);
  if (ports.empty()) return "127.0.0.1:1";
  return "127.0.0.1:" + std::to_string(Pick(random, ports));
}

void TWorld::NoteServerPort(std::uint16_t port) {
  // The slots form a ring: the next index wraps modulo the slot count, so the oldest port is
  // overwritten; a port of 0 is ignored.
  if (port != 0) ownPorts_[ownPortNext_++ % std::size(ownPorts_)] = port;
}

std::string TWorld::BadConnection(std::mt19937_64& random) const {
  const std::string server = ServerAddress(random);
  const std::vector<std::string> fixed = {
      "",
      " ",
      ":",
      "COM999:115200",
      "/dev/null:9600",
      "/dev/null",
      (scratch_ / "missing.bin").string(),
      scratch_.string(),
      (scratch_ / "out").string() + ":abc",
      "TCP:127.0.0.1:1",
      "TCP:999.1.1.1:70000",
      "TCP:127.0.0.1:",
      "TCP:" + server + " UTC-Time=" + std::string(300, 'm'),
      "ARCHIVE:" + server,
      "ARCHIVE:" + server + " 20240231_120000",
      "ARCHIVE:" + server + " 20300101_000000;20200101_000000",
      "ARCHIVE:127.0.0.1:1 20240101_000000",
      "USB: NOSUCHCARD",
      "USB: ",
      "USERID=77 DemoData",
      "USERID= DemoData",
      "USERID=99999999999999999999 USB: 00C0FFEE",
      "CAN:DIZIDQ",
      "CAN:DIZID1 CHANNEL9",
      "CAN:DIZIDF TYPE=0x99",
      "CAN:DIZID9",
      "CAN:",
      "TRN:/",
      "TRN:/127.0.66.3",
      "TRN:/127.0.66.4",
      "TRN:/256.1.1.1",
      "RawTRV:/127.0.0.1",
      "HOST:/localhost",
      "127.0.77.200",
      "127.0.77.1:99999",
      "0.0.0.0",
      "255.255.255.255",
      "DemoData LOOP_FOR_EVER WAIT_INTERVAL",
      std::string(1023, 'A'),
      std::string(1000, ':'),
  };
  // Values 1 to 3 pick a fixed text, so three calls in four are fixed and one in four is garbage.
  const int kind = std::uniform_int_distribution<int>(0, 3)(random);
  if (kind > 0) return Pick(random, fixed);
  // Garbage: any bytes (a zero ends the text early), printable or not.
  std::string text(std::uniform_int_distribution<std::size_t>(1, 1023)(random), ' ');
  // Each byte is drawn from 1 to 255, over a length of 1 to 1023.
  for (auto& c : text) c = static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random));
  return text;
}

}  // namespace vq::stress
