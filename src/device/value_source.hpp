// A device that hands out measured values one at a time on the caller's thread instead of
// filling the receive buffer: the network card reached through its companion library.
#pragma once

#include <cstdint>
#include <optional>

#include "foundation/vq_types.hpp"

namespace vq {

class TVQ_ValueSource {
 public:
  // VQ_No_Err with a value, or with none when nothing is waiting; any other result is an
  // error whose text the device holds as its error state. A value may itself be NaN.
  virtual TVQ_Result GetValue(std::optional<double>& value) = 0;
  // The measurement header word that describes every value.
  virtual std::uint16_t ValueHeader() const = 0;

 protected:
  ~TVQ_ValueSource() = default;
};

}  // namespace vq
