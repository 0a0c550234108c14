/* A program outside this tree, built against an installed VQ_Library_64: it opens the
 * built-in simulator and prints the first report line. */
#include <stdio.h>
#include <time.h>

#include <VQ_Library_64.h>

int main(void) {
  char buf[VQ_TEXT_BUFFER_SIZE + 1] = "DemoData";
  printf("%s\n", Multi_GetDLLVersion());
  if (Multi_OpenConnection(0, buf, 1) != 1) {
    fprintf(stderr, "open failed: %.1024s\n", buf);
    return 1;
  }
  const time_t deadline = time(NULL) + 10;
  int result = 1;
  while (time(NULL) < deadline) {
    buf[VQ_TEXT_BUFFER_SIZE] = '\0';
    const int r = Multi_GetReport(0, buf);
    if (buf[0] != '\0') {
      printf("%s\n", buf);
      result = r == 1 ? 0 : 1;
      break;
    }
  }
  Multi_CloseConnection(0);
  if (result != 0) fprintf(stderr, "no report line within 10 s\n");
  return result;
}
