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
// One loop serves both builds; the MONITOR_PINGS setting picks its pacing
// (PACINGS below). A keep-alive build waits for the broker's bytes until a
// PINGREQ or the answer limit is due, with no pause between packets, frames
// every packet that one read brought from memory and writes their lines in
// one write, and pings only after the keep-alive without sending anything.
#include <algorithm>
#include <array>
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
// A quiet link's PINGREQ goes out at the keep-alive: the broker waits one
// and a half keep-alives (30 s), which leaves half a keep-alive (10 s) for
// the PINGREQ to cross a slow link, and a quiet minute carries three
// exchanges of three segments each.
constexpr std::chrono::seconds QUIET_PING_AFTER{KEEP_ALIVE_SECONDS};
// A broker that is stopped and one that hands the session to a newer
// client of the same name close alike: the line names both.
constexpr const char* CLOSED_REASON =
    "the broker closed the connection (it was stopped, or another client connected as \"%s\", "
    "which closes an older session)";

void pause_pass(std::chrono::milliseconds pause) {
  if (pause.count() > 0) {
    std::this_thread::sleep_for(pause);
  }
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

bool connack_refused(std::int32_t connack_outcome) {
  return connack_outcome != 0 && connack_outcome != SESSION_NO_CONNACK;
}

// `ending`, and the block of the output when there was one.
void ended_reason(RunFailure& text, const char* ending, const OutputStall& block) {
  if (block.seconds > 0) {
    note_failure(text,
                 "%s after standard output had blocked the monitor for %d s, past the "
                 "keep-alive of %d s",
                 ending, block.seconds, int{KEEP_ALIVE_SECONDS});
  } else {
    note_failure(text, "%s", ending);
  }
}

// The code, and what MQTT says it means where it names it.
void refused_reason(RunFailure& text, std::int32_t return_code) {
  const char* meaning = connack_return_code_meaning(return_code);
  if (*meaning == '\0') {
    note_failure(text, "the broker closed the connection after refusing it with return code %d",
                 return_code);
  } else {
    note_failure(text,
                 "the broker closed the connection after refusing it with return code %d (%s)",
                 return_code, meaning);
  }
}

void closed_reason(RunFailure& text, std::int32_t connack_outcome, const OutputStall& block) {
  if (block.seconds == 0 && connack_refused(connack_outcome)) {
    refused_reason(text, connack_outcome);
  } else if (block.seconds == 0 && connack_outcome == 0) {
    // Accepted, then dropped.
    note_failure(text, CLOSED_REASON, monitor_client_id());
  } else {
    ended_reason(text, "the broker closed the connection", block);
  }
}

// Whether the link is down, and why, into `text`.
bool link_down_reason(RunFailure& text, const PingState& ping, const PacketStream& stream,
                      std::int32_t connack_outcome, const OutputStall& block) {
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
    closed_reason(text, connack_outcome, block);
    return true;
  case LINK_BROKEN:
    // A broker that refused the session closes it, and a close with our
    // SUBSCRIBEs still unread in its socket goes out as a reset: that end
    // is the refusal's, however it came.
    if (connack_refused(connack_outcome) && block.seconds == 0) {
      refused_reason(text, connack_outcome);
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
    note_failure(text,
                 "the broker has not answered a PINGREQ within %d s, one and a half "
                 "keep-alives of %d s",
                 static_cast<int>(PING_ANSWER_LIMIT.count()), int{KEEP_ALIVE_SECONDS});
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
  // TLS's failure is the cause of whatever ended the link; else what the
  // link tells of a failed open, where it says more than the host.
  if (*link_tls_failure() != '\0') {
    print_diagnostic(Severity::FAILURE,
                     "sensorwatch: TLS with the broker at %s failed: %s; exiting",
                     link_broker_endpoint(), link_tls_failure());
  } else if (link_unresolved()) {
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

// Until when a read waits, for the pacing that reads until due: the moment
// the loop has something else to do (a PINGREQ due, the answer limit
// reached). The reads' context.
using ReadsDue = steady_clock::time_point;

// The lines of what was read ahead go out together, before the socket is
// waited on, so that no line waits for a later read.
std::int32_t read_until_due(void* context, std::uint8_t* into, std::int32_t count) {
  // A standard output that failed ends the loop now, not after the wait.
  if (!link_bytes_read_ahead() && !flush_output()) {
    return 0;
  }
  const ReadsDue& due = *static_cast<const ReadsDue*>(context);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - steady_clock::now());
  const auto wait_ms =
      std::clamp<std::int64_t>(left.count(), 0, QUIET_PING_AFTER / std::chrono::milliseconds{1});
  return link_read_within(into, count, static_cast<std::int32_t>(wait_ms));
}

// A PINGREQ after the keep-alive without sending anything, answered or
// not.
void ping_when_quiet(PingState& ping) {
  if (steady_clock::now() - ping.last_sent >= QUIET_PING_AFTER) {
    ping_if_due(ping);
  }
}

// The next PINGREQ, or the moment that the answer limit is reached.
steady_clock::time_point next_due(const PingState& ping, const PacketStream& stream) {
  const auto ping_due = ping.last_sent + QUIET_PING_AFTER;
  if (ping.unanswered == 0) {
    return ping_due;
  }
  return std::min(ping_due, std::max(ping.awaiting_since, stream.last_heard) + PING_ANSWER_LIMIT);
}

// When a pass sends its PINGREQ.
enum class PingRule : std::int32_t {
  // ping_if_due in every pass, before the pass's checks.
  EVERY_PASS,
  // ping_when_quiet after the checks: a PINGREQ that falls due as the
  // answer limit is reached would only go out to a broker that is given
  // up on.
  WHEN_QUIET,
};

// How the loop paces itself: how long a read waits, the pause after every
// pass (and one more after a report), when to ping, and whether the lines
// of one read go out in one write (their getter flushes them).
struct Pacing {
  ByteGetter read; // called with the pass's ReadsDue
  std::chrono::milliseconds pause;
  PingRule ping;
  bool gather_lines;
};

// By the MONITOR_PINGS setting: every-pass, then keep-alive. The pauses
// of every-pass would hold a gathered line back.
constexpr std::array<Pacing, 2> PACINGS{{
    {read_link, LOOP_PAUSE, PingRule::EVERY_PASS, false},
    {read_until_due, std::chrono::milliseconds{0}, PingRule::WHEN_QUIET, true},
}};
constexpr Pacing PACING = PACINGS[MONITOR_PINGS_KEEP_ALIVE ? 1 : 0];

} // namespace

std::int32_t read_link(void* /*context*/, std::uint8_t* into, std::int32_t count) {
  return link_read(into, count);
}

int run_receive_loop(PacketBuffer& buffer, PacketStream& stream, std::int32_t connack_outcome) {
  // The last SUBSCRIBE went out just now.
  PingState ping{0, steady_clock::now(), {}};
  OutputStall block{};
  RunFailure reason{};
  ReadsDue due{};
  stream.source = ByteSource{PACING.read, &due};
  gather_output(PACING.gather_lines);
  for (;;) {
    due = next_due(ping, stream);
    const std::int32_t awaiting = ping.unanswered;
    const StreamRead read = read_pass(buffer, stream, ping);
    note_answers(block, awaiting - ping.unanswered);
    // A pass that read a report lasts two pauses.
    if (show_publish_of(buffer, read)) {
      pause_pass(PACING.pause);
    }
    note_output_stall(block, ping);
    if (PACING.ping == PingRule::EVERY_PASS) {
      ping_if_due(ping);
    }
    pause_pass(PACING.pause);
    if (const int failed = check_output(); failed != 0) {
      return failed;
    }
    if (received_all(stream) && link_down_reason(reason, ping, stream, connack_outcome, block)) {
      return give_up(reason);
    }
    if (PACING.ping == PingRule::WHEN_QUIET) {
      ping_when_quiet(ping);
    }
  }
}
