/* Runs a command with its standard input taken from a file or from a pipe
   that this program fills, waits for it and exits with its exit code, so
   that hyperfine -N can time readers of standard input without a shell.

     feed file PATH -- COMMAND [ARG...]
     feed pipe BYTES PATTERN -- COMMAND [ARG...]

   In pipe mode the content of PATTERN is written over and over until BYTES
   bytes have gone into the pipe, then the pipe is closed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

enum { kExitUsage = 2, kExitFailure = 3 };

static int usage(void) {
  fprintf(stderr, "usage: feed file PATH -- COMMAND...\n       feed pipe BYTES PATTERN -- COMMAND...\n");
  return kExitUsage;
}

static char* read_whole_file(const char* path, size_t* size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || info.st_size <= 0) return NULL;
  char* data = malloc((size_t)info.st_size);
  size_t done = 0;
  while (data != NULL && done < (size_t)info.st_size) {
    const ssize_t got = read(fd, data + done, (size_t)info.st_size - done);
    if (got <= 0) return NULL;
    done += (size_t)got;
  }
  close(fd);
  *size = done;
  return data;
}

static int wait_exit_code(pid_t child) {
  int status;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return kExitFailure;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailure;
}

static int spawn_with_stdin(pid_t* child, int input_fd, char** command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input_fd, STDIN_FILENO);
  const int error = posix_spawnp(child, command[0], &actions, NULL, command, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) fprintf(stderr, "feed: %s: %s\n", command[0], strerror(error));
  return error;
}

static int feed_file(const char* path, char** command) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(path);
    return kExitFailure;
  }
  pid_t child;
  if (spawn_with_stdin(&child, fd, command) != 0) return kExitFailure;
  close(fd);
  return wait_exit_code(child);
}

static int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return -1;
    data += written;
    size -= (size_t)written;
  }
  return 0;
}

static int feed_pipe(unsigned long long total, const char* pattern_path, char** command) {
  size_t pattern_size = 0;
  const char* pattern = read_whole_file(pattern_path, &pattern_size);
  int ends[2];
  if (pattern == NULL || pipe2(ends, O_CLOEXEC) != 0) {
    perror(pattern_path);
    return kExitFailure;
  }
  pid_t child;
  if (spawn_with_stdin(&child, ends[0], command) != 0) return kExitFailure;
  close(ends[0]);
  /* A reader that stops early shows as EPIPE, not as our death. */
  signal(SIGPIPE, SIG_IGN);
  for (unsigned long long left = total; left > 0;) {
    const size_t piece = left < pattern_size ? (size_t)left : pattern_size;
    if (write_all(ends[1], pattern, piece) != 0) break;
    left -= piece;
  }
  close(ends[1]);
  return wait_exit_code(child);
}

int main(int argc, char** argv) {
  if (argc >= 5 && strcmp(argv[1], "file") == 0 && strcmp(argv[3], "--") == 0) {
    return feed_file(argv[2], argv + 4);
  }
  if (argc >= 6 && strcmp(argv[1], "pipe") == 0 && strcmp(argv[4], "--") == 0) {
    return feed_pipe(strtoull(argv[2], NULL, 10), argv[3], argv + 5);
  }
  return usage();
}
