/* Session floor: what the session mode must do at the least. It starts
   the orchestrator program (argv[1], default /bin/true) twice with the
   bind and state-idle argument lists, waits for each, then writes the
   ready line with one write. Statically linked. */
#define _POSIX_C_SOURCE 200809L
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static int run(const char* program, char** argv) {
  pid_t child;
  if (posix_spawn(&child, program, NULL, NULL, argv, environ) != 0) return -1;
  int status;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int main(int argc, char** argv) {
  const char* program = argc > 1 ? argv[1] : "/bin/true";
  char* bind[] = {(char*)program, "api", "--adapter", "mock", "bind", "x",
                  "--set-session-id", "vorpel-1", NULL};
  char* idle[] = {(char*)program, "api", "--adapter", "mock", "state", "idle", "x",
                  "--session-id", "vorpel-1", NULL};
  if (run(program, bind) != 0 || run(program, idle) != 0) return 1;
  static const char line[] = "VORPEL_READY:x\n";
  return write(STDOUT_FILENO, line, sizeof line - 1) == (ssize_t)(sizeof line - 1) ? 0 : 1;
}
