// What the monitor has learnt about its link going down, first word first.
#include "monitor.hpp"

namespace {

LinkStatus first_down = LINK_UP;

void note_down(LinkStatus status) {
  if (first_down == LINK_UP && status != LINK_UP) {
    first_down = status;
  }
}

} // namespace

std::int32_t send_to_broker(const PacketBuffer& buffer, std::int32_t length) {
  const std::int32_t sent = link_send(buffer.data(), length);
  // Only a link that is up can fail a send; one that is down sends nothing.
  if (sent < 0 && link_status() == LINK_UP) {
    note_down(LINK_BROKEN);
  }
  return sent;
}

LinkStatus watch_link() {
  note_down(link_status());
  return first_down;
}
