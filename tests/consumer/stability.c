/* A program outside this tree, built against the installed stability analysis: the
 * overlapping Allan deviation of a short phase record with white frequency noise. */
#include <stdint.h>
#include <stdio.h>

#include <vq_stability.h>

int main(void) {
  enum { N = 64 };
  double phase[N];
  double x = 0;
  uint32_t seed = 12345;
  for (int i = 0; i < N; ++i) {
    seed = seed * 1103515245u + 12345u;
    x += ((double)(seed >> 16 & 0x7FFF) / 32768.0 - 0.5) * 1e-9;
    phase[i] = x;
  }
  VQS_Point points[16];
  const int64_t n = VQS_Deviation("oadev", phase, N, 1.0, VQS_PHASE, VQS_OCTAVE, NULL, 0, points, 16);
  if (n <= 0) {
    fprintf(stderr, "VQS_Deviation: %s\n", VQS_LastError());
    return 1;
  }
  printf("oadev tau=%g dev=%.3e terms=%lld\n", points[0].tau, points[0].dev, (long long)points[0].terms);
  return points[0].dev > 0 ? 0 : 1;
}
