// sensorwatch: prints one line for each sensor report the gateway publishes.
// Command-line arguments are ignored.
#include "monitor.hpp"

int main() {
  link_prepare_process();
  PacketBuffer buffer{};
  start_session(buffer);
  subscribe_all(buffer);
  return run_receive_loop(buffer);
}
