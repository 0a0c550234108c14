// The time prefixes of the data server's lines. Many clients may ask for prefixes, each with
// a picture of up to 8 KiB; formatting every picture for every line on the thread that
// polls the source would hold that poll up for milliseconds per line. So each distinct
// picture is taken apart once, when a client asks for it, shared by every client asking with
// it, and formatted at most once per line: not at all while the line's time reads the same
// in it (a picture without milliseconds changes once a second).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/datetime_picture.hpp"

namespace vq {

// One distinct picture. Used under the lock of the server's distribution.
class TTimePrefix {
 public:
  explicit TTimePrefix(const std::string& picture);
  const std::string& Picture() const { return FPictureText; }
  // The picture's text for value; the same text while the value reads the same.
  const std::string& Text(TDateTime value);
  // For a line without a time: dashes as long as the picture.
  const std::string& NoTime() const { return FNoTime; }

 private:
  const std::string FPictureText;
  TDateTimePicture FPicture;
  std::string FNoTime;
  std::int64_t FKey = std::numeric_limits<std::int64_t>::min();
  std::string FText;
  // With milliseconds in the picture: the text of the current second without them.
  std::int64_t FSecond = std::numeric_limits<std::int64_t>::min();
  std::string FWithoutMillis;
  std::vector<TDateTimePicture::TMilliSlot> FMilliSlots;
};

// The pictures in use. Used under the lock of the server's distribution.
class TTimePrefixes {
 public:
  // The prefix in use for made's picture, or made when no client uses that picture yet.
  // A prefix is made before the lock is taken: taking a long picture apart must not hold up
  // the lines' distribution.
  std::shared_ptr<TTimePrefix> Share(std::shared_ptr<TTimePrefix> made);
  void Clear() { FByPicture.clear(); }

 private:
  // Pictures no client holds any more are dropped at the next Get.
  std::unordered_map<std::string, std::weak_ptr<TTimePrefix>> FByPicture;
};

}  // namespace vq
