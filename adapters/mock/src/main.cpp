// Start-up and the dispatch to one of the five modes.
#include "main.h"

#include "arguments.h"
#include "console.h"
#include "modes.h"
#include "platform.h"

namespace vorpel {

// Turns the process's arguments into one mode run and an exit code. run_main prepares the platform
// and checks the argument text before looking up `--mode`, and select_mode maps its value. A mode
// that returns ends in a last flush and code 0.
Mode select_mode(std::optional<std::string_view> mode_value) {
  if (!mode_value) return Mode::Session;
  if (*mode_value == "zandle") return Mode::Zandle;
  if (*mode_value == "echo") return Mode::Echo;
  if (*mode_value == "dummy") return Mode::Dummy;
  if (*mode_value == "hold-unbound") return Mode::HoldUnbound;
  return Mode::Session;
}

int run_main(int argc, char** argv) {
  platform::prepare_process();
  const std::optional<ArgumentList> valid_arguments = platform::process_arguments(argc, argv);
  if (!valid_arguments) VORPEL_FATAL("an argument is not valid UTF-8 text");
  const ArgumentList arguments = *valid_arguments;

  const std::optional<std::string_view> mode_value = flag_value(arguments, "--mode");
  switch (select_mode(mode_value)) {
    case Mode::Session:
      run_session(arguments);
      break;
    case Mode::Zandle:
      run_zandle(arguments);
      break;
    case Mode::Echo:
      run_echo();
      break;
    case Mode::Dummy:
    case Mode::HoldUnbound:
      // The dereference holds because select_mode gives these two modes only when a value is
      // present.
      run_harness(arguments, *mode_value);  // never returns
  }
  (void)flush_out();
  return 0;
}

}  // namespace vorpel
