// Messages of the older TRH card type. The card sends 7-bit characters; the eighth
// bits, read as one running 12-bit register, mark where a message ends, which range
// it was measured in and whether it carries counter values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vq {

class TTrhDecoder {
 public:
  static constexpr std::size_t kShortMessage = 24;
  static constexpr std::size_t kLongMessage = 48;

  // Takes one received byte; true when it completed a message (Message, Marker).
  bool Feed(std::uint8_t byte);
  const std::string& Message() const { return FMessage; }
  std::uint16_t Marker() const { return FMarker; }

 private:
  // Never longer than a long message and one more character: a longer run can no
  // longer complete, and a card sending garbage must not grow it without end.
  std::string FAccumulator;
  std::string FMessage;
  std::uint16_t FMarker = 0;  // the eighth bits of the last 12 bytes, newest lowest
};

// The text a caller receives for a complete message: its range label, then
// ";<count>,<fraction>" for every six characters when the marker says it holds values.
std::string FormatTrhMessage(const std::string& message, std::uint16_t marker);

}  // namespace vq
