// The session mode: bind the instance to its session, report it idle,
// print the ready line.
#include "console.h"
#include "modes.h"
#include "orchestrator.h"
#include "outcome_text.h"

namespace vorpel {
namespace {

// Runs one call; on failure reports it after `failure_prefix` and exits.
void call_or_exit(const std::string& program, const std::vector<std::string>& arguments,
                  std::string_view failure_prefix) {
  const RunOutcome outcome = run_orchestrator(program, arguments);
  if (run_succeeded(outcome)) return;
  print_err({failure_prefix, outcome_text(outcome), "\n"});
  exit_with(kExitCallFailed);
}

}  // namespace

void run_session(ArgumentList arguments) {
  const std::optional<std::string_view> id = flag_value(arguments, "--id");
  if (!id) {
    print_err({"vorpel: --id required\n"});
    exit_with(kExitUsage);
  }
  const std::string_view session_id = flag_value(arguments, "--session-id").value_or("vorpel-1");
  const std::string program = orchestrator_program(arguments);
  const std::optional<std::string_view> type = flag_value(arguments, "--type");
  const std::string_view adapter = flag_value(arguments, "--mock-adapter").value_or("mock");

  call_or_exit(program, bind_arguments(adapter, *id, session_id, type), "vorpel: api bind failed: ");
  call_or_exit(program, state_idle_arguments(adapter, *id, session_id),
               "vorpel: api state idle failed: ");
  print_out({"VORPEL_READY:", *id, "\n"});
}

}  // namespace vorpel
