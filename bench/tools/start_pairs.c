/* Times the start-up of two programs in alternating pairs, so that a load
   that drifts during the run weighs on both alike: A B, then B A, and so on,
   each started with standard input and output on /dev/null and waited for.

     start_pairs N A [ARG...] -- B [ARG...]

   After 20 unmeasured pairs it prints the 10th percentile and the median of
   each one's wall time in microseconds, and the median of the N per-pair
   ratios A/B. Exits with 1 when a run does not exit with 0. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

enum { kWarmupPairs = 20, kExitUsage = 2 };

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static double timed_run(char** argv, const posix_spawn_file_actions_t* actions) {
  pid_t pid;
  int status;
  const double start = now_us();
  if (posix_spawn(&pid, argv[0], actions, NULL, argv, environ) != 0) {
    perror(argv[0]);
    exit(1);
  }
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "start_pairs: %s did not exit with 0\n", argv[0]);
    exit(1);
  }
  return now_us() - start;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double percentile(double* values, int n, double fraction) {
  qsort(values, (size_t)n, sizeof *values, by_value);
  return values[(int)(fraction * (n - 1))];
}

int main(int argc, char** argv) {
  char** b = NULL;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;
      b = argv + i + 1;
      break;
    }
  }
  const int n = argc > 1 ? atoi(argv[1]) : 0;
  char** a = argv + 2;
  if (n <= 0 || b == NULL || a[0] == NULL || b[0] == NULL) {
    fprintf(stderr, "usage: start_pairs N A [ARG...] -- B [ARG...]\n");
    return kExitUsage;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  double* time_a = malloc((size_t)n * sizeof(double));
  double* time_b = malloc((size_t)n * sizeof(double));
  double* ratio = malloc((size_t)n * sizeof(double));
  if (!time_a || !time_b || !ratio) return 1;
  for (int i = 0; i < kWarmupPairs; ++i) {
    (void)timed_run(a, &actions);
    (void)timed_run(b, &actions);
  }
  for (int i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      time_a[i] = timed_run(a, &actions);
      time_b[i] = timed_run(b, &actions);
    } else {
      time_b[i] = timed_run(b, &actions);
      time_a[i] = timed_run(a, &actions);
    }
    ratio[i] = time_a[i] / time_b[i];
  }
  const double median_ratio = percentile(ratio, n, 0.5);
  const double a10 = percentile(time_a, n, 0.1), a50 = percentile(time_a, n, 0.5);
  const double b10 = percentile(time_b, n, 0.1), b50 = percentile(time_b, n, 0.5);
  printf("A: p10 %.1f us, median %.1f us\nB: p10 %.1f us, median %.1f us\n", a10, a50, b10, b50);
  printf("A/B: median of %d pair ratios %.3f, ratio of the p10s %.3f\n", n, median_ratio, a10 / b10);
  return 0;
}
