// A slow but alive reader of the archive: an "ARCHIVE:" source of the application that takes
// its lines in bursts with pauses between, once a round for longer than a request's answer
// is waited for, over two hours of numbered entries, far more than its buffer and the
// sockets between hold. Gets through (as a fault of ours, not the reader's) when a round
// ends without every entry once and in order.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "foundation/datetime_picture.hpp"
#include "protocol/archive_record.hpp"
#include "protocol/report_payload.hpp"
#include "soak_attack.hpp"
#include "transport/server/tcp_receiver.hpp"
#include "vq_api.hpp"

namespace vq::soak {
namespace {

namespace fs = std::filesystem;

constexpr int kHours = 2;
constexpr int kRecordsPerHour = 10;      // minutes, as the archive writes them
constexpr int kEntriesPerRecord = 1000;  // 10000 entries of 240 bytes an hour: 2.4 MB
constexpr int kBurst = 2000;             // lines taken at once
constexpr int kBreatherMs = 1000;        // between bursts
constexpr int kNoLineMs = 120000;        // a round that brings nothing for this long is stuck
constexpr int kMaxRounds = 10000;

class TSlowArchiveReader final : public TAttacker {
 public:
  explicit TSlowArchiveReader(const TSoakWorld& world) : TAttacker("slow ARCHIVE: reader"), world_(world), api_(*world.Api) {}

  bool Prepare(std::string& error) override {
    source_ = api_.CreateMultiSource();  // its own, beside the soak's source 0
    const fs::path folder = world_.Archive / "MeasuringData_Archive";
    std::error_code ec;
    fs::create_directories(folder, ec);
    const double first = std::floor(UtcNow() * 24.0) / 24.0 - 28.0 / 24;
    for (int h = 0; h < kHours; ++h) {
      const double hour = first + h / 24.0;
      std::string bytes;
      for (int r = 0; r < kRecordsPerHour; ++r) {
        TArchiveRecord record{hour + r / 1440.0, hour + (r + 1) / 1440.0 - 1.0 / 86400, {}};
        for (int e = 0; e < kEntriesPerRecord; ++e) {
          std::string text = "SOAK " + std::to_string(h) + " " + std::to_string(r * kEntriesPerRecord + e) + " ";
          text.resize(240, '.');
          const auto payload = BuildReportPayload(0x7FF4, text);
          const auto entry = ArchiveEntryFor(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
          if (!entry) {
            error = "a 7FF4 report is not archived: no entries to plant";
            return false;
          }
          record.Data += *entry;
        }
        bytes += EncodeArchiveRecord(record);
      }
      std::ofstream(folder / ArchiveFileNameFor(hour), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    connection_ = "ARCHIVE:" + world_.ServerIp + ":" + std::to_string(world_.ArchivePort) + " " +
                  FormatDateTimePicture("yyyymmdd_hhnnss", first) + ";" +
                  FormatDateTimePicture("yyyymmdd_hhnnss", first + (kHours - 1) / 24.0 + 59.0 / 1440);
    return true;
  }

  void Run(const std::atomic<bool>& stop) override {
    for (int round = 0; round < kMaxRounds && !stop; ++round) {
      Round(stop);
      api_.Multi_CloseConnection(source_);
      Pause(stop, 500);
    }
  }

  void BeforeServerStop() override { api_.Multi_CloseConnection(source_); }

 private:
  void Round(const std::atomic<bool>& stop) {
    char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
    std::snprintf(line, sizeof line, "%s", connection_.c_str());
    if (api_.Multi_OpenConnection(source_, line, 0) != 1) {
      Count("opens refused");
      Breach(std::string("the archive source did not open: ") + line);
      Pause(stop, 5000);
      return;
    }
    Count("rounds");
    long long expected = 0;  // hour * entries an hour + entry
    const long long all = static_cast<long long>(kHours) * kRecordsPerHour * kEntriesPerRecord;
    bool longPause = false;
    auto lastLine = Clock::now();
    while (!stop) {
      int taken = 0;
      while (taken < kBurst) {
        line[0] = '\0';
        const int32_t r = api_.Multi_GetReport(source_, line);
        if (line[0] == '\0') break;
        ++taken;
        const char* soak = std::strstr(line, "SOAK ");
        if (soak != nullptr) {
          int h = -1;
          long long n = -1;
          std::sscanf(soak, "SOAK %d %lld", &h, &n);
          const long long got = h * static_cast<long long>(kRecordsPerHour) * kEntriesPerRecord + n;
          if (got != expected) {
            Breach("entry " + std::to_string(got) + " where " + std::to_string(expected) + " was due");
            return;
          }
          ++expected;
          continue;
        }
        if (r == 7 && std::strcmp(line, "End of archive data") == 0) {
          Count("lines read", expected);
          if (expected == all) Count("rounds whole");
          else Breach("the archive ended after " + std::to_string(expected) + " of " + std::to_string(all) + " entries");
          return;
        }
        Count("told: " + std::string(line).substr(0, 100));
        if (r != 1) {
          Breach("the round ended after " + std::to_string(expected) + " entries with " + std::to_string(r) + " \"" + line + "\"");
          return;
        }
      }
      if (taken > 0) lastLine = Clock::now();
      if (Clock::now() - lastLine > std::chrono::milliseconds(kNoLineMs)) {
        Breach("no line for " + std::to_string(kNoLineMs / 1000) + " s after " + std::to_string(expected) + " entries");
        return;
      }
      // Once a round, after the first burst, a pause longer than an answer is waited for.
      if (!longPause && expected > 0) {
        longPause = true;
        Count("pauses longer than an answer's wait");
        Pause(stop, TVQ_TcpReceiver::kAnswerMs + 1000);
      } else {
        Pause(stop, taken > 0 ? kBreatherMs : 20);
      }
    }
    Count("rounds cut by the soak's end");
  }

  TSoakWorld world_;
  VqApi& api_;
  int32_t source_ = -1;
  std::string connection_;
};

}  // namespace

std::unique_ptr<TAttacker> MakeSlowArchiveReader(const TSoakWorld& world) { return std::make_unique<TSlowArchiveReader>(world); }

}  // namespace vq::soak
