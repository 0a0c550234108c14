// The measurement header word that starts every measurement report: mode, measurement
// interval, filter, scrambler, dithering, band and multiplier of the card, and whether the
// card lost data before the report. Report lines show the word itself as their code; the
// data-flow checks use the interval to know how many reports per second to expect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vq {

class TVQHeader {
 public:
  explicit TVQHeader(std::uint16_t aHeader = 0xFFFF) { SetHeader(aHeader); }
  // Trimmed decimal text, or hexadecimal with a leading "$". Anything else throws
  // EVQ_Exception, the conversion error of this library.
  static TVQHeader FromString(std::string_view aHeaderString);

  // The word without bit 15.
  std::uint16_t Header() const { return FHeader; }
  void SetHeader(std::uint16_t aHeader);

  bool Lost() const { return FLost; }
  int Mode() const { return FMode; }
  bool ModeValid() const { return FModeValid; }
  int IntervalIndex() const { return FIntervalIndex; }
  bool IntervalIndexValid() const { return FIntervalIndexValid; }
  // Measurement interval in ms; 0 while the interval index is invalid.
  std::int64_t GateTime() const { return FGateTime; }
  int FilterIndex() const { return FFilterIndex; }
  int MeasFrequence() const { return FMeasFrequence; }  // MHz: 5, 10, or 0 in broadband
  bool Scrambling() const { return FScrambling; }
  int ScramblerIndex() const { return FScramblerIndex; }
  bool Dithering() const { return FDithering; }
  const std::string& Band() const { return FBand; }  // "BB" or "NB"
  double Multiplier() const { return FMultiplier; }
  int PPIindex() const { return FPPIindex; }
  bool FpgaBit() const { return FFpgaBit; }

  std::string IntervalText() const;  // empty while the index is invalid
  std::string ModeText() const;      // empty for mode 7
  std::string PPItext() const;
  std::string ScramblerText() const;
  std::string MeasFrequenceText() const;  // in Hz
  std::string ScramblingText() const;     // "ON" / "OFF"
  std::string DitheringText() const;
  std::string BandText() const;           // "Broadband" / "Narrowband"
  std::string MultiplierText() const;     // "1E+3", "1E+5", "1E+0"

  // A measurement report rather than a message.
  bool IsTRVData() const { return FHeader < 0x7000; }
  static bool IsTRVData(std::uint16_t word) { return (word & 0x7FFF) < 0x7000; }

  // Position of an interval within its decade: 0 for 1, 10, ... 10000 ms; 1 for 2 ... 20000;
  // 2 for 5 ... 5000; -1 for anything else.
  static int IntervalMsToIndex(std::int64_t aMs);

 private:
  std::uint16_t FHeader = 0x7FFF;
  bool FLost = false;
  int FMode = 7;
  bool FModeValid = false;
  int FIntervalIndex = 0;
  bool FIntervalIndexValid = false;
  std::int64_t FGateTime = 0;
  int FFilterIndex = 0;
  int FMeasFrequence = 10;
  bool FScrambling = false;
  int FScramblerIndex = 0;
  bool FDithering = false;
  std::string FBand = "NB";
  double FMultiplier = 1000.0;
  int FPPIindex = 0;
  bool FFpgaBit = false;
};

}  // namespace vq
