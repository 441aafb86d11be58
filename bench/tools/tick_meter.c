/* Measures a heartbeat: starts a command with its standard output on a
   pipe, reads the pipe as fast as it can, and stops the command with
   SIGKILL when done.

     tick_meter rate SECONDS -- COMMAND...    lines per second over SECONDS,
                                              counted from the first byte
     tick_meter interval COUNT -- COMMAND...  mean and worst time in ms
                                              between COUNT+1 tick lines

   A line counts as a tick when it starts with "DUMMY_HARNESS_TICK:". With
   two CPUs or more, the command runs on the second and the reader on the
   first, so that neither waits for the other to be scheduled and rounds
   compare alike. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kExitUsage = 2, kExitFailure = 3, kReadSize = 1 << 20 };
static const char kTickPrefix[] = "DUMMY_HARNESS_TICK:";
static char buffer[kReadSize];

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* The n-th CPU this process may run on, or -1. */
static int allowed_cpu(int n) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set) && n-- == 0) return (int)cpu;
  }
  return -1;
}

static void run_on(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET((size_t)cpu, &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}

static int spawn_with_stdout_pipe(pid_t* child, char** command) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  const int error = posix_spawnp(child, command[0], &actions, NULL, command, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  if (error != 0) {
    fprintf(stderr, "tick_meter: %s: %s\n", command[0], strerror(error));
    close(ends[0]);
    return -1;
  }
  return ends[0];
}

static ssize_t read_some(int fd) {
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got >= 0 || errno != EINTR) return got;
  }
}

static size_t count_newlines(const char* data, size_t size) {
  size_t count = 0;
  for (const char* end = data + size; (data = memchr(data, '\n', (size_t)(end - data))) != NULL; ++data) {
    ++count;
  }
  return count;
}

static int measure_rate(int fd, double seconds) {
  if (read_some(fd) <= 0) return kExitFailure;
  const double start = now_seconds();
  double last = start;
  unsigned long long lines = 0;
  while (last - start < seconds) {
    const ssize_t got = read_some(fd);
    if (got <= 0) return kExitFailure;
    lines += count_newlines(buffer, (size_t)got);
    last = now_seconds();
  }
  printf("%.0f\n", (double)lines / (last - start));
  return 0;
}

/* Tick lines are told apart at the start of each line; a line may span
   reads, so whether the current line is a tick is carried across them. */
static int measure_interval(int fd, long count) {
  double previous = 0, sum = 0, worst = 0;
  long ticks = 0;
  size_t line_position = 0;
  int line_is_tick = 1;
  while (ticks <= count) {
    const ssize_t got = read_some(fd);
    if (got <= 0) return kExitFailure;
    const double arrived = now_seconds();
    for (ssize_t i = 0; i < got && ticks <= count; ++i) {
      const char c = buffer[i];
      if (c == '\n') {
        if (line_is_tick && line_position >= sizeof kTickPrefix - 1) {
          if (ticks > 0) {
            const double interval = arrived - previous;
            sum += interval;
            if (interval > worst) worst = interval;
          }
          previous = arrived;
          ++ticks;
        }
        line_position = 0;
        line_is_tick = 1;
        continue;
      }
      if (line_position < sizeof kTickPrefix - 1 && c != kTickPrefix[line_position]) line_is_tick = 0;
      ++line_position;
    }
  }
  printf("%.4f %.4f\n", sum / (double)count * 1e3, worst * 1e3);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 5 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "usage: tick_meter rate SECONDS|interval COUNT -- COMMAND...\n");
    return kExitUsage;
  }
  const int is_rate = strcmp(argv[1], "rate") == 0;
  if (!is_rate && strcmp(argv[1], "interval") != 0) return kExitUsage;
  /* The command inherits the CPU it is started from. */
  const int reader_cpu = allowed_cpu(0);
  const int command_cpu = allowed_cpu(1);
  if (command_cpu >= 0) run_on(command_cpu);
  pid_t child;
  const int fd = spawn_with_stdout_pipe(&child, argv + 4);
  if (fd < 0) return kExitFailure;
  if (command_cpu >= 0) run_on(reader_cpu);
  const int result = is_rate ? measure_rate(fd, strtod(argv[2], NULL))
                             : measure_interval(fd, strtol(argv[2], NULL, 10));
  kill(child, SIGKILL);
  waitpid(child, NULL, 0);
  return result;
}
