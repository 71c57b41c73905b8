// The platform-neutral part of the link: its status and the built-in
// broker settings.
#include "broker_settings.hpp"
#include "link.hpp"

namespace link_shared {

LinkStatus status = LINK_NOT_OPENED;

} // namespace link_shared

LinkStatus link_status() {
  return link_shared::status;
}

const char* link_broker_text() {
  return BROKER_ADDRESS_TEXT;
}

std::uint16_t link_broker_port() {
  return BROKER_PORT;
}
