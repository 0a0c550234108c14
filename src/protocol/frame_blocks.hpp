// The byte blocks that the ColdFire frame decoders (USB frames, serial frames) walk a frame
// in: a block is loaded, stored and tested for reserved bytes in one go, and the checksum
// summed block by block, so that a frame costs a few instructions per sixteen bytes instead
// of a few per byte. Internal to the protocol layer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "protocol/coldfire_frame.hpp"

namespace vq {

#if !defined(__SSE2__)
// The bytes of w added pairwise into four 16-bit lanes; up to 64 words can be added into
// one accumulator before a lane could overflow.
constexpr std::uint64_t ByteLanes(std::uint64_t w) {
  constexpr std::uint64_t kLowBytes = 0x00FF00FF00FF00FFull;
  return (w & kLowBytes) + ((w >> 8) & kLowBytes);
}
// Sum of an accumulator's lanes (modulo 2^16, enough for 8-bit checksums).
constexpr unsigned LanesSum(std::uint64_t lanes) { return static_cast<unsigned>((lanes * 0x0001000100010001ull) >> 48); }

inline std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline void Store64(std::uint8_t* p, std::uint64_t w) { std::memcpy(p, &w, sizeof w); }
#endif

// Blocks of stored bytes as the frame decoders take them: sixteen bytes with SSE2, else eight
// in a machine word. Mask() has bit i set exactly when byte i is in 0xBC..0xBF.
#if defined(__SSE2__)
struct TBlock {
  static constexpr std::size_t kSize = 16;
  __m128i v;

  static TBlock Load(const std::uint8_t* p) { return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))}; }
  // The block that ends at `end`, only its last `keep` bytes kept (the others zero).
  static TBlock LoadLast(const std::uint8_t* end, std::size_t keep) {
    alignas(16) static constexpr std::uint8_t kKeep[32] = {0,    0,    0,    0,    0,    0,    0,    0,
                                                           0,    0,    0,    0,    0,    0,    0,    0,
                                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return {_mm_and_si128(Load(end - kSize).v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep + keep)))};
  }
  void Store(std::uint8_t* p) const { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  __m128i Marks() const {
    return _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFC))),
                          _mm_set1_epi8(static_cast<char>(kFrameEscape)));
  }
  unsigned Mask() const { return static_cast<unsigned>(_mm_movemask_epi8(Marks())); }
};

// Byte sum and reserved-byte count of whole blocks, without a branch per block.
class TBlockTotals {
 public:
  void Add(const TBlock& b) {
    AddBytes(b);
    FMarks = _mm_add_epi64(FMarks, _mm_sad_epu8(b.Marks(), _mm_setzero_si128()));
  }
  // The byte sum alone, for a block known to hold no reserved byte.
  void AddBytes(const TBlock& b) { FSums = _mm_add_epi64(FSums, _mm_sad_epu8(b.v, _mm_setzero_si128())); }
  void AddByte(std::uint8_t b) {
    FSum += b;
    FReserved += IsReservedFrameByte(b) ? 1 : 0;
  }
  unsigned Sum() const { return FSum + Halves(FSums); }
  unsigned Reserved() const { return FReserved + Halves(FMarks) / 0xFF; }

 private:
  // Each half holds less than 2^16 for the longest frame.
  static unsigned Halves(__m128i x) {
    return static_cast<unsigned>(_mm_cvtsi128_si32(x)) + static_cast<unsigned>(_mm_cvtsi128_si32(_mm_srli_si128(x, 8)));
  }
  __m128i FSums = _mm_setzero_si128();
  __m128i FMarks = _mm_setzero_si128();
  unsigned FSum = 0, FReserved = 0;
};
#else
struct TBlock {
  static constexpr std::size_t kSize = 8;
  std::uint64_t v;

  static TBlock Load(const std::uint8_t* p) { return {Load64(p)}; }
  static TBlock LoadLast(const std::uint8_t* end, std::size_t keep) {
    const std::uint64_t w = Load64(end - kSize);
    if (keep >= kSize) return {w};
    const unsigned dropped = 8 * static_cast<unsigned>(kSize - keep);
    return {std::endian::native == std::endian::little ? w >> dropped << dropped : w << dropped >> dropped};
  }
  void Store(std::uint8_t* p) const { Store64(p, v); }
  // 0x80 in each reserved byte, exactly (no borrow runs from byte to byte).
  std::uint64_t Marks() const {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    const std::uint64_t y = (v ^ (kOnes * kFrameEscape)) & (kOnes * 0xFC);
    return ~(((y & (kOnes * 0x7F)) + kOnes * 0x7F) | y | (kOnes * 0x7F));
  }
  unsigned Mask() const {
    // The byte order of the word decides which bit belongs to which byte.
    const std::uint64_t marks = Marks();
    unsigned mask = 0;
    for (unsigned i = 0; i < kSize; ++i) {
      const unsigned shift = std::endian::native == std::endian::little ? 8 * i + 7 : 8 * (7 - i) + 7;
      mask |= static_cast<unsigned>((marks >> shift) & 1) << i;
    }
    return mask;
  }
};

class TBlockTotals {
 public:
  // At most 65 words of a frame cannot overflow the 16-bit lanes.
  void Add(const TBlock& b) {
    AddBytes(b);
    FReserved += static_cast<unsigned>((((b.Marks() >> 7) * 0x0101010101010101ull) >> 56) & 0xFF);
  }
  void AddBytes(const TBlock& b) { FLanes += ByteLanes(b.v); }
  void AddByte(std::uint8_t b) {
    FSum += b;
    FReserved += IsReservedFrameByte(b) ? 1 : 0;
  }
  unsigned Sum() const { return FSum + LanesSum(FLanes); }
  unsigned Reserved() const { return FReserved; }

 private:
  std::uint64_t FLanes = 0;
  unsigned FSum = 0, FReserved = 0;
};
#endif

}  // namespace vq
