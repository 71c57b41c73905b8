// sensorwatch: prints one line for each sensor report the gateway publishes.
// Command-line arguments are ignored.
#include <cstdio>

#include "monitor.hpp"

namespace {

bool link_serves() {
  return link_status() == LINK_UP;
}

} // namespace

int main() {
  link_prepare_process();
  // Its only work is its output: with none, it says so rather than run on
  // into the null device.
  if (link_output_was_closed()) {
    std::fputs("sensorwatch: standard output is closed, so the report lines would go nowhere; "
               "exiting\n",
               stderr);
    return EXIT_OUTPUT_FAILED;
  }
  prepare_output();
  PacketBuffer buffer{};
  PacketStream stream = make_packet_stream(link_read, link_bytes_waiting, link_serves);
  const std::int32_t session = start_session(buffer, stream);
  subscribe_all(buffer, stream);
  return run_receive_loop(buffer, stream, session);
}
