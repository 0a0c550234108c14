#include "transport/server/time_prefix.hpp"

#include <iterator>

namespace vq {

TTimePrefix::TTimePrefix(const std::string& picture)
    : FPictureText(picture), FPicture(picture), FNoTime(picture.size(), '-') {}

const std::string& TTimePrefix::Text(TDateTime value) {
  const std::int64_t key = FPicture.Key(value);
  if (key == FKey) return FText;
  FKey = key;
  FText.clear();
  if (!FPicture.HasMillis()) {
    FPicture.AppendTo(FText, value);
    return FText;
  }
  // The key counts milliseconds here: the rest of the text is made once a second, and each
  // line only puts its milliseconds in.
  const std::int64_t second = key / 1000 - (key % 1000 < 0 ? 1 : 0);
  if (second != FSecond) {
    FWithoutMillis.clear();
    FMilliSlots.clear();
    FPicture.AppendWithoutMillis(FWithoutMillis, value, FMilliSlots);
    FSecond = second;
  }
  const auto ms = static_cast<int>(key - second * 1000);
  const char three[3] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                         static_cast<char>('0' + ms % 10)};
  // The one-digit element writes the milliseconds without leading zeros.
  const std::size_t shortFrom = ms >= 100 ? 0 : ms >= 10 ? 1 : 2;
  std::size_t from = 0;
  for (const auto& slot : FMilliSlots) {
    FText.append(FWithoutMillis, from, slot.At - from);
    if (slot.ThreeDigits) FText.append(three, 3);
    else FText.append(three + shortFrom, 3 - shortFrom);
    from = slot.At;
  }
  FText.append(FWithoutMillis, from, std::string::npos);
  return FText;
}

std::shared_ptr<TTimePrefix> TTimePrefixes::Share(std::shared_ptr<TTimePrefix> made) {
  std::erase_if(FByPicture, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<TTimePrefix>& slot = FByPicture[made->Picture()];
  if (std::shared_ptr<TTimePrefix> inUse = slot.lock()) return inUse;
  slot = made;
  return made;
}

}  // namespace vq
