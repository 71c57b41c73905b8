// sensorwatch: prints one line for each sensor report the gateway publishes.
// Command-line arguments are ignored.
#include "monitor.hpp"

int main() {
  link_prepare_process();
  PacketBuffer buffer{};
  PacketStream stream = make_packet_stream(link_read, link_bytes_waiting);
  start_session(buffer, stream);
  subscribe_all(buffer, stream);
  return run_receive_loop(buffer, stream);
}
