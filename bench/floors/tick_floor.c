/* Heartbeat floor: the harness's tick line in a loop of one write and
   one wait, nothing else. The wait is sched_yield for a period of 0 and a
   relative sleep otherwise. Ends at the first failed write. Static. */
#define _POSIX_C_SOURCE 200809L
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kLineCapacity = 64, kNanosPerMilli = 1000000, kMillisPerSecond = 1000 };

/* Writes "DUMMY_HARNESS_TICK:x:<tick>\n" into line; gives its length. */
static size_t format_tick(char* line, unsigned long long tick) {
  static const char prefix[] = "DUMMY_HARNESS_TICK:x:";
  char digits[24];
  size_t count = 0;
  do {
    digits[count++] = (char)('0' + tick % 10);
    tick /= 10;
  } while (tick != 0);
  size_t length = sizeof prefix - 1;
  memcpy(line, prefix, length);
  while (count > 0) line[length++] = digits[--count];
  line[length++] = '\n';
  return length;
}

int main(int argc, char** argv) {
  const unsigned long period_ms = argc > 1 ? strtoul(argv[1], NULL, 10) : 0;
  const struct timespec period = {(time_t)(period_ms / kMillisPerSecond),
                                  (long)(period_ms % kMillisPerSecond) * kNanosPerMilli};
  char line[kLineCapacity];
  for (unsigned long long tick = 0;; ++tick) {
    const size_t length = format_tick(line, tick);
    if (write(STDOUT_FILENO, line, length) != (ssize_t)length) return 1;
    if (period_ms == 0) {
      sched_yield();
    } else {
      nanosleep(&period, NULL);
    }
  }
}
