// The receive loop: one packet a pass, a report line for each PUBLISH on a
// report topic, and PINGREQs to keep the session alive.
//
// One PINGREQ at a time awaits its PINGRESP, and one more goes out only
// each half keep-alive while it waits. Sending one in every pass regardless
// would queue ever more PINGRESPs ahead of each later report, and its delay
// would grow without end; sending none while one waits would leave a broker
// that is busy draining a burst to us without a word from us for longer
// than its keep-alive allows.
//
// The broker counts as alive while any byte comes from it: behind a burst
// of reports, the PINGRESP may take longer than the keep-alive to be read.
//
// The loop ends only when the link is down or standard output is gone, so
// that a monitor that can no longer do its job says so instead of printing
// nothing for ever.
//
// A keep-alive build (MONITOR_PINGS) runs another loop over the same
// pieces: it waits for the broker's bytes until a PINGREQ or the answer
// limit is due, with no pause between packets, and pings only after half
// the keep-alive without sending anything.
#include <algorithm>
#include <cstring>
#include <thread>

#include "link.hpp"
#include "monitor.hpp"

namespace {

using std::chrono::steady_clock;

constexpr std::chrono::milliseconds LOOP_PAUSE{LOOP_PAUSE_MS};
// The broker gives a client up after one and a half keep-alives of
// silence (MQTT 3.1.1, 3.1.2.10); giving it up sooner would end a session
// that an outage TCP recovers from had kept.
constexpr std::chrono::seconds PING_ANSWER_LIMIT{KEEP_ALIVE_SECONDS * 3 / 2};
// A standard output that held the loop up this long had the broker
// without a word from the monitor for its keep-alive.
constexpr std::chrono::seconds OUTPUT_STALL_LIMIT{KEEP_ALIVE_SECONDS};
constexpr std::chrono::seconds PING_REPEAT{KEEP_ALIVE_SECONDS / 2};
// A broker that is stopped and one that hands the session to a newer
// client of the same name close alike: the line names both.
constexpr const char* CLOSED_REASON =
    "the broker closed the connection (it was stopped, or another client connected as \"%s\", "
    "which closes an older session)";

void pause_pass() {
  std::this_thread::sleep_for(LOOP_PAUSE);
}

void ping_if_due(PingState& ping) {
  const auto now = steady_clock::now();
  if (ping.unanswered > 0 && now - ping.last_sent < PING_REPEAT) {
    return;
  }
  // Built apart from the packet buffer, which may hold the start of a packet
  // still arriving.
  PacketBuffer outgoing{};
  link_send(outgoing.data(), encode_pingreq(outgoing));
  // Taken as sent even when the send failed: a link that cannot send is
  // caught by the answer limit.
  if (ping.unanswered == 0) {
    ping.awaiting_since = now;
  }
  ++ping.unanswered;
  ping.last_sent = now;
}

} // namespace

StreamRead read_pass(PacketBuffer& buffer, PacketStream& stream, PingState& ping) {
  StreamRead read = read_stream(stream, buffer);
  while (read.state == STREAM_PACKET && read.type == PINGRESP) {
    if (ping.unanswered > 0) {
      --ping.unanswered;
    }
    if (!stream.waiting()) {
      break;
    }
    read = read_stream(stream, buffer);
  }
  return read;
}

namespace {

// A standard output that held the loop up past the keep-alive: a broker
// that then drops the monitor most likely did so for the silence. Told in
// the line until a PINGREQ sent after the stall has been answered.
struct OutputStall {
  std::int32_t seconds = 0;      // 0: none to tell
  std::int32_t answers_left = 0; // PINGRESPs still to come before it is forgiven
};

void note_output_stall(OutputStall& block, const PingState& ping) {
  const auto stall = take_output_stall();
  if (stall >= OUTPUT_STALL_LIMIT) {
    block.seconds =
        static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(stall).count());
    // Those awaiting and the one that goes out next: at least half a
    // keep-alive has passed since the last, so it is due.
    block.answers_left = ping.unanswered + 1;
  }
}

void note_answers(OutputStall& block, std::int32_t answered) {
  block.answers_left -= answered;
  if (block.answers_left <= 0) {
    block = {};
  }
}

// The reasons, fitted to what was seen before the link went down: each is
// noted as the run's failure, which give_up tells.

bool session_refused(std::int32_t session) {
  return session != 0 && session != SESSION_NO_CONNACK;
}

// `ending`, and the block of the output when there was one.
void ended_reason(RunFailure& text, const char* ending, const OutputStall& block) {
  if (block.seconds > 0) {
    note_failure(text,
                 "%s after standard output had blocked the monitor for %d s, past the "
                 "keep-alive of 20 s",
                 ending, block.seconds);
  } else {
    note_failure(text, "%s", ending);
  }
}

// The code, and what MQTT says it means where it names it.
void refused_reason(RunFailure& text, std::int32_t session) {
  const char* meaning = connack_return_code_meaning(session);
  if (*meaning == '\0') {
    note_failure(text, "the broker closed the connection after refusing it with return code %d",
                 session);
  } else {
    note_failure(text,
                 "the broker closed the connection after refusing it with return code %d (%s)",
                 session, meaning);
  }
}

void closed_reason(RunFailure& text, std::int32_t session, const OutputStall& block) {
  if (block.seconds == 0 && session_refused(session)) {
    refused_reason(text, session);
  } else if (block.seconds == 0 && session == 0) {
    // Accepted, then dropped.
    note_failure(text, CLOSED_REASON, monitor_client_id());
  } else {
    ended_reason(text, "the broker closed the connection", block);
  }
}

// Whether the link is down, and why, into `text`.
bool link_down_reason(RunFailure& text, const PingState& ping, const PacketStream& stream,
                      std::int32_t session, const OutputStall& block) {
  // MQTT calls it malformed, which ends the connection: nothing after it
  // can be framed.
  if (stream.malformed) {
    note_failure(text, "%s",
                 "the broker sent a malformed packet (a remaining length that runs past four "
                 "bytes)");
    return true;
  }
  switch (link_status()) {
  case LINK_UP:
    break;
  case LINK_CLOSED:
    closed_reason(text, session, block);
    return true;
  case LINK_BROKEN:
    // A broker that refused the session closes it, and a close with our
    // SUBSCRIBEs still unread in its socket goes out as a reset: that end
    // is the refusal's, however it came.
    if (session_refused(session) && block.seconds == 0) {
      refused_reason(text, session);
    } else {
      ended_reason(text, "the connection to the broker failed", block);
    }
    return true;
  case LINK_NOT_OPENED:
  case LINK_UNREACHABLE:
  default:
    note_failure(text, "%s", "could not connect to the broker");
    return true;
  }
  // Only silence on the connection itself counts: a monitor that was
  // stopped or held up by its output finds the broker's answer waiting.
  const auto heard = std::max(ping.awaiting_since, stream.last_heard);
  if (ping.unanswered > 0 && steady_clock::now() - heard >= PING_ANSWER_LIMIT &&
      !stream.waiting()) {
    note_failure(text, "%s",
                 "the broker has not answered a PINGREQ within 30 s, one and a half "
                 "keep-alives of 20 s");
    return true;
  }
  return false;
}

// Whether everything that came before the link went down has been read:
// reports already in the socket are printed before the monitor ends, even
// after a send met the reset, unless the output could no longer take them.
bool received_all(const PacketStream& stream) {
  return link_status() == LINK_UP || stream.malformed || link_read_ended() ||
         output_given_up_for_link();
}

// A report's line, or a refused PUBLISH's notice, for what a pass read;
// true when it read a PUBLISH.
bool show_publish_of(ConstPacketView buffer, const StreamRead& got) {
  if (got.state == STREAM_REFUSED_HEAD) {
    show_refused(buffer, got.announced);
    return false;
  }
  if (got.state != STREAM_PACKET || got.type != PUBLISH) {
    return false;
  }
  show_publish(buffer);
  return true;
}

int give_up(const RunFailure& reason) {
  // What the link tells of a failed open, where it says more than the host.
  if (link_unresolved()) {
    print_diagnostic(Severity::FAILURE,
                     "sensorwatch: the broker's host %s does not resolve (%s); exiting",
                     link_broker_text(), link_open_failure());
  } else if (link_failure_beyond_host()) {
    print_diagnostic(Severity::FAILURE, "sensorwatch: %s at %s (%s); exiting", reason.line.data(),
                     link_broker_endpoint(), link_open_failure());
  } else {
    print_diagnostic(Severity::FAILURE, "sensorwatch: %s at %s; exiting", reason.line.data(),
                     link_broker_endpoint());
  }
  link_close();
  return EXIT_LINK_DOWN;
}

// EXIT_OUTPUT_FAILED, after its line, once standard output has failed; 0
// while it takes the lines.
int check_output() {
  const int error = output_failure();
  if (error == 0) {
    return 0;
  }
  print_diagnostic(Severity::FAILURE,
                   "sensorwatch: standard output does not take the report lines (%s); exiting",
                   std::strerror(error));
  link_close();
  return EXIT_OUTPUT_FAILED;
}

// The keep-alive build's loop.

// Until when the stream's reads wait: the moment the loop has something
// else to do (a PINGREQ due, the answer limit reached). constinit: set at
// compile time, so nothing runs, and nothing can throw, before main.
constinit steady_clock::time_point quiet_read_until{}; // NOLINT(cert-err58-cpp)

std::int32_t read_until_due(std::uint8_t* into, std::int32_t count) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(quiet_read_until - steady_clock::now());
  const auto wait_ms =
      std::clamp<std::int64_t>(left.count(), 0, PING_REPEAT / std::chrono::milliseconds{1});
  return link_read_within(into, count, static_cast<std::int32_t>(wait_ms));
}

// A PINGREQ after half the keep-alive without sending anything, answered
// or not: the broker hears from the monitor well inside its keep-alive,
// and a quiet link carries one exchange each 10 s.
void ping_when_quiet(PingState& ping) {
  if (steady_clock::now() - ping.last_sent >= PING_REPEAT) {
    ping_if_due(ping);
  }
}

// The next PINGREQ, or the moment that the answer limit is reached.
steady_clock::time_point next_due(const PingState& ping, const PacketStream& stream) {
  const auto ping_due = ping.last_sent + PING_REPEAT;
  if (ping.unanswered == 0) {
    return ping_due;
  }
  return std::min(ping_due, std::max(ping.awaiting_since, stream.last_heard) + PING_ANSWER_LIMIT);
}

// Referenced only where the build chose it (if constexpr below).
[[maybe_unused]] int run_keep_alive_loop(PacketBuffer& buffer, PacketStream& stream,
                                         std::int32_t session) {
  // The last SUBSCRIBE went out just now.
  PingState ping{0, steady_clock::now(), {}};
  OutputStall block{};
  RunFailure reason{};
  stream.getter = read_until_due;
  for (;;) {
    quiet_read_until = next_due(ping, stream);
    const std::int32_t awaiting = ping.unanswered;
    show_publish_of(buffer, read_pass(buffer, stream, ping));
    note_answers(block, awaiting - ping.unanswered);
    note_output_stall(block, ping);
    if (const int failed = check_output(); failed != 0) {
      return failed;
    }
    // Before the ping: a PINGREQ that falls due as the answer limit is
    // reached would only go out to a broker that is given up on.
    if (received_all(stream) && link_down_reason(reason, ping, stream, session, block)) {
      return give_up(reason);
    }
    ping_when_quiet(ping);
  }
}

} // namespace

int run_receive_loop(PacketBuffer& buffer, PacketStream& stream, std::int32_t session) {
  if constexpr (MONITOR_PINGS_KEEP_ALIVE) {
    return run_keep_alive_loop(buffer, stream, session);
  }
  PingState ping{0, {}, {}};
  OutputStall block{};
  RunFailure reason{};
  for (;;) {
    const std::int32_t awaiting = ping.unanswered;
    const StreamRead read = read_pass(buffer, stream, ping);
    note_answers(block, awaiting - ping.unanswered);
    // A pass that read a report lasts two pauses.
    if (show_publish_of(buffer, read)) {
      pause_pass();
    }
    note_output_stall(block, ping);
    ping_if_due(ping);
    pause_pass();
    if (const int failed = check_output(); failed != 0) {
      return failed;
    }
    if (received_all(stream) && link_down_reason(reason, ping, stream, session, block)) {
      return give_up(reason);
    }
  }
}
