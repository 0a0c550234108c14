// Manual-reset event object with timed waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vq::platform {

class Event {
 public:
  // An empty name creates an unnamed event; a named one can be shared by name within the process.
  explicit Event(const std::string& name = {});
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // Waits until the event is set or timeoutMs passes; returns true when it was set.
  // kInfinite waits without limit.
  bool Wait(std::uint32_t timeoutMs);
  // Waits until the event is set or the monotonic clock reaches deadline; returns true
  // when it was set. A deadline in the past only looks at the state. One wait to an
  // absolute instant lets a paced loop neither drift nor sleep twice per period.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  bool IsSet() const;
  const std::string& Name() const { return name_; }
  // The system's handle for a vendor library that signals the event itself (a Windows
  // event handle); 0 where the system has no such handle.
  std::uintptr_t NativeHandle() const;

  static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string name_;
};

}  // namespace vq::platform
