// The bulk loops are built twice, for the baseline processor and for AVX2: where this
// processor runs the latter, both must give the same sums on the same data.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernel_loops.hpp"

namespace vq::analysis::detail {
namespace {

TEST(BulkLoops, TheAvx2BuildAgreesWithTheBaseline) {
  // A null table means no AVX2 build of the loops can run here, so the test skips rather than
  // fails.
  const Loops* wide = Avx2Loops();
  if (wide == nullptr) GTEST_SKIP() << "no AVX2 loops on this processor or compiler";
  const Loops& base = BaselineLoops();
  std::mt19937_64 gen(3);
  std::normal_distribution<double> noise(0, 1e-11);
  const std::size_t n = 5003;  // not a multiple of any vector width
  std::vector<double> y(n), x(n + 1), gappy;
  for (auto& v : y) v = 1e-9 + noise(gen);
  x[0] = 0;
  // Phase is the running sum of the frequency minus its 1e-9 mean, with tau0 taken as 1.
  for (std::size_t i = 0; i < n; ++i) x[i + 1] = x[i] + y[i] - 1e-9;
  gappy = x;
  // Gaps fall every 97th point from index 11, so both builds must skip the same points.
  for (std::size_t i = 11; i < gappy.size(); i += 97) gappy[i] = NAN;

  // Term counts must match exactly, while each sum may differ only by a relative 1e-12.
  auto same = [](const Sums& a, const Sums& b, const char* what, std::size_t m) {
    EXPECT_EQ(a.terms, b.terms) << what << " m=" << m;
    EXPECT_NEAR(a.value, b.value, 1e-12 * std::fabs(b.value)) << what << " m=" << m;
    EXPECT_NEAR(a.thirdSquares, b.thirdSquares, 1e-12 * std::fabs(b.thirdSquares)) << what << " m=" << m;
    EXPECT_NEAR(a.secondSquares, b.secondSquares, 1e-12 * std::fabs(b.secondSquares)) << what << " m=" << m;
  };
  for (const std::size_t m : {1u, 2u, 5u, 64u, 1000u, 1666u}) {
    const std::size_t np = x.size();
    for (const int order : {2, 3}) {
      const std::size_t span = static_cast<std::size_t>(order) * m;
      for (const std::size_t stride : {std::size_t{1}, m}) {
        // Terms are chosen so the last difference ends inside the phase. For m = 1000, order 3 and
        // np = 5004: stride 1 gives (5003 - 3000) / 1 + 1 = 2004 terms, and stride m gives 2003 /
        // 1000 + 1 = 3.
        const std::size_t terms = (np - 1 - span) / stride + 1;
        same(wide->differences(order, false, x.data(), m, stride, 0, terms),
             base.differences(order, false, x.data(), m, stride, 0, terms), "differences", m);
        same(wide->differences(order, true, gappy.data(), m, stride, 3, terms),
             base.differences(order, true, gappy.data(), m, stride, 3, terms), "differences with gaps", m);
      }
    }
    // Each modified term spans 3m points, so the largest m still fits: 3 × 1666 = 4998 ≤ 5004,
    // which leaves starts = 7, split into [0, 2) and [2, 7).
    if (3 * m <= np) {
      // A first range from the start and one in the middle, as the cores take them.
      const std::size_t starts = np - 3 * m + 1;
      same(wide->modified(x.data(), np, m, 0, starts / 3, true), base.modified(x.data(), np, m, 0, starts / 3, true),
           "modified", m);
      same(wide->modified(x.data(), np, m, starts / 3, starts, false),
           base.modified(x.data(), np, m, starts / 3, starts, false), "modified", m);
    }
    same(wide->total(x.data(), np, m, 0, np - 2, false), base.total(x.data(), np, m, 0, np - 2, false), "total", m);
    same(wide->total(gappy.data(), np, m, 0, np - 2, true), base.total(gappy.data(), np, m, 0, np - 2, true),
         "total with gaps", m);
    same(wide->tie(gappy.data(), m, 0, np - m, 1e-9), base.tie(gappy.data(), m, 0, np - m, 1e-9), "tie", m);
  }
  std::vector<double> a(n + 1), b(n + 1);
  a[0] = b[0] = 1e-3;
  wide->integrate(y.data(), n, 1e-9, 0.5, 1e-3, a.data());
  base.integrate(y.data(), n, 1e-9, 0.5, 1e-3, b.data());
  // The tolerance scales with the last value, and 1e-300 keeps the test from failing where both
  // values are zero.
  for (std::size_t i = 0; i <= n; ++i) ASSERT_NEAR(a[i], b[i], 1e-12 * std::fabs(b[n]) + 1e-300) << i;
  double s1 = 0, c1 = 0, s2 = 0, c2 = 0;
  wide->finiteSum(gappy.data(), gappy.size(), 1e-10, s1, c1);
  base.finiteSum(gappy.data(), gappy.size(), 1e-10, s2, c2);
  EXPECT_EQ(c1, c2);
  EXPECT_NEAR(s1, s2, 1e-12 * std::fabs(s2));
  // From an offset into the readings, as the second core takes its half.
  double w[5] = {0, 0, 0, 0, 0}, v[5] = {0, 0, 0, 0, 0};
  // The pointer is advanced by 7, and 7 is also passed as the index of that first reading, with n
  // - 7 readings after it.
  wide->readingSums(y.data() + 7, 7, n - 7, n, 1e-9, w[0], w[1], w[2], w[3], w[4]);
  base.readingSums(y.data() + 7, 7, n - 7, n, 1e-9, v[0], v[1], v[2], v[3], v[4]);
  // This one sum is compared exactly and the other four within a relative 1e-12.
  EXPECT_EQ(w[1], v[1]);
  for (const int k : {0, 2, 3, 4}) EXPECT_NEAR(w[k], v[k], 1e-12 * std::fabs(v[k])) << "reading sums " << k;
}

}  // namespace
}  // namespace vq::analysis::detail
