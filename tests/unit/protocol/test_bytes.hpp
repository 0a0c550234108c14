// Test helpers: byte strings written as hex text, and copies on the heap of exactly their
// size so that the address sanitizer sees any read past the end.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq::test {

using Bytes = std::vector<std::uint8_t>;

// "00 02 FE BF" -> {0x00, 0x02, 0xFE, 0xBF}; blanks are ignored.
inline Bytes Hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Exactly-sized heap copy; keep it alive while the span is used.
class Exact {
 public:
  explicit Exact(const Bytes& bytes) : FSize(bytes.size()), FData(new std::uint8_t[bytes.size() ? bytes.size() : 1]) {
    std::copy(bytes.begin(), bytes.end(), FData.get());
  }
  std::span<const std::uint8_t> Span() const { return {FData.get(), FSize}; }

 private:
  std::size_t FSize;
  std::unique_ptr<std::uint8_t[]> FData;
};

}  // namespace vq::test
