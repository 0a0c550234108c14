// Everything the stress's sources connect to, set up before the workers start: emulated
// serial, USB and network cards (programs of their own), the CAN adapter's and the companion
// library's stand-ins, recordings to replay, and another program serving a source and its
// archive over TCP. A kind this machine cannot run is left out and said so.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "emulators/child_process.hpp"
#include "emulators/fake_system_root.hpp"
#include "platform/dynamic_library.hpp"
#include "vq_api.hpp"

namespace vq::stress {

class TWorld {
 public:
  // Folder for every file the library writes during the run.
  explicit TWorld(std::filesystem::path scratch);
  ~TWorld();

  // Starts what the library does not load itself (before the library is loaded, since the
  // stand-ins must be found among the loaded libraries); notes go to stdout. The programs
  // beside the stress end by themselves after `lifetimeSeconds`, should the stress die first.
  void Start(long lifetimeSeconds);
  // What did not start, each with its cause: every kind of source belongs to the run, and a
  // run without one would pass without stressing it.
  const std::vector<std::string>& SetupFailures() const { return setupFailures_; }
  // After the library is loaded: recordings made by the library itself.
  void Prepare(VqApi& api);
  void Stop();

  const std::filesystem::path& Scratch() const { return scratch_; }
  std::filesystem::path OutputFolder() const { return scratch_ / "out"; }
  // A connection string that should open, of a kind picked at random.
  std::string GoodConnection(std::mt19937_64& random) const;
  // One that must fail with a message (or, for a few, open something harmless).
  std::string BadConnection(std::mt19937_64& random) const;
  // "IP:port" of a data server that may be running (this process's own ones included).
  std::string ServerAddress(std::mt19937_64& random) const;
  // A data server this process started; the workers note theirs here.
  void NoteServerPort(std::uint16_t port);
  // Kinds of source in the run, for the log.
  const std::vector<std::string>& Kinds() const { return kinds_; }
  // The kind a connection string of the run names ("" for none of them).
  static std::string KindOf(const std::string& connection);

 private:
  // Says what did not start and counts it among the set-up failures.
  void Fail(const std::string& text);
  void StartCards();
  // Runs `vqtool emulate <args>`; the first line it prints (the card's path or address), or
  // empty when it did not start.
  std::string StartCard(const std::vector<std::string>& args);
  void StartStandIns();
  void StartServer();
  void WriteRecording();

  std::filesystem::path scratch_;
  std::string lifetime_ = "3600";
  std::vector<std::string> kinds_;
  std::vector<std::string> setupFailures_;
  std::vector<std::string> good_;  // fixed connection strings of every kind that runs
  std::vector<std::unique_ptr<test::TChildProcess>> cards_;
  std::unique_ptr<test::TFakeSystemRoot> root_;
  platform::DynamicLibrary pcan_, vqr_;
  std::unique_ptr<test::TChildProcess> server_;
  std::uint16_t serverPort_ = 0;
  std::string archiveStart_;
  std::atomic<std::uint16_t> ownPorts_[8] = {};
  std::atomic<unsigned> ownPortNext_{0};
};

}  // namespace vq::stress
