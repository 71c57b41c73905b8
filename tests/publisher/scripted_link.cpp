#include "scripted_link.hpp"

#include <algorithm>
#include <cstring>

#include "process_platform.hpp"

namespace {

LinkScript script;
LinkRecord record;
LinkBytes incoming; // the answer, and the ping's answer once a PINGREQ went out
std::size_t answer_read = 0;
LinkStatus status = LINK_NOT_OPENED;

} // namespace

LinkSocket link_socket = NO_LINK_SOCKET;

void play_link_script(const LinkScript& next) {
  script = next;
  incoming = next.answer;
  record = {};
  answer_read = 0;
  status = LINK_NOT_OPENED;
  link_socket = NO_LINK_SOCKET;
}

const LinkRecord& link_record() {
  return record;
}

void link_open() {
  ++record.opens;
  status = script.reachable ? LINK_UP : LINK_UNREACHABLE;
  link_socket = script.reachable ? 3 : NO_LINK_SOCKET;
}

std::int32_t link_read(std::uint8_t* buffer, std::int32_t count) {
  if (link_socket == NO_LINK_SOCKET) {
    return 0;
  }
  const std::size_t left = incoming.size() - answer_read;
  if (left == 0) {
    status = script.after_answer;
    return 0;
  }
  const std::size_t taken = std::min(left, static_cast<std::size_t>(count));
  std::memcpy(buffer, incoming.data() + answer_read, taken);
  answer_read += taken;
  return static_cast<std::int32_t>(taken);
}

std::int32_t link_read_within(std::uint8_t* buffer, std::int32_t count, std::int32_t) {
  return link_read(buffer, count);
}

LinkStatus link_check() {
  record.sent_before_check = record.sent.size();
  if (status == LINK_UP) {
    status = script.at_check;
  }
  return status;
}

LinkEnding link_finish(std::int32_t wait_ms) {
  ++record.finishes;
  record.finish_wait_ms = wait_ms;
  // As the real link: an end that a read or check met came first.
  if (link_socket == NO_LINK_SOCKET) {
    return LINK_ENDING_NOT_UP;
  }
  if (status != LINK_UP) {
    return status == LINK_BROKEN ? LINK_ENDING_RESET : LINK_ENDING_PEER_FIRST;
  }
  return script.ending;
}

// The same shutdown and wait, without looking how the link ended.
LinkEnding link_end(std::int32_t wait_ms) {
  ++record.finishes;
  record.finish_wait_ms = wait_ms;
  return link_socket == NO_LINK_SOCKET ? LINK_ENDING_NOT_UP : script.ending;
}

void link_set_quick_acks(bool on) {
  record.quick_acks = on;
}

void link_set_no_delay(bool on) {
  record.no_delay = on;
}

std::int32_t link_send(const std::uint8_t* buffer, std::int32_t length) {
  if (length <= 0 || link_socket == NO_LINK_SOCKET) {
    return 0;
  }
  const std::size_t call = record.sent.size();
  record.sent.emplace_back(buffer, buffer + length);
  if (length == 2 && buffer[0] == 0xC0) {
    incoming.insert(incoming.end(), script.ping_answer.begin(), script.ping_answer.end());
  }
  if (call < script.send_results.size() && script.send_results[call] != SEND_WHOLE) {
    // As the real link: a send that fails marks the link broken.
    if (script.send_results[call] < 0) {
      status = LINK_BROKEN;
    }
    return script.send_results[call];
  }
  return length;
}

void link_close() {
  ++record.closes;
  link_socket = NO_LINK_SOCKET;
}

LinkStatus link_status() {
  return status;
}

// A link that is down never waits: the writer's wait for room asks.
bool link_peer_ended() {
  return status != LINK_UP;
}

bool process_platform::error_is_journal() {
  return script.error_is_journal;
}

const char* link_broker_text() {
  return script.host;
}

std::uint16_t link_broker_port() {
  return 41234;
}

void link_set_broker(const char* /*host*/, std::uint16_t /*port*/) {}

const char* link_broker_endpoint() {
  return script.endpoint;
}

const char* link_open_failure() {
  return status == LINK_UNREACHABLE ? script.failure : "";
}

bool link_unresolved() {
  return status == LINK_UNREACHABLE && script.unresolved;
}

bool link_failure_beyond_host() {
  return status == LINK_UNREACHABLE && script.beyond_host;
}

// The process's own standard streams, as the tests' process has them.
void process_platform::prepare() {}

bool process_platform::output_was_closed() {
  return false;
}

bool process_platform::output_writable_within(std::int32_t /*wait_ms*/) {
  return true;
}

// The scripted link speaks no TLS; the run's options never turn it on here.
void link_set_tls(const LinkTls& /*tls*/) {}

bool link_tls_available() {
  return false;
}

bool link_tls_takes_anchor_folder() {
  return false;
}

const char* link_tls_failure() {
  return "";
}
