// The library's event class: a manual-reset system event, named or unnamed.
#pragma once

#include "platform/event.hpp"

namespace vq {

class TVQ_Event : public platform::Event {
 public:
  using platform::Event::Event;
};

}  // namespace vq
