// The broker link: the one TCP connection of a program to its MQTT broker.
//
// It moves bytes and knows nothing of MQTT. The same interface sits over a
// POSIX layer and a Windows Sockets layer; nothing above this header knows
// which one it runs on. Beside the connection it holds what both programs
// need of their process: its standard streams made safe, and their lines
// on standard error (diagnostic.cpp).
//
// link.cpp writes the link's logic once (status, reads, check, send,
// finish, close) over a few verbs that a platform file (link_posix.cpp,
// link_winsock.cpp; the only files with platform #ifdefs or sockets
// headers) provides: namespace link_platform at the end of this header.
// The platform file also defines the functions below marked "Platform:",
// which are the platform's own from end to end. link/CMakeLists.txt picks
// the platform file.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

// A platform socket handle, wide enough for both layers' handles.
using LinkSocket = std::intptr_t;
inline constexpr LinkSocket NO_LINK_SOCKET = -1;

// The connection's socket, NO_LINK_SOCKET whenever there is none.
extern LinkSocket link_socket;

// What the link has learnt about its connection. Only a failed open, what
// recv reports (end of stream, error) or a failed send moves it away from
// LINK_UP, and the first such word is kept; a read that merely times out
// changes nothing.
enum LinkStatus : std::int32_t {
  LINK_NOT_OPENED = 0,  // link_open has not run
  LINK_UP = 1,          // connected, as far as the link knows
  LINK_UNREACHABLE = 2, // link_open could not connect
  LINK_CLOSED = 3,      // the peer ended the stream
  LINK_BROKEN = 4,      // recv or send reported an error (reset and the like)
};

// Platform: makes the process safe to open the link in; each program calls it first.
// Standard input, output and error are open afterwards (on the null device
// for any that was closed), so that the broker's socket can never take one
// of their numbers and receive the program's text; and a write to a pipe
// whose reader has gone fails with an error instead of ending the process.
void link_prepare_process();

// Platform: true when the process started without a standard output: on POSIX,
// descriptor 1 was closed and link_prepare_process opened it on the null
// device. Only the monitor asks; it has no work without its output.
bool link_output_was_closed();

// Platform: waits at most `wait_ms` milliseconds for standard output to take more
// bytes; true when it will. For a non-blocking standard output that was
// full.
bool link_output_writable_within(std::int32_t wait_ms);

// Starts the sockets layer and connects to the broker (link_set_broker):
// the host resolved by the platform's resolver, each of its addresses
// tried in turn. Reports nothing: on failure link_socket stays
// NO_LINK_SOCKET, link_status() is LINK_UNREACHABLE and link_open_failure()
// says why.
void link_open();

// Waits at most one second for bytes, then calls recv at most once. Returns
// how many bytes (0 to count) were placed at the start of buffer; 0 on a
// time-out, a closed or broken connection, or a link that is down.
std::int32_t link_read(std::uint8_t* buffer, std::int32_t count);

// True when bytes (or the end of the stream) are waiting to be read, so
// that a link_read now would not wait. Never waits itself.
bool link_bytes_waiting();

// Hands one encoded packet to the connection with a single send. A length of
// zero or less (an encoder's failure code) sends nothing. Returns the bytes
// the connection accepted, 0 when nothing was sent, -1 when send failed.
// After a send the connection acknowledges the broker's answer at once,
// where the platform allows, so that a broker's Nagle algorithm does not
// hold back what follows that answer (see the platform files).
std::int32_t link_send(const std::uint8_t* buffer, std::int32_t length);

// As link_read, with a wait of `wait_ms` milliseconds (0 or less: none)
// instead of one second, for a reader that keeps a deadline of its own.
std::int32_t link_read_within(std::uint8_t* buffer, std::int32_t count, std::int32_t wait_ms);

// Takes note, without waiting, of an end of stream or a reset that has
// already reached the connection, and returns link_status(). Bytes that
// are waiting stay there for link_read.
LinkStatus link_check();

// Whether the peer has ended its stream or reset the connection, told
// from the connection's TCP state where the platform gives it, so also
// while bytes that came before the end still wait unread (link_check, which
// looks at the next byte, sees the end only once they are read). Notes what
// it saw in link_status(); true also for a link that is down for any other
// reason. Never waits and reads nothing.
bool link_peer_ended();

// Whether the reading has come to the connection's end: a read met the end
// of stream or an error, or there is no connection. Until then bytes that
// arrived before a close or a reset may still be waiting, even with
// link_status() down (a send meets a reset before the reads do).
bool link_read_ended();

// How the connection ended, as link_finish saw it.
enum LinkEnding : std::int32_t {
  LINK_ENDED_CLEANLY = 0,          // send side shut, then the peer's end of stream and no reset
  LINK_ENDING_RESET = 1,           // the peer reset the connection, before or just after its end
  LINK_ENDING_SHUTDOWN_FAILED = 2, // the send side could not be shut (the connection had gone)
  LINK_ENDING_NOT_IN_TIME = 3,     // the peer did not end its stream within the wait
  LINK_ENDING_NOT_UP = 4,          // no connection
  LINK_ENDING_PEER_FIRST = 5,      // the peer's end of stream was there before ours went out
};

// Looks first whether the peer has already ended its stream or reset the
// connection (as a read or a check before may have seen), then shuts the
// send side down, so that the peer sees the end of the stream, then drops
// whatever arrives until the peer ends its side or `wait_ms` milliseconds
// have passed, and tells a reset that came with that end. Sends nothing.
// It tells how the connection ended, not what the peer read: bytes the
// peer threw away unread may still end in order. The socket stays open for
// link_close.
LinkEnding link_finish(std::int32_t wait_ms);

// Shuts the send side down, closes the socket and stops the sockets layer.
void link_close();

// What the link knows about its connection now.
LinkStatus link_status();

// Platform: true when standard error is the systemd journal's stream: JOURNAL_STREAM
// then holds standard error's device and inode ("device:inode" in
// decimal), as systemd sets it for a service. A program's lines there may
// then begin with the journal's priority prefix, such as "<3>". Anywhere
// else (a terminal, a pipe, a file, a stream that a journaled parent left
// to a child with another standard error, and all of Windows) false.
bool link_error_is_journal();

// How much a line on standard error weighs, as the journal's priorities: a
// failure ends the run (or its command), a warning does not.
enum class Severity : std::int32_t { FAILURE = 3, WARNING = 4 };

// Room for the longest line on standard error: the monitor's refused
// PUBLISH, every byte of its topic escaped as \xHH, and its words.
inline constexpr std::size_t DIAGNOSTIC_ROOM = 1024;

// Every line either program writes on standard error goes through here:
// the line that `format` and the values make by printf's rules (the
// compiler checks each call's text against its values, -Wformat), and a
// newline, in one write, behind the journal's priority prefix ("<3>",
// "<4>") when standard error is the journal (link_error_is_journal), as
// under the systemd unit.
void print_diagnostic(Severity severity, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The broker that link_open connects to: `host` as the user gave it (a
// name, an IPv4 or an IPv6 address; kept by pointer, so it must live as
// long as the run) and `port`. Until it is called, the build's settings.
void link_set_broker(const char* host, std::uint16_t port);

// The broker's host as given and its port, for messages to a person.
const char* link_broker_text();
std::uint16_t link_broker_port();

// The broker's host and port as a person writes them: "host:port", an
// IPv6 address in brackets ("[::1]:1883") so that its colons do not run
// into the port's.
const char* link_broker_endpoint();

// After a link_open that could not connect: what failed, for a line on
// standard error; "" when it connected or was not tried. The resolver's
// reason when the host did not resolve (link_unresolved), else each
// address tried and why ("::1: Connection refused; 127.0.0.1: no answer
// within 10 s"). Cut short where its fixed room ends.
const char* link_open_failure();

// Whether the last link_open failed because the host did not resolve, so
// that no address was tried at all.
bool link_unresolved();

// Whether link_open_failure() tells more than the host as given already
// does: the host was a name, or came out as another address text. For a
// literal that the one failed address repeats, the lines stay as they were
// before hosts could be names.
bool link_failure_beyond_host();

// What a platform file provides to link.cpp: a few verbs on the one
// socket, link_socket, each a single call of the platform's sockets layer
// or a short run of them.
namespace link_platform {

// How long connect is given: far beyond any round trip to a broker that
// answers, far short of the system's own SYN retries.
inline constexpr std::int32_t CONNECT_WAIT_MS = 10000;

// receive's and peek's results besides a count of bytes (0 is the end of
// stream).
inline constexpr std::int32_t RECEIVE_FAILED = -1; // an error: a reset and the like
inline constexpr std::int32_t RECEIVE_AGAIN = -2;  // nothing now (a signal, no byte yet)

// Starts the sockets layer, resolves `host` (AF_UNSPEC, stream sockets)
// and connects to each address it gives in turn, each within
// CONNECT_WAIT_MS, until one connects; the socket left blocking, or
// NO_LINK_SOCKET with the sockets layer stopped again. Each failure is told
// to note_unresolved or note_failed_address as it happens.
LinkSocket connect_socket(const char* host, std::uint16_t port);

// Written by link.cpp for the platform files: what link_open_failure()
// will say. The resolver's reason for a host that did not resolve.
void note_unresolved(const char* reason);
// One address (as numeric text) that did not connect, and why; a null
// reason: nothing answered within CONNECT_WAIT_MS.
void note_failed_address(const char* address, const char* reason);

// Room for one address as numeric text, an IPv6 scope's interface name
// included, and its NUL.
inline constexpr std::size_t ADDRESS_TEXT_ROOM = 64;
// Room for one reason from the platform (strerror, gai_strerror, Windows'
// system messages) and its NUL.
inline constexpr std::size_t REASON_TEXT_ROOM = 128;

// Whether link_socket is readable (bytes, the end of stream, an error)
// within `wait_ms` milliseconds (0 or less: now).
bool readable_within(std::int32_t wait_ms);

// One recv on link_socket: the bytes placed at buffer, 0 at the end of
// stream, RECEIVE_FAILED or RECEIVE_AGAIN.
std::int32_t receive(std::uint8_t* buffer, std::int32_t count);

// One look at link_socket's next byte that leaves it there and never
// waits: as receive, with RECEIVE_AGAIN when no byte is there yet.
std::int32_t peek();

// One send on link_socket: the bytes it took, or -1. It never raises a
// signal, and asks for the broker's answer to be acknowledged at once
// where the platform allows (see the platform files).
std::int32_t send_bytes(const std::uint8_t* buffer, std::int32_t length);

// Shuts the send side of link_socket; false when that failed.
bool shut_send_side();

// Shuts the send side, closes link_socket and stops the sockets layer.
void close_socket();

// Whether a reset has reached the connection (after its end of stream too).
bool reset_seen();

// What the connection's TCP state tells of the peer without reading:
// LINK_CLOSED once its end of stream has come (CLOSE_WAIT), LINK_BROKEN
// once a reset has, LINK_UP while neither or where the state cannot be
// read.
LinkStatus peer_end();

// After a failed send_bytes: whether it failed because the peer had ended
// its stream before the reset that the send met (a reset in answer to
// bytes sent after a clean close), rather than a reset of an open stream.
bool send_met_end();

// A deadline in milliseconds for waits that span several calls.
class WaitDeadline {
public:
  explicit WaitDeadline(std::int32_t wait_ms)
      : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms)) {}
  // Milliseconds left, rounded up, 0 once it has passed.
  std::int32_t left_ms() const {
    const auto left = end_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return 0;
    }
    return static_cast<std::int32_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

private:
  std::chrono::steady_clock::time_point end_;
};

} // namespace link_platform
