// Someone with a hand in the archive's folder swaps an hour file, again and again, between
// the archive's own file and a symbolic link to a file outside the archive (an archive file
// of someone else's, a plain text) or to a FIFO, while a client on its own loopback address
// asks for that hour over and over. Gets through when a byte that is not the archive's own
// is served, or a request goes unanswered (a request thread caught on the FIFO).
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "foundation/datetime_picture.hpp"
#include "platform/socket.hpp"
#include "platform/system_error.hpp"
#include "protocol/archive_record.hpp"
#include "soak_attack.hpp"

namespace vq::soak {
namespace {

namespace fs = std::filesystem;

constexpr const char* kClientIp = "127.0.0.40";
constexpr int kRoundMs = 4000;        // one round: one link target, one request connection
constexpr int kAsksPerRound = 200;    // GETDATA requests at most in a round
constexpr int kSwapMs = 2;            // between two swaps: often, without a core of its own
constexpr std::size_t kMaxRounds = 20000;

void Write(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class TArchiveLinkSwap final : public TAttacker {
 public:
  explicit TArchiveLinkSwap(const TSoakWorld& world) : TAttacker("archive hour swapped for links"), world_(world) {}

  bool Prepare(std::string& error) override {
    folder_ = world_.Archive / "MeasuringData_Archive";
    std::error_code ec;
    fs::create_directories(folder_, ec);
    // An hour a day and more before now: no hour the archive itself is writing.
    hour_ = std::floor(UtcNow() * 24.0) / 24.0 - 30.0 / 24;
    hourFile_ = folder_ / ArchiveFileNameFor(hour_);
    hourText_ = FormatArchiveStartTime(hour_);
    const TArchiveRecord own{hour_ + 1.0 / 1440, hour_ + 2.0 / 1440, std::string(300, 'o')};
    ownData_ = own.Data;
    ownCopy_ = world_.Scratch / "archive-own-hour.dat";
    Write(ownCopy_, EncodeArchiveRecord(own) + EncodeArchiveRecord(own));
    ownSize_ = fs::file_size(ownCopy_, ec);
    fs::copy_file(ownCopy_, hourFile_, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      error = "cannot plant the hour file " + hourFile_.string() + ": " + ec.message();
      return false;
    }
    const fs::path outside = world_.Scratch / "outside-archive";
    fs::create_directories(outside, ec);
    targets_ = {outside / "foreign.dat", outside / "text", outside / "fifo"};
    Write(targets_[0], EncodeArchiveRecord({hour_ + 1.0 / 1440, hour_ + 2.0 / 1440, "FOREIGN RECORD"}));
    // Its bytes 16 to 19 ("TEXT") read as a record's length would announce 1415074900.
    Write(targets_[1], "A plain text file: TEXT that is no archive at all, and must not be told of.");
    if (std::system(("mkfifo '" + targets_[2].string() + "'").c_str()) != 0) {
      error = "mkfifo " + targets_[2].string() + " failed";
      return false;
    }
    return true;
  }

  void Run(const std::atomic<bool>& stop) override {
    // One swapper for the whole soak (threads made and ended by the soak itself would blur
    // what the library's own come and go do to its memory).
    std::thread swapper([&] { Swap(stop); });
    for (std::size_t round = 0; round < kMaxRounds && !stop; ++round) {
      Round(round % targets_.size(), stop);
      Pause(stop, 200);
    }
    swapper.join();
  }

  void AfterServerStop() override {
    // A request thread caught in the open of the FIFO would be let go by a writer.
    std::fstream(targets_[2], std::ios::in | std::ios::out);
  }

 private:
  // While a round runs, swaps the hour file between a link to its target and the own file:
  // a name prepared beside it is renamed over it, so that the name is always there.
  void Swap(const std::atomic<bool>& stop) {
    const fs::path link = folder_ / ".soak-link", copy = folder_ / ".soak-own";
    std::error_code e;
    for (long long n = 0; !stop; ++n) {
      const int target = target_;
      if (target < 0) {
        idle_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (n % 2 == 0) {
        fs::create_symlink(targets_[static_cast<std::size_t>(target)], link, e);
        fs::rename(link, hourFile_, e);
      } else {
        fs::create_hard_link(ownCopy_, copy, e);
        fs::rename(copy, hourFile_, e);
      }
      ++swaps_;
      std::this_thread::sleep_for(std::chrono::milliseconds(kSwapMs));
    }
    idle_ = true;
  }

  // The answer, "<no answer>" when none came in time.
  std::string Ask(platform::TcpConnection& c, const std::string& command, std::uint16_t dataPort) {
    const std::string line = command + " " + kClientIp + ":" + std::to_string(dataPort) + " " + hourText_ + "\r\n";
    if (c.WriteAll(line.data(), line.size(), 3000) != 0) return "<write failed>";
    std::string answer;
    if (c.ReadLine(answer, 4096, 10000) != 0) return "<no answer>";
    return answer;
  }

  // What the archive connection holds now; waits up to waitMs for `wanted` bytes in all.
  static void Drain(platform::TcpConnection& data, std::string& bytes, std::size_t wanted, int waitMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(waitMs);
    char buffer[65536];
    for (;;) {
      std::size_t n = 0;
      if (data.Read(buffer, sizeof buffer, n, 0) == 0 && n > 0) {
        bytes.append(buffer, n);
        continue;
      }
      if (bytes.size() >= wanted || Clock::now() >= end) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void Round(std::size_t target, const std::atomic<bool>& stop) {
    const std::string kind = targets_[target].filename().string();
    platform::TcpListener listener;
    std::unique_ptr<platform::TcpConnection> requests, data;
    if (listener.Listen(kClientIp, 0, 4) != 0 ||
        platform::ConnectTcp(world_.ServerIp, world_.ArchivePort, 3000, requests, kClientIp) != 0) {
      Count("rounds without a connection");
      return;
    }
    std::string greeting;
    if (Ask(*requests, "ARCHIVE", listener.Port()) != "OK" || listener.Accept(data, 5000) != 0 || !data ||
        data->ReadLine(greeting, 100, 5000) != 0) {
      Count("rounds without an archive connection");
      return;
    }
    Count("rounds");
    const long long swapsBefore = swaps_;
    idle_ = false;  // before the target: only the swapper, once it saw the round end, says idle
    target_ = static_cast<int>(target);
    const std::set<std::string> explained = {
        "OK",
        "ERR no archive data",  // the name was a link when it was looked at
        "ERR sending archive data failed: " + platform::SystemErrorText(platform::syserr::kNotPlainFile),
    };
    long long served = 0;
    std::string bytes;
    const auto end = Clock::now() + std::chrono::milliseconds(kRoundMs);
    for (int i = 0; i < kAsksPerRound && Clock::now() < end && !stop; ++i) {
      const std::string answer = Ask(*requests, "GETDATA", listener.Port());
      Count("GETDATA asked (" + kind + ")");
      if (answer == "OK") {
        ++served;
        Count("served");
      } else if (explained.count(answer) != 0 || answer.rfind("ERR archive transfer in progress", 0) == 0) {
        Count("refused");
      } else if (answer == "<no answer>") {
        Breach("a GETDATA with the hour linked to " + kind + " went unanswered");
        break;
      } else if (answer == "<write failed>") {
        Count("request connection lost");  // a busy host may have taken its slot
        break;
      } else {
        Breach("answer not explained by the archive: " + answer.substr(0, 200));
      }
      Drain(*data, bytes, 0, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    target_ = -1;
    while (!idle_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Count("swaps", swaps_ - swapsBefore);
    std::error_code e;
    fs::remove(hourFile_, e);
    fs::copy_file(ownCopy_, hourFile_, e);
    // Whole records of the archive's own file, two for each hour served.
    Drain(*data, bytes, ownSize_ * static_cast<std::size_t>(served), 2000);
    std::vector<TArchiveRecord> records;
    std::string error;
    if (!DecodeArchiveRecords(bytes, records, error)) Breach("the archive connection carried bytes that are no record: " + error);
    for (const auto& r : records)
      if (r.Data != ownData_) Breach("a record not of the archive's own file was served (" + kind + ")");
    Count("records received", static_cast<long long>(records.size()));
    if (records.size() < 2 * static_cast<std::size_t>(served)) Count("records still on the way at the round's end");
  }

  TSoakWorld world_;
  fs::path folder_, hourFile_, ownCopy_;
  std::vector<fs::path> targets_;
  double hour_ = 0;
  std::string hourText_, ownData_;
  std::uintmax_t ownSize_ = 0;
  std::atomic<int> target_{-1};  // the swapper's target while a round runs, -1 between rounds
  std::atomic<bool> idle_{true};  // the swapper saw target_ at -1: it leaves the hour file alone
  std::atomic<long long> swaps_{0};
};

}  // namespace

std::unique_ptr<TAttacker> MakeArchiveLinkSwap(const TSoakWorld& world) { return std::make_unique<TArchiveLinkSwap>(world); }

}  // namespace vq::soak
