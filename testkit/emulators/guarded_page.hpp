// Memory that ends right before a page the process may not touch: a read one byte past it
// faults at once, where an ordinary buffer would let the read run on unnoticed.
#pragma once

#include <cstddef>
#include <string>

namespace vq::test {

class TGuardedBuffer {
 public:
  // size bytes, readable and writable, the last one right before the guard page.
  explicit TGuardedBuffer(std::size_t size);
  ~TGuardedBuffer();
  TGuardedBuffer(const TGuardedBuffer&) = delete;
  TGuardedBuffer& operator=(const TGuardedBuffer&) = delete;

  // Null when the pages could not be set up; Error() then says why.
  char* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  const std::string& Error() const { return error_; }

 private:
  void* base_ = nullptr;
  std::size_t mapped_ = 0;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::string error_;
};

}  // namespace vq::test
