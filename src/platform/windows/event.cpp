#include "platform/event.hpp"

#include <chrono>
#include <stdexcept>

#include "platform/system_error.hpp"
#include "platform/windows/wide_text.hpp"
#include "platform/windows/win32.hpp"

namespace vq::platform {

struct Event::Impl {
  HANDLE handle = nullptr;
};

Event::Event(const std::string& name) : impl_(std::make_unique<Impl>()), name_(name) {
  // Manual reset: a set event releases every waiter and stays set until Reset, which
  // is what the receive events of the sources rely on.
  const std::wstring wide = win::Widen(name);
  impl_->handle = CreateEventW(nullptr, TRUE, FALSE, name.empty() ? nullptr : wide.c_str());
  if (impl_->handle == nullptr) {
    const int error = LastSystemError();
    throw std::runtime_error("CreateEvent(" + name + ") failed: (" + std::to_string(error) +
                             ")=" + SystemErrorText(error));
  }
}

Event::~Event() {
  if (impl_ && impl_->handle != nullptr) CloseHandle(impl_->handle);
}

void Event::Set() { SetEvent(impl_->handle); }

void Event::Reset() { ResetEvent(impl_->handle); }

std::uintptr_t Event::NativeHandle() const { return reinterpret_cast<std::uintptr_t>(impl_->handle); }

bool Event::IsSet() const { return WaitForSingleObject(impl_->handle, 0) == WAIT_OBJECT_0; }

bool Event::Wait(std::uint32_t timeoutMs) {
  const DWORD timeout = timeoutMs == kInfinite ? INFINITE : static_cast<DWORD>(timeoutMs);
  return WaitForSingleObject(impl_->handle, timeout) == WAIT_OBJECT_0;
}

bool Event::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  // The wait takes whole relative milliseconds: rounded up, so that one wait normally
  // covers the deadline; an early return (timer granularity) waits for the rest.
  using namespace std::chrono;
  for (;;) {
    const auto now = steady_clock::now();
    DWORD timeout = 0;
    if (deadline > now) {
      const auto left = ceil<milliseconds>(deadline - now).count();
      timeout = left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
    }
    if (WaitForSingleObject(impl_->handle, timeout) == WAIT_OBJECT_0) return true;
    if (timeout == 0 || steady_clock::now() >= deadline) return false;
  }
}

}  // namespace vq::platform
