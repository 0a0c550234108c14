// USB cards through the exports, against the USB card emulator behind a fake system root:
// the enumeration texts, one user streaming without loss, four users sharing one card
// through one reader thread, refusals, the owner leaving, silence, a vanishing card and a
// card that reboots.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "emulators/fake_system_root.hpp"
#include "emulators/test_environment.hpp"
#include "emulators/usb_card_emulator.hpp"
#include "export_test.hpp"
#include "test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vq::test::TEmulatedPeer;
using vq::test::TFakeSystemRoot;
using vq::test::TUsbCardEmulator;
using vq::test::TUsbEmulatorOptions;

// These are the vendor and product id pairs under which the fake tree lists the emulated cards.
// The enumeration test shows that a CDC entry with any other pair is listed as a plain serial
// port.
constexpr std::uint16_t kEspVid = 0x303A, kEspPid = 0x4001;
constexpr std::uint16_t kCfVid = 0x16D0, kCfPid = 0x0610;

void SetEnv(const char* name, const std::string& value) { vq::test::SetTestEnvironment(name, value); }

// Counts the entries of /proc/self/task, one for each thread of this process. The tests use it to
// see the card's reader thread appear and go away.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class UsbExports : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    // Set after the base setup so the library looks up devices under the fake root. TearDown
    // clears it again.
    SetEnv("VQ_SYSTEM_ROOT", root.Root());
  }
  void TearDown() override {
    // Indexes 0 through 4 cover every source these tests create, since source 0 exists from the
    // start and at most three more are made.
    for (int i = 0; i < 5; ++i) api.Multi_CloseConnection(i);
    SetEnv("VQ_SYSTEM_ROOT", "");
  }

  // On failure the emulator's error is kept in `skipped`, and VQ_START_CARD prints it with the
  // failed assertion.
  bool StartCard(TEmulatedPeer peer, int channels = 4, int intervalIndex = 4, int paceMs = -1) {
    TUsbEmulatorOptions o;
    o.Peer = peer;
    o.Channels = channels;
    o.IntervalIndex = intervalIndex;
    o.PaceMs = paceMs;
    card = std::make_unique<TUsbCardEmulator>(o);
    std::string error;
    if (!card->Start(error)) {
      skipped = error;
      return false;
    }
    return true;
  }

  int32_t Open(int32_t index, const std::string& connection) {
    char b[VQ_TEXT_BUFFER_SIZE + 1] = {};
    // Copies at most VQ_TEXT_BUFFER_SIZE-1 characters into a zeroed buffer, so the name is always
    // terminated. The export overwrites the buffer with its reply, which is kept in opened[index],
    // for example "No V+Q Devices found".
    connection.copy(b, VQ_TEXT_BUFFER_SIZE - 1);
    const int32_t r = api.Multi_OpenConnection(index, b, 0);
    opened[index] = b;
    return r;
  }

  // As the enumeration test shows, flag 1 lists serial ports, 2 lists cards, 255 lists both, and 4
  // lists nothing.
  std::string List(int32_t flags) {
    char b[2048] = {};
    api.Multi_EnumerateDevices(b, flags);
    return b;
  }

  void Poll(int32_t index) {
    char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
    const int32_t r = api.Multi_GetReport(index, line);
    // Take stores a line when the result is 1 and a reply otherwise. It also checks value 0 of
    // each measurement line for an even step.
    streams[index].Take(r, line);
  }

  // Polls the sources until `done` or the time is up.
  bool ReadUntil(std::vector<int32_t> indexes, const std::function<bool()>& done, int ms) {
    // The condition is checked before the clock, so a condition that is already true returns true
    // at once. A timeout returns false without a final poll. Each polling round is followed by a
    // 200-microsecond pause.
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (Clock::now() > end) return false;
      for (const int32_t i : indexes) Poll(i);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  std::string CommandText() const {
    std::string t;
    // Gives the card's received commands as "user:hex " pairs, used in failure messages.
    for (const auto& c : card->Commands()) t += std::to_string(c.User) + ":" + c.Hex + " ";
    return t;
  }

  int CommandsTo(int user, const std::string& hex) const {
    int n = 0;
    for (const auto& c : card->Commands())
      if (c.User == user && c.Hex == hex) ++n;
    return n;
  }

  // Each test gets its own fake root, emulator, and per-index streams and open replies. All of
  // these start empty.
  TFakeSystemRoot root;
  std::unique_ptr<TUsbCardEmulator> card;
  std::string skipped;
  std::map<int32_t, TStream> streams;
  std::map<int32_t, std::string> opened;
};

// The tests where several threads meet in the library (the callers' and the card's reader
// thread); the sanitizer runs pick them by name.
class UsbThreads : public UsbExports {};

// A system that lists USB cards through its own device manager never sees the emulated card:
// there the test skips (tests/expected-skips.txt says where). Elsewhere a card that does not
// start fails the test.
#define VQ_START_CARD(...)                                                                           \
  do {                                                                                               \
    if (!vq::test::UsbCardsComeFromTheSystemTree()) GTEST_SKIP() << vq::test::kUsbCardsFromTheSystem; \
    ASSERT_TRUE(StartCard(__VA_ARGS__)) << skipped;                                                  \
  } while (false)

// Where the system has no card (Windows under Wine, a build machine) the enumeration answers
// without a failure and a USB name gives the lookup's text.
TEST(UsbExportsOnThisSystem, EnumerationWithoutCardsAnswersSanely) {
  // No fake root is set here, so the enumeration looks at the real system.
  TestApi api;
  ASSERT_NO_FATAL_FAILURE(api.Load());
  char list[2048] = {};
  // Bit 2 of the result must stay clear. If it is set, the enumeration's error text is printed.
  EXPECT_EQ(api.Multi_EnumerateDevices(list, 255) & 2, 0) << api.Multi_GetEnumerateDevicesErrorMsg();
  if (Contains(list, "USB: ")) GTEST_SKIP() << "a card is attached: " << list;
  char b[VQ_TEXT_BUFFER_SIZE + 1] = "USB: 12345678";
  EXPECT_EQ(api.Multi_OpenConnection(0, b, 0), 0);
  // The text depends on whether the system lists any card at all, so either reply is accepted.
  EXPECT_TRUE(std::string(b) == "V+Q Device USB: 12345678 not found" || std::string(b) == "No V+Q Devices found") << b;
}

TEST_F(UsbExports, EnumerationListsSerialPortsThenHidThenCdcCardsByTheirNames) {
  // Windows asks the system itself, and a fake tree needs symbolic links.
  if (!vq::test::UsbCardsComeFromTheSystemTree()) GTEST_SKIP() << vq::test::kUsbCardsFromTheSystem;
  try {
    // Adding an entry needs symbolic links. An exception here means the fake tree cannot be built.
    root.AddSerialPort("ttyS0", "/dev/null");
  } catch (const std::exception& e) {
    FAIL() << "no fake system tree here: " << e.what();
  }
  // The serial port path begins with the fake root, for example <root>/dev/ttyS0, which proves the
  // fake tree was read.
  ASSERT_TRUE(Contains(List(1), root.Root())) << "the enumeration did not read the fake system tree";
  root.AddCdc("ttyACM0", "/dev/null", 0x2341, 0x0043, "UNKNOWN1");  // not a card: a serial port
  root.AddCdc("ttyACM1", "/dev/null", kEspVid, kEspPid, "00C0FFEE");
  root.AddCdc("ttyACM2", "/dev/null", kCfVid, kCfPid, "00BEEF01_Bench 3");
  root.AddHid("hidraw0", "/dev/null", 0xC1CA, 0x0003, "00ABCDEF");
  const std::string dev = root.Root() + "/dev/";
  // Serial ports come first: the CDC entry with a foreign id pair, then ttyS0. HID cards come
  // next, then CDC cards. A serial number with an underscore is listed by the part after it, so
  // "00BEEF01_Bench 3" becomes "Bench 3".
  EXPECT_EQ(List(255), dev + "ttyACM0," + dev + "ttyS0,USB: 00ABCDEF,USB: 00C0FFEE,Bench 3");
  EXPECT_EQ(List(1), dev + "ttyACM0," + dev + "ttyS0");
  EXPECT_EQ(List(2), "USB: 00ABCDEF,USB: 00C0FFEE,Bench 3");
  EXPECT_EQ(List(4), "");
  EXPECT_EQ(api.Multi_GetEnumerateDevicesErrorMsg(), nullptr);

  // A name that is not listed, and a system without any card.
  EXPECT_EQ(Open(0, "USB: 12345678"), 0);
  EXPECT_EQ(opened[0], "V+Q Device USB: 12345678 not found");
  TFakeSystemRoot empty;
  // With an empty root, the same open gives the "none found" text instead of the "not found" one.
  SetEnv("VQ_SYSTEM_ROOT", empty.Root());
  EXPECT_EQ(List(255), "");
  EXPECT_EQ(Open(0, "USB: 12345678"), 0);
  EXPECT_EQ(opened[0], "No V+Q Devices found");
}

// One user opens and closes again and again while three others stream: the others' streams
// go on without a gap, whoever owns the card's thread at the moment.
TEST_F(UsbThreads, OneUserComesAndGoesWhileThreeStreamWithoutLoss) {
  VQ_START_CARD(TEmulatedPeer::ESP, 4, 4);
  root.AddCdc("ttyACM0", card->DevicePath(), kEspVid, kEspPid, "00C0FFEE");
  // Source 0 exists from the start, and each CreateMultiSource returns the next index: 1, 2, 3.
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(api.CreateMultiSource(), i);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Open(i, "USB: 00C0FFEE"), 1) << opened[i];
  std::atomic<bool> done{false};
  std::atomic<int> cycles{0}, failures{0};
  std::string lastFailure;
  // The churn thread opens, polls once and closes source 3 two hundred times. Meanwhile the main
  // thread polls 0 to 2 until churn reports done.
  std::thread churn([&] {
    for (int n = 0; n < 200; ++n) {
      char b[VQ_TEXT_BUFFER_SIZE + 1] = "USB: 00C0FFEE";
      if (api.Multi_OpenConnection(3, b, 0) != 1) {
        ++failures;
        lastFailure = b;
      }
      char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
      api.Multi_GetReport(3, line);
      api.Multi_CloseConnection(3);
      ++cycles;
    }
    done = true;
  });
  ReadUntil({0, 1, 2}, [&] { return done.load(); }, 200000);
  churn.join();
  EXPECT_EQ(cycles.load(), 200);
  EXPECT_EQ(failures.load(), 0) << lastFailure;
  const long long s0 = streams[0].measurements;
  // Twenty more measurements on source 0 after the churn show the stream survived the last close
  // of source 3.
  ASSERT_TRUE(ReadUntil({0, 1, 2}, [&] { return streams[0].measurements >= s0 + 20; }, 10000));
  for (int i = 0; i < 3; ++i) {
    EXPECT_GT(streams[i].measurements, 100) << i;
    EXPECT_EQ(streams[i].gaps, 0) << "source " << i;
    // The message reads front() only when the check fails, that is, when the list is not empty.
    EXPECT_TRUE(streams[i].replies.empty()) << i << ": " << streams[i].replies.front().second;
  }
}

TEST_F(UsbExports, OneEspUserStreamsTenThousandLinesWithoutLoss) {
  // This card uses 24 channels at interval index 1, and must deliver 10000 gap-free measurements
  // within 60 seconds.
  VQ_START_CARD(TEmulatedPeer::ESP, 24, 1);
  root.AddCdc("ttyACM0", card->DevicePath(), kEspVid, kEspPid, "00C0FFEE");
  ASSERT_EQ(List(2), "USB: 00C0FFEE");
  ASSERT_EQ(Open(0, "USB: 00C0FFEE"), 1) << opened[0];
  // The serial number is the listed name read as hex: "00C0FFEE" gives 0x00C0FFEE.
  EXPECT_EQ(api.Multi_GetSerialNumber(0), 0x00C0FFEE);
  ASSERT_TRUE(ReadUntil({0}, [&] { return streams[0].measurements >= 10000; }, 60000))
      << streams[0].measurements << " measurements";
  EXPECT_EQ(streams[0].gaps, 0);
  EXPECT_TRUE(streams[0].replies.empty()) << streams[0].replies.front().second;
  // The card's version line names the library as the same card's line over a serial line does.
  const std::string& version = streams[0].lines.front();
  // The first line is the card's version line, code 7001. Take skips lines whose first character
  // is '7' or above, so it does not count as a measurement.
  EXPECT_EQ(version.rfind("7001", 0), 0u) << version;
  const std::string software = std::string(" / SW: ") + api.Multi_GetDLLVersion();
  EXPECT_TRUE(version.size() > software.size() && version.ends_with(software)) << version;
  EXPECT_EQ(card->LoggedInUsers(), std::vector<int>{1});
}

TEST_F(UsbThreads, FourSourcesShareOneCardThroughOneReaderThread) {
  VQ_START_CARD(TEmulatedPeer::ESP, 4, 4);
  root.AddCdc("ttyACM0", card->DevicePath(), kEspVid, kEspPid, "00C0FFEE");
  // The thread count before any open. Four sources on one card must add exactly one thread.
  const int before = ThreadCount();
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(api.CreateMultiSource(), i);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Open(i, "USB: 00C0FFEE"), 1) << i << ": " << opened[i];
  EXPECT_EQ(ThreadCount(), before + 1) << "one reader thread for the card";
  ASSERT_TRUE(ReadUntil({0, 1, 2, 3}, [&] {
    for (int i = 0; i < 4; ++i)
      if (streams[i].measurements < 100) return false;
    return true;
  }, 20000));
  auto users = card->LoggedInUsers();
  EXPECT_EQ(users.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(streams[i].gaps, 0) << "source " << i << " got another user's data or lost some";
    EXPECT_TRUE(streams[i].replies.empty()) << i << ": " << streams[i].replies.front().second;
  }
  // A command goes to the card user of the source that sent it.
  char cmd[8] = {'\x85', '\x42', '\x01'};
  ASSERT_EQ(api.Multi_SendCommand(2, cmd, 3), 1) << cmd;
  ASSERT_TRUE(ReadUntil({0, 1, 2, 3}, [&] {
    for (const auto& c : card->Commands())
      if (c.Hex == "8542" "01") return true;
    return false;
  }, 5000));
  int reached = 0;
  for (const auto& c : card->Commands())
    if (c.Hex == "854201") reached = c.User;
  EXPECT_NE(reached, 0);

  for (int i = 0; i < 4; ++i) api.Multi_CloseConnection(i);
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (ThreadCount() > before && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ThreadCount(), before) << "the reader thread is gone after the last close";
  EXPECT_TRUE(card->LoggedInUsers().empty()) << CommandText();
}

TEST_F(UsbExports, UserIdTakenIsRefusedWithoutDisturbingItsUser) {
  VQ_START_CARD(TEmulatedPeer::ESP, 4, 4);
  root.AddCdc("ttyACM0", card->DevicePath(), kEspVid, kEspPid, "00C0FFEE");
  ASSERT_EQ(api.CreateMultiSource(), 1);
  // The USERID=2 prefix asks for card user 2. A second source asking for the same id is refused.
  ASSERT_EQ(Open(0, "USERID=2 USB: 00C0FFEE"), 1) << opened[0];
  ASSERT_TRUE(ReadUntil({0}, [&] { return streams[0].measurements >= 20; }, 10000));
  EXPECT_EQ(Open(1, "USERID=2 USB: 00C0FFEE"), 0);
  EXPECT_TRUE(Contains(opened[1], "oo many users") || Contains(opened[1], "already in use")) << opened[1];
  const long long seen = streams[0].measurements;
  ASSERT_TRUE(ReadUntil({0}, [&] { return streams[0].measurements >= seen + 50; }, 10000));
  EXPECT_EQ(streams[0].gaps, 0);
  EXPECT_EQ(card->LoggedInUsers(), std::vector<int>{2});
  // The refused open must not have sent 8560 to user 2, whose stream goes on without a gap.
  EXPECT_EQ(CommandsTo(2, "8560"), 0) << "the refused source stopped user 2";

  // The login brought the version already: the first version command is answered without
  // going to the card, the next one goes.
  char version[4] = {'\x01'};
  EXPECT_EQ(api.Multi_SendCommand(0, version, 1), 1);
  EXPECT_EQ(api.Multi_SendCommand(0, version, 1), 1);
  // Two version commands result in exactly one 01 reaching user 2, because the first is answered
  // from what the login already brought.
  ASSERT_TRUE(ReadUntil({0}, [&] { return CommandsTo(2, "01") >= 1; }, 5000)) << CommandText();
  EXPECT_EQ(CommandsTo(2, "01"), 1) << CommandText();
}

TEST_F(UsbThreads, OwnerLeavesAndTheOthersGoOnWithoutAGap) {
  VQ_START_CARD(TEmulatedPeer::ESP, 4, 4);
  root.AddCdc("ttyACM0", card->DevicePath(), kEspVid, kEspPid, "00C0FFEE");
  ASSERT_EQ(api.CreateMultiSource(), 1);
  ASSERT_EQ(api.CreateMultiSource(), 2);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Open(i, "USB: 00C0FFEE"), 1) << opened[i];
  ASSERT_TRUE(ReadUntil({0, 1, 2}, [&] { return streams[1].measurements >= 30 && streams[2].measurements >= 30; }, 10000));
  // Source 0 was opened first. After it closes, the other two each get 100 more gap-free
  // measurements, and two card users stay logged in.
  api.Multi_CloseConnection(0);
  const long long s1 = streams[1].measurements, s2 = streams[2].measurements;
  ASSERT_TRUE(ReadUntil({1, 2}, [&] { return streams[1].measurements >= s1 + 100 && streams[2].measurements >= s2 + 100; }, 10000));
  EXPECT_EQ(streams[1].gaps, 0);
  EXPECT_EQ(streams[2].gaps, 0);
  EXPECT_TRUE(streams[1].replies.empty()) << streams[1].replies.front().second;
  EXPECT_EQ(card->LoggedInUsers().size(), 2u);
}

// A card user that streams for nobody (a program that crashed) is switched to and stopped
// once; the source's own user is not disturbed.
TEST_F(UsbExports, OrphanedCardUserIsStoppedOnce) {
  VQ_START_CARD(TEmulatedPeer::ESP, 4, 4);
  root.AddCdc("ttyACM0", card->DevicePath(), kEspVid, kEspPid, "00C0FFEE");
  // Card user 3 streams with no source behind it. Opening source 0 must send it exactly one 8560
  // and leave only user 1 logged in.
  card->HoldOrphanUser(3);
  ASSERT_EQ(Open(0, "USB: 00C0FFEE"), 1) << opened[0];
  ASSERT_TRUE(ReadUntil({0}, [&] { return streams[0].measurements >= 50 && card->LoggedInUsers().size() == 1; }, 10000))
      << CommandText();
  EXPECT_EQ(CommandsTo(3, "8560"), 1) << CommandText();
  EXPECT_EQ(streams[0].gaps, 0);
  EXPECT_EQ(card->LoggedInUsers(), std::vector<int>{1});
}

TEST_F(UsbExports, SilenceIsReportedAndTheBacklogFollowsWithoutLossOrRepeat) {
  VQ_START_CARD(TEmulatedPeer::ESP, 4, 4);
  root.AddCdc("ttyACM0", card->DevicePath(), kEspVid, kEspPid, "00C0FFEE");
  ASSERT_EQ(Open(0, "USB: 00C0FFEE"), 1) << opened[0];
  ASSERT_TRUE(ReadUntil({0}, [&] { return streams[0].measurements >= 30; }, 10000));
  // While the card is silent, the stream must carry the interruption reply. Once the card sends
  // again, 200 more measurements must follow with no gap.
  card->GoSilent(true);
  ASSERT_TRUE(ReadUntil({0}, [&] { return streams[0].HasReply("UsbDevice: Data transfer interrupted. Please wait..."); }, 10000))
      << (streams[0].replies.empty() ? std::string("no reply") : std::to_string(streams[0].replies.back().first) + " " + streams[0].replies.back().second);
  card->GoSilent(false);
  const long long seen = streams[0].measurements;
  ASSERT_TRUE(ReadUntil({0}, [&] { return streams[0].measurements >= seen + 200; }, 15000)) << [&] {
    std::string s = "seen " + std::to_string(seen) + " now " + std::to_string(streams[0].measurements) + "\n";
    for (const auto& c : card->Commands()) s += std::to_string(c.User) + ":" + c.Hex + " ";
    for (const auto& r : streams[0].replies) s += "\n" + std::to_string(r.first) + " " + r.second;
    return s;
  }();
  EXPECT_EQ(streams[0].gaps, 0) << CommandText();
  bool continued = false;
  // At least one command sent to the card must start with 0473.
  for (const auto& c : card->Commands()) continued = continued || c.Hex.rfind("0473", 0) == 0;
  EXPECT_TRUE(continued) << "the continuation asks for the resumption address" << [&] {
    std::string s;
    for (const auto& c : card->Commands()) s += std::to_string(c.User) + ":" + c.Hex + " ";
    for (const auto& r : streams[0].replies) s += "\n" + std::to_string(r.first) + " " + r.second;
    return s;
  }();
}

TEST_F(UsbExports, VanishedCardGivesSevenAndStreamsAgainUnderAnotherNumber) {
  VQ_START_CARD(TEmulatedPeer::ESP, 4, 4);
  root.AddCdc("ttyACM0", card->DevicePath(), kEspVid, kEspPid, "00C0FFEE");
  ASSERT_EQ(Open(0, "USB: 00C0FFEE"), 1) << opened[0];
  ASSERT_TRUE(ReadUntil({0}, [&] { return streams[0].measurements >= 30; }, 10000));
  card->Vanish();
  // Removing the entry together with the card must produce result 7 with the connector text. The
  // card then comes back under ttyACM3 with the same serial, and the same source streams again.
  root.Remove("ttyACM0");
  ASSERT_TRUE(ReadUntil({0}, [&] {
    for (const auto& r : streams[0].replies)
      if (r.first == 7 && r.second == "No connection to USB device. Please check connector") return true;
    return false;
  }, 15000)) << [&] {
    std::string s;
    for (const auto& r : streams[0].replies) s += "\n" + std::to_string(r.first) + " " + r.second;
    return s;
  }();
  std::string error;
  ASSERT_TRUE(card->Reappear(error)) << error;
  root.AddCdc("ttyACM3", card->DevicePath(), kEspVid, kEspPid, "00C0FFEE");
  const long long seen = streams[0].measurements;
  ASSERT_TRUE(ReadUntil({0}, [&] { return streams[0].measurements >= seen + 50; }, 15000));
}

// A card that never sends fails the open with the reason: a ColdFire card as a hardware fault
// once its reader gives up, a ptESP card when its login's own deadline has passed.
TEST_F(UsbExports, CardThatNeverSendsData) {
  VQ_START_CARD(TEmulatedPeer::Coldfire, 4, 4);
  root.AddCdc("ttyACM0", card->DevicePath(), kCfVid, kCfPid, "00BEEF01");
  card->GoSilent(true);
  // A silent ColdFire card fails the open with the hardware text.
  EXPECT_EQ(Open(0, "USB: 00BEEF01"), 0);
  EXPECT_EQ(opened[0], "UsbDevice does not send measurement data: Please check measurement hardware!");

  // The first emulator is dropped before the second one starts. The old entry is removed, so only
  // the ESP card is listed.
  card.reset();
  VQ_START_CARD(TEmulatedPeer::ESP, 4, 4);
  root.Remove("ttyACM0");
  root.AddCdc("ttyACM1", card->DevicePath(), kEspVid, kEspPid, "00C0FFEE");
  card->GoSilent(true);
  const auto start = Clock::now();
  EXPECT_EQ(Open(0, "USB: 00C0FFEE"), 0);
  EXPECT_EQ(opened[0], "UsbDevice: Login to V+Q device expired");
  // A silent ESP card fails with the login-expired text in under 8 seconds.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
}

// Garbage between reports is skipped, said once in the stream as a 7F21 line, and costs no
// measurement.
TEST_F(UsbExports, GarbageIsReportedInTheStreamAndCostsNoMeasurement) {
  for (const TEmulatedPeer peer : {TEmulatedPeer::ESP, TEmulatedPeer::Coldfire}) {
    SCOPED_TRACE(peer == TEmulatedPeer::ESP ? "ESP" : "ColdFire");
    // Each peer kind starts with empty streams and a fresh ttyACM0 entry, since the previous round
    // left its entry behind.
    streams.clear();
    VQ_START_CARD(peer, 4, 4);
    root.Remove("ttyACM0");
    root.AddCdc("ttyACM0", card->DevicePath(), peer == TEmulatedPeer::ESP ? kEspVid : kCfVid,
                peer == TEmulatedPeer::ESP ? kEspPid : kCfPid, "00C0FFEE");
    ASSERT_EQ(Open(0, "USB: 00C0FFEE"), 1) << opened[0];
    ASSERT_TRUE(ReadUntil({0}, [&] { return streams[0].measurements >= 30; }, 10000));
    card->SendGarbage(40);
    const long long seen = streams[0].measurements;
    ASSERT_TRUE(ReadUntil({0}, [&] { return streams[0].measurements >= seen + 50; }, 10000));
    int notices = 0;
    // The notice is counted among both lines and replies, because Take files it by its result. Its
    // leading '7' keeps it out of the measurement count, so the gap check does not see it.
    for (const auto& line : streams[0].lines) notices += line.rfind("7F21", 0) == 0 ? 1 : 0;
    for (const auto& r : streams[0].replies) notices += r.second.rfind("7F21", 0) == 0 ? 1 : 0;
    EXPECT_EQ(notices, 1) << CommandText();
    EXPECT_EQ(streams[0].gaps, 0);
    api.Multi_CloseConnection(0);
    card.reset();
  }
}

TEST_F(UsbExports, RestartedCardSaysDataWereLost) {
  VQ_START_CARD(TEmulatedPeer::ESP, 4, 4);
  root.AddCdc("ttyACM0", card->DevicePath(), kEspVid, kEspPid, "00C0FFEE");
  ASSERT_EQ(Open(0, "USB: 00C0FFEE"), 1) << opened[0];
  ASSERT_TRUE(ReadUntil({0}, [&] { return streams[0].measurements >= 30; }, 10000));
  card->Restart();
  // After a restart the stream must say "Data lost!" and then deliver 30 more measurements.
  ASSERT_TRUE(ReadUntil({0}, [&] { return streams[0].HasReply("Data lost!"); }, 20000));
  const long long seen = streams[0].measurements;
  ASSERT_TRUE(ReadUntil({0}, [&] { return streams[0].measurements >= seen + 30; }, 15000));
}

TEST_F(UsbExports, ColdfireCardStreamsAndIsNotShared) {
  VQ_START_CARD(TEmulatedPeer::Coldfire, 4, 4);
  root.AddCdc("ttyACM0", card->DevicePath(), kCfVid, kCfPid, "00BEEF01_Bench 3");
  ASSERT_EQ(api.CreateMultiSource(), 1);
  // The card is opened by the name after the underscore in its serial. A second source is refused
  // because a ColdFire card is not shared.
  ASSERT_EQ(Open(0, "Bench 3"), 1) << opened[0];
  ASSERT_TRUE(ReadUntil({0}, [&] { return streams[0].measurements >= 200; }, 15000));
  EXPECT_EQ(streams[0].gaps, 0);
  EXPECT_TRUE(streams[0].replies.empty()) << streams[0].replies.front().second;
  EXPECT_EQ(Open(1, "Bench 3"), 0);
  EXPECT_EQ(opened[1], "Error open V+Q device \"Bench 3\": USB device is already in use");
}

}  // namespace
