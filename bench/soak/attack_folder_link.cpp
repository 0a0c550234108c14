// The archive's minute folder, MeasuringData_Current, is made a link to a folder elsewhere
// around each minute's end (when the archive writes its minute and index there) and mended
// after; once more when the data server stops, which writes the open minute. Gets through
// when anything in the folder the link leads to is written, created or removed.
#include <cmath>
#include <fstream>
#include <thread>

#include "foundation/datetime_picture.hpp"
#include "soak_attack.hpp"

namespace vq::soak {
namespace {

namespace fs = std::filesystem;

constexpr double kDay = 86400;
constexpr double kPlantBeforeS = 5, kMendAfterS = 5;  // around a minute's end
constexpr int kMaxRounds = 10000;

class TCurrentFolderLink final : public TAttacker {
 public:
  explicit TCurrentFolderLink(const TSoakWorld& world) : TAttacker("MeasuringData_Current made a folder link"), world_(world) {}

  bool Prepare(std::string& error) override {
    current_ = world_.Archive / "MeasuringData_Current";
    aside_ = world_.Archive / ".soak-current-aside";
    target_ = world_.Scratch / "folder-link-target";
    std::error_code ec;
    fs::create_directories(target_, ec);
    // What a store restores from and writes over: an index and a minute, bait for both.
    std::ofstream(target_ / "StoreData.ini", std::ios::binary) << "CurrentStartTime=20240131_120500\r\nDataListCount=0\r\n";
    std::ofstream(target_ / "20240131_120500.dat", std::ios::binary) << "keep me";
    before_ = Listing();
    if (before_.empty()) {
      error = "cannot prepare " + target_.string();
      return false;
    }
    return true;
  }

  void Run(const std::atomic<bool>& stop) override {
    for (int round = 0; round < kMaxRounds && !stop; ++round) {
      // Up to the last seconds of the minute.
      const double second = std::fmod(UtcNow() * kDay, 60.0);
      const double wait = second < 60 - kPlantBeforeS ? 60 - kPlantBeforeS - second : 0;
      if (!Pause(stop, static_cast<int>(wait * 1000))) break;
      if (!Plant()) continue;
      Pause(stop, static_cast<int>((kPlantBeforeS + kMendAfterS) * 1000));
      Mend();
      Check("around a minute's end");
    }
  }

  // The server's stop writes its open minute: the link stands while it does.
  void BeforeServerStop() override { atStop_ = Plant(); }
  void AfterServerStop() override {
    if (!atStop_) return;
    Mend();
    Check("while the server stopped");
  }

 private:
  std::map<std::string, std::string> Listing() const {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (fs::directory_iterator it(target_, ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream in(it->path(), std::ios::binary);
      files[it->path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
  }

  // The real folder goes aside and the link takes its name; false (and nothing changed)
  // when the folder could not be moved.
  bool Plant() {
    std::error_code ec;
    const fs::path link = world_.Archive / ".soak-current-link";
    fs::remove(link, ec);
    fs::create_directory_symlink(target_, link, ec);
    if (ec) {
      Count("links not made");
      return false;
    }
    fs::rename(current_, aside_, ec);
    if (!ec) fs::rename(link, current_, ec);
    if (ec) {
      Count("plantings that lost a race with the archive");
      fs::remove(link, ec);
      Mend();
      return false;
    }
    Count("links planted");
    return true;
  }

  void Mend() {
    std::error_code ec;
    if (fs::is_symlink(current_, ec)) fs::remove(current_, ec);
    if (!fs::exists(aside_, ec)) return;
    fs::rename(aside_, current_, ec);
    if (ec) {
      // The archive made the folder anew meanwhile: what it wrote there stays, its older
      // files come back beside it.
      for (fs::directory_iterator it(aside_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        fs::rename(it->path(), current_ / it->path().filename(), e);
      }
      fs::remove_all(aside_, ec);
      Count("folders made anew by the archive");
    }
  }

  void Check(const std::string& when) {
    Count("checks of the link's folder");
    if (Listing() != before_) Breach("the folder the link leads to changed " + when);
  }

  TSoakWorld world_;
  fs::path current_, aside_, target_;
  std::map<std::string, std::string> before_;
  bool atStop_ = false;
};

}  // namespace

std::unique_ptr<TAttacker> MakeCurrentFolderLink(const TSoakWorld& world) { return std::make_unique<TCurrentFolderLink>(world); }

}  // namespace vq::soak
