/* Start-up floor: a statically linked program whose only work is the
   zandle mode's line, written with one write. */
#include <unistd.h>

int main(void) {
  static const char line[] = "MOCK_ZANDLE_UP:mock-zandle\n";
  return write(STDOUT_FILENO, line, sizeof line - 1) == (ssize_t)(sizeof line - 1) ? 0 : 1;
}
