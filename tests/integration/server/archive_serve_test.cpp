// The data server's archive as a client on loopback meets it while someone with a hand in
// the archive's folder swaps an hour file for links: nothing but the archive's own records is
// ever sent, no answer tells of another file, no request waits on a FIFO, and the server
// stops. And a range whose first hours have no file is still served from its later hours.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.hpp"
#include "platform/system_error.hpp"
#include "protocol/archive_record.hpp"
#include "transport/server/archive_store.hpp"
#include "transport/server/tcp_server.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;

// A client with a loopback address of its own: its request connection, and the archive
// connection the server opens back to it, read to the end by a thread of its own.
class TArchiveClient {
 public:
  explicit TArchiveClient(std::string ip) : ip_(std::move(ip)) { listening_ = listener_.Listen(ip_, 0, 4) == 0; }
  ~TArchiveClient() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

  // The request connection; the failure's text when there is none.
  std::string Open(std::uint16_t port) {
    if (!listening_) return "no listener on " + ip_;
    const int e = platform::ConnectTcp("127.0.0.1", port, 3000, request_, ip_);
    return e == 0 ? std::string() : "no request connection: " + platform::SystemErrorText(e);
  }
  // The answer, or "<...>" for none. After an "OK" to ARCHIVE the data connection is taken
  // and read from then on.
  std::string Ask(const std::string& command, const std::string& time, int timeoutMs = 5000) {
    const std::string line = command + " " + ip_ + ":" + std::to_string(listener_.Port()) + " " + time + "\r\n";
    if (request_->WriteAll(line.data(), line.size(), 3000) != 0) return "<write failed>";
    std::string answer;
    if (request_->ReadLine(answer, 4096, timeoutMs) != 0) return "<no answer>";
    if (answer == "OK" && command == "ARCHIVE") {
      if (listener_.Accept(data_, 5000) != 0 || !data_) return "<no data connection>";
      reader_ = std::thread([this] { ReadData(); });
    }
    return answer;
  }
  // What came on the archive connection after its greeting line, once `bytes` are there or
  // nothing came for a while.
  std::string Received(std::size_t bytes) {
    for (int quiet = 0; quiet < 200; ++quiet) {
      {
        std::lock_guard<std::mutex> lock(receivedLock_);
        if (received_.size() >= bytes) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(receivedLock_);
    return received_;
  }

 private:
  void ReadData() {
    std::string greeting;
    if (data_->ReadLine(greeting, 100, 5000) != 0) return;
    char buffer[65536];
    while (!stop_) {
      std::size_t n = 0;
      if (data_->Read(buffer, sizeof buffer, n, 50) != 0) return;  // closed by the server
      std::lock_guard<std::mutex> lock(receivedLock_);
      received_.append(buffer, n);
    }
  }

  std::string ip_;
  platform::TcpListener listener_;
  bool listening_ = false;
  std::unique_ptr<platform::TcpConnection> request_;
  std::unique_ptr<platform::TcpConnection> data_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex receivedLock_;  // guards received_, filled by reader_
  std::string received_;
};

class ArchiveServe : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (std::getenv("VQ_TEST_TMP") != nullptr ? fs::path(std::getenv("VQ_TEST_TMP")) : fs::temp_directory_path()) /
            "archive_serve" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    server_.SetStorageRoot(root_.string());
    server_.SetStorageEnabled(true);
    ASSERT_TRUE(server_.StartServer(0)) << server_.ArchiveFailure();
    folder_ = root_ / std::to_string(server_.Port()) / std::string(kStoreArchiveFolder);
    fs::create_directories(folder_);
  }
  void TearDown() override { server_.StopServer(); }

  static TDateTime Hour(int hour) { return EncodeDateTime({2024, 1, 31, hour, 0, 0, 0}); }
  fs::path HourFile(int hour) const { return folder_ / ArchiveFileNameFor(Hour(hour)); }
  static void Write(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  TVQ_TcpServer server_{-1};
  fs::path root_;
  fs::path folder_;
};

// The hour file is swapped, as fast as the system allows, between the archive's own file and
// a link to a file outside it (another archive file, a text, a FIFO) while a client asks for
// the hour again and again. Every answer is one the archive's own state explains, every byte
// sent belongs to the archive's own records, and no request is left waiting.
TEST_F(ArchiveServe, AnHourFileSwappedForLinksSendsNothingButItsOwnRecords) {
  const TArchiveRecord own{Hour(12) + 1.0 / 1440, Hour(12) + 2.0 / 1440, std::string(300, 'o')};
  const std::string ownBytes = EncodeArchiveRecord(own) + EncodeArchiveRecord(own);
  struct Case {
    const char* name;
    std::string outside;  // the file the link leads to; empty: a FIFO
  };
  const Case cases[] = {
      {"archive file", EncodeArchiveRecord({Hour(12) + 1.0 / 1440, Hour(12) + 2.0 / 1440, "FOREIGN RECORD"})},
      // Its bytes 16 to 19 ("TEXT") read as a record's length would announce 1415074900.
      {"text", "A plain text file: TEXT that is no archive at all, and must not be told of."},
      {"FIFO", ""},
  };
  const std::set<std::string> explained = {
      "OK",
      "ERR no archive data",  // the name was a link when it was looked at
      "ERR sending archive data failed: " + platform::SystemErrorText(platform::syserr::kNotPlainFile),
  };
  const fs::path outside = root_ / "outside";
  const fs::path own_copy = root_ / "own.dat";
  Write(own_copy, ownBytes);
  int client = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(outside);
    if (c.outside.empty()) {
      if (std::system(("mkfifo '" + outside.string() + "' 2>/dev/null").c_str()) != 0) continue;
    } else {
      Write(outside, c.outside);
    }
    std::error_code ec;
    fs::remove(folder_ / "link");
    fs::create_symlink(outside, folder_ / "link", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    fs::remove(HourFile(12));  // a link left by the case before: copied over, it would be followed
    fs::copy_file(own_copy, HourFile(12));

    TArchiveClient peer("127.0.24." + std::to_string(++client));
    ASSERT_EQ(peer.Open(server_.Port()), "");
    ASSERT_EQ(peer.Ask("ARCHIVE", FormatArchiveStartTime(Hour(12))), "OK");

    // Each swap renames a name prepared beside it over the hour file: the name is always
    // there, now as the archive's file, now as a link.
    std::atomic<bool> swapping{true};
    std::thread swapper([&] {
      std::error_code e;
      for (int n = 0; swapping; ++n) {
        if (n % 2 == 0) {
          fs::create_symlink(outside, folder_ / "link", e);
          fs::rename(folder_ / "link", HourFile(12), e);
        } else {
          fs::create_hard_link(own_copy, folder_ / "own", e);
          fs::rename(folder_ / "own", HourFile(12), e);
        }
      }
    });
    // Asked until both sides of the swap were met a number of times (or the test proves
    // nothing), and no further once a request goes unanswered.
    std::map<std::string, int> answers;
    int served = 0, other = 0;
    for (int i = 0; i < 5000 && (served < 50 || other < 50); ++i) {
      const std::string answer = peer.Ask("GETDATA", FormatArchiveStartTime(Hour(12)));
      ++answers[answer];
      ++(answer == "OK" ? served : other);
      if (answer == "<no answer>") break;
    }
    swapping = false;
    swapper.join();
    // A request thread caught in the open of the FIFO (as it was before the open refused it)
    // is let go, so that the test ends and tells.
    if (c.outside.empty()) std::fstream(outside, std::ios::in | std::ios::out);

    for (const auto& [answer, count] : answers) EXPECT_EQ(explained.count(answer), 1u) << answer << " (" << count << "x)";
    EXPECT_GT(served, 0) << ::testing::PrintToString(answers);
    EXPECT_GT(other, 0) << ::testing::PrintToString(answers);
    // Whole records of the archive's own file, two for each hour served.
    const std::string received = peer.Received(ownBytes.size() * static_cast<std::size_t>(served));
    std::vector<TArchiveRecord> records;
    std::string error;
    EXPECT_TRUE(DecodeArchiveRecords(received, records, error)) << error;
    EXPECT_EQ(records.size(), 2u * static_cast<std::size_t>(served));
    const auto foreign = std::count_if(records.begin(), records.end(), [&](const auto& r) { return r.Data != own.Data; });
    EXPECT_EQ(foreign, 0) << "records not of the archive's own file, of " << records.size();
    fs::remove(outside);
  }
  // No request thread is left behind: the server stops.
  EXPECT_TRUE(server_.StopServer());
}

// A range whose first hours have no file is served from its first hour that has one; a range
// after every file is refused as before. GETDATA stays an answer for its one hour.
TEST_F(ArchiveServe, ARangeIsServedFromItsFirstHourWithAFile) {
  const TArchiveRecord record{Hour(12) + 1.0 / 1440, Hour(12) + 2.0 / 1440, std::string("\x02\x00\x07", 3)};
  Write(HourFile(12), EncodeArchiveRecord(record));
  // Neither a name of another form nor a link counts as an hour with a file.
  Write(folder_ / "20240131_150000.dat.tmp", EncodeArchiveRecord(record));
  std::error_code ec;
  fs::create_symlink(HourFile(12), HourFile(16), ec);

  TArchiveClient later("127.0.24.20");
  ASSERT_EQ(later.Open(server_.Port()), "");
  EXPECT_EQ(later.Ask("ARCHIVE", FormatArchiveStartTime(Hour(13))), "ERR no archive data");
  EXPECT_EQ(later.Ask("ARCHIVE", FormatArchiveStartTime(Hour(12) + 0.5 / 24)), "OK");

  TArchiveClient earlier("127.0.24.21");
  ASSERT_EQ(earlier.Open(server_.Port()), "");
  ASSERT_EQ(earlier.Ask("ARCHIVE", FormatArchiveStartTime(Hour(10))), "OK");
  EXPECT_EQ(earlier.Ask("GETDATA", FormatArchiveStartTime(Hour(10))), "ERR no archive data");
  EXPECT_EQ(earlier.Ask("GETDATA", FormatArchiveStartTime(Hour(11))), "ERR no archive data");
  EXPECT_EQ(earlier.Ask("GETDATA", FormatArchiveStartTime(Hour(12))), "OK");
  EXPECT_EQ(earlier.Received(kArchiveRecordHeaderSize + 3), EncodeArchiveRecord(record));
}

}  // namespace
}  // namespace vq
