// The data server's cached time prefixes against the plain picture formatting: line after
// line, across second, minute and day boundaries, backwards, and for times no clock gives,
// the cached text is always the one the picture gives for that time.
#include "transport/server/time_prefix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "foundation/datetime_picture.hpp"

namespace vq {
namespace {

TEST(TimePrefix, CachedTextIsThePicturesTextLineAfterLine) {
  const char* pictures[] = {"yyyy-mm-dd hh:nn:ss.zzz", "z|zzz|z|zz", "hh:mm", "'at' ss.z\"z\"", "", "dd.mm.yy", "zzz"};
  // 2024-03-05 07:59:59.000 and steps from there in milliseconds, forwards and back.
  const double base = 45356.0 + (7 * 3600.0 + 59 * 60.0 + 59.0) / 86400.0;
  const double stepsMs[] = {0,      0.4,   0.6,    1,      9,       10,      99,     100,      998,
                            999,    1000,  1001,   1009,   60000,   3600001, -5,     -1000,    86400000,
                            86400000.4, 0, 17 * 86400000.0 + 123};
  std::vector<double> times;
  for (const double ms : stepsMs) times.push_back(base + ms / 86400000.0);
  times.push_back(std::nan(""));
  times.push_back(1e300);
  times.push_back(base);
  for (const char* picture : pictures) {
    TTimePrefix prefix(picture);
    for (std::size_t i = 0; i < times.size(); ++i)
      EXPECT_EQ(prefix.Text(times[i]), FormatDateTimePicture(picture, times[i])) << picture << " at step " << i;
  }
}

TEST(TimePrefix, ClientsWithOnePictureShareOnePrefix) {
  TTimePrefixes prefixes;
  const auto a = prefixes.Share(std::make_shared<TTimePrefix>("hh:nn:ss.zzz"));
  EXPECT_EQ(prefixes.Share(std::make_shared<TTimePrefix>("hh:nn:ss.zzz")), a);
  EXPECT_NE(prefixes.Share(std::make_shared<TTimePrefix>("hh:nn")), a);
}

}  // namespace
}  // namespace vq
