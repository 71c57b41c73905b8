// The process made safe and its standard output's state at start, as the
// platform gives them.
#include "console.hpp"
#include "process_platform.hpp"

void prepare_process() {
  process_platform::prepare();
}

bool output_was_closed() {
  return process_platform::output_was_closed();
}
