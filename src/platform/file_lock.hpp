// A file held exclusively for as long as this object lives: the claim of a folder by one
// program. The system ends the hold when the holder exits or crashes, so a file left
// behind by a dead holder is told from one in use (posix: flock on the open file, which
// also excludes a second holder in the same process; windows: a handle that lets others
// read the file but not open it for writing).
#pragma once

#include <cstdint>
#include <string>

namespace vq::platform {

enum class TLockResult : std::uint8_t { Acquired, HeldByOther, Failed };

class ExclusiveFileLock {
 public:
  ExclusiveFileLock() = default;
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  // Opens or creates the file and takes it. text receives what the file held before
  // (with Acquired: a leftover of an earlier holder; with HeldByOther: the holder's text),
  // at most 4096 bytes. Failed leaves the mapped system error in error.
  TLockResult Acquire(const std::string& path, std::string& text, int& error);
  // Replaces the file's content; false on a write failure.
  bool Write(const std::string& text);
  // Ends the hold; with removeFile the file is deleted first, while still held.
  void Release(bool removeFile);
  bool Held() const;

 private:
  std::string path_;
  int fd_ = -1;
  void* handle_ = nullptr;  // used by platforms whose handles are pointers
};

}  // namespace vq::platform
