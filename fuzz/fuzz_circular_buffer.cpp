// Drives a small ring buffer with a sequence of operations taken from the input and
// compares it after every step with a plain queue that follows the same rules.
//
// Input: one byte selects the operation, the following byte(s) give its length or data.
// Invariants: the amount never exceeds the size; what is read comes out in the order it
// was written, with inserted frames never inside a partly queued frame; nothing is
// returned while the buffer-cleared flag is pending.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include "foundation/circular_buffer.hpp"

namespace {

constexpr std::uint32_t kSize = 64;

bool IsEnd(std::uint8_t b) { return b == 0xBD || b == 0xBF; }

void CheckAt(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken at line %d\n", line);
  std::abort();
}
#define Check(condition) CheckAt((condition), __LINE__)

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return pos_ >= size_; }
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string Bytes(std::size_t n) {
    n = std::min(n, size_ - pos_);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The rules of the ring buffer on an unbounded queue, without index arithmetic.
struct Model {
  std::deque<std::uint8_t> queue;
  std::string pending;
  bool cleared = false;
  bool noEOL = false;

  bool Fits(std::size_t n) const { return queue.size() + n <= kSize; }
  void Append(const std::string& s) { queue.insert(queue.end(), s.begin(), s.end()); }

  bool Write(const std::string& s) {
    if (s.size() > kSize) return false;  // can never fit: refused before anything moves
    if (pending.empty()) {
      if (!Fits(s.size())) return false;
      Append(s);
      return true;
    }
    if (queue.empty()) {
      if (!Fits(pending.size())) return false;
      Append(pending);
      pending.clear();
      if (!Fits(s.size())) return false;
      Append(s);
      return true;
    }
    const auto end = std::find_if(s.begin(), s.end(), [](char c) { return IsEnd(static_cast<std::uint8_t>(c)); });
    if (end == s.end()) {
      if (!Fits(s.size())) return false;
      Append(s);
      return true;
    }
    if (!Fits(s.size() + pending.size())) return false;
    const std::size_t head = static_cast<std::size_t>(end - s.begin()) + 1;
    Append(s.substr(0, head) + pending + s.substr(head));
    pending.clear();
    return true;
  }

  bool Insert(const std::string& frame) {
    if (!Fits(frame.size())) return false;
    if (queue.empty() || noEOL) {
      if (noEOL || pending.empty()) {
        Append(frame);
        return true;
      }
      if (pending.size() + frame.size() > kSize) return false;
      Append(pending + frame);
      pending.clear();
      return true;
    }
    std::size_t last = queue.size();
    while (last > 0 && !IsEnd(queue[last - 1])) --last;
    if (last == 0) {
      pending += frame;
      return true;
    }
    queue.insert(queue.begin() + static_cast<std::ptrdiff_t>(last), frame.begin(), frame.end());
    return true;
  }

  std::string Front(std::size_t n) const {
    if (cleared || n == 0 || n > queue.size()) return {};
    return std::string(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
  }
  void Pop(std::size_t n) { queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n)); }
  void Clear() {
    if (!queue.empty()) cleared = true;
    queue.clear();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  vq::platform::Event ev;
  vq::TCircularBuffer ring(-1, &ev, kSize, true);
  Model model;
  std::int32_t overflows = 0;

  while (!in.Empty()) {
    const std::uint8_t op = in.Byte();
    const std::uint32_t n = in.Byte() % (kSize + 8);
    switch (op % 10) {
      case 0:
      case 1: {  // write n bytes, through either interface
        const std::string bytes = in.Bytes(n);
        const bool ok = op % 10 == 0 ? ring.WriteAnsiString(bytes)
                                     : ring.Write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        Check(ok == model.Write(bytes));
        break;
      }
      case 2: {  // insert a frame: n % 16 bytes and an end byte
        std::string frame = in.Bytes(n % 16);
        std::replace_if(frame.begin(), frame.end(), [](char c) { return IsEnd(static_cast<std::uint8_t>(c)); }, '\x01');
        frame.push_back(static_cast<char>(0xBF));
        Check(ring.InsertAnsiString(frame) == model.Insert(frame));
        break;
      }
      case 3: {  // peek
        Check(ring.PeekAnsiString(n) == model.Front(n));
        std::uint8_t c = 0;
        const std::string first = model.Front(1);
        Check(ring.PeekChar(c) == !first.empty());
        if (!first.empty()) Check(c == static_cast<std::uint8_t>(first[0]));
        break;
      }
      case 4: {  // confirm
        // While the clear is unread, what was peeked is gone: nothing is consumed.
        const bool fits = n <= model.queue.size() && !model.cleared;
        Check(ring.ConfirmPeekedData(n) == fits);
        if (fits) model.Pop(n);
        break;
      }
      case 5: {  // read
        const std::string expected = model.Front(n);
        Check(ring.ReadAnsiString(n) == expected);
        if (!expected.empty()) model.Pop(n);
        break;
      }
      case 6:
        ring.Clear();
        model.Clear();
        break;
      case 7:
        ring.BufferOverflow();
        model.Clear();
        ++overflows;
        break;
      case 8:
        Check(ring.BufferCleared() == model.cleared);
        model.cleared = false;
        break;
      case 9:
        if (n % 2 == 0) {
          ring.SetReceivedDataIgnored();
          model.cleared = true;
        } else if (n % 7 == 1) {
          ring.SetNoEOL();
          model.noEOL = true;
        }
        break;
    }
    const auto stats = ring.Statistics();
    Check(stats.FAmount >= 0 && static_cast<std::uint32_t>(stats.FAmount) <= kSize);
    Check(static_cast<std::size_t>(stats.FAmount) == model.queue.size());
    Check(ring.AvailableSpace() == static_cast<std::int32_t>(kSize) - stats.FAmount);
    Check(stats.FHighAmount >= stats.FAmount);
    Check(stats.FOverflowCount == overflows);
    Check(ring.PendingInsertSize() == model.pending.size());
  }
  // Whatever is still queued comes out whole and in order.
  model.cleared = false;
  ring.BufferCleared();
  Check(ring.ReadAnsiString(static_cast<std::uint32_t>(model.queue.size())) == model.Front(model.queue.size()));
  return 0;
}
