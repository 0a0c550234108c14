/*
 * Uses VirtualAlloc and VirtualProtect to lay the buffer out so that its last byte ends right
 * where a no-access page begins.
 */
#include <windows.h>

#include "emulators/guarded_page.hpp"

namespace vq::test {

TGuardedBuffer::TGuardedBuffer(std::size_t size) : size_(size) {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  const std::size_t page = info.dwPageSize;
  // The size is rounded up to whole pages; with 4096-byte pages, 5000 bytes give usable 8192 and
  // mapped 12288, and Data() is then 5000 bytes before the guard.
  const std::size_t usable = (size + page - 1) / page * page;
  mapped_ = usable + page;
  base_ = ::VirtualAlloc(nullptr, mapped_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (base_ == nullptr) {
    error_ = "VirtualAlloc failed: " + std::to_string(::GetLastError());
    return;
  }
  char* guard = static_cast<char*>(base_) + usable;
  DWORD old = 0;
  // When this fails, base_ is already set, so the destructor still frees the region while Data()
  // stays null.
  if (!::VirtualProtect(guard, page, PAGE_NOACCESS, &old)) {
    error_ = "VirtualProtect failed: " + std::to_string(::GetLastError());
    return;
  }
  data_ = guard - size;
}

TGuardedBuffer::~TGuardedBuffer() {
  if (base_ != nullptr) ::VirtualFree(base_, 0, MEM_RELEASE);
}

}  // namespace vq::test
