// The broker link: the one TCP connection of a program to its MQTT broker.
//
// It moves bytes and knows nothing of MQTT. The same interface sits over a
// POSIX layer and a Windows Sockets layer; nothing above this header knows
// which one it runs on.
//
// A platform file (link_posix.cpp, link_winsock.cpp; the only files with
// platform #ifdefs or sockets headers) defines broker_address (from
// link_shared::make_broker_address), link_socket, link_prepare_process,
// link_output_was_closed, link_output_writable_within, link_open,
// link_read, link_read_within, link_bytes_waiting, link_send,
// link_check, link_finish (over link_shared::finish and the calls it
// names), link_close and link_error_is_journal, each as described below. It sets
// link_shared::status in link_open (LINK_UP or LINK_UNREACHABLE) and
// afterwards only through link_shared::note_down. link_shared.cpp holds
// the rest: the status and the built-in address and port.
// link/CMakeLists.txt picks the platform file.
#pragma once

#include <array>
#include <cstdint>

// The broker's IPv4 socket address, laid out byte for byte like the
// platform's 16-byte sockaddr_in: family in host order, port and address in
// network order, eight zero bytes.
struct BrokerAddress {
  std::uint16_t family;
  std::uint16_t port;
  std::array<std::uint8_t, 4> address;
  std::array<std::uint8_t, 8> zero;
};
static_assert(sizeof(BrokerAddress) == 16);

// A platform socket handle, wide enough for both layers' handles.
using LinkSocket = std::intptr_t;
inline constexpr LinkSocket NO_LINK_SOCKET = -1;

// Built during static initialisation from the build-time settings.
extern BrokerAddress broker_address;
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

// Makes the process safe to open the link in; each program calls it first.
// Standard input, output and error are open afterwards (on the null device
// for any that was closed), so that the broker's socket can never take one
// of their numbers and receive the program's text; and a write to a pipe
// whose reader has gone fails with an error instead of ending the process.
void link_prepare_process();

// True when the process started without a standard output: on POSIX,
// descriptor 1 was closed and link_prepare_process opened it on the null
// device. Only the monitor asks; it has no work without its output.
bool link_output_was_closed();

// Waits at most `wait_ms` milliseconds for standard output to take more
// bytes; true when it will. For a non-blocking standard output that was
// full.
bool link_output_writable_within(std::int32_t wait_ms);

// Starts the sockets layer and connects to broker_address. Reports nothing:
// on failure link_socket stays NO_LINK_SOCKET and link_status() says why.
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

// How the connection ended, as link_finish saw it.
enum LinkEnding : std::int32_t {
  LINK_ENDED_CLEANLY = 0,          // send side shut, then the peer's end of stream and no reset
  LINK_ENDING_RESET = 1,           // the peer reset the connection, before or just after its end
  LINK_ENDING_SHUTDOWN_FAILED = 2, // the send side could not be shut (the connection had gone)
  LINK_ENDING_NOT_IN_TIME = 3,     // the peer did not end its stream within the wait
  LINK_ENDING_NOT_UP = 4,          // no connection, or one that had already ended or broken
  LINK_ENDING_PEER_FIRST = 5,      // the peer's end of stream was there before ours went out
};

// Looks first whether the peer has already ended its stream (a peer that
// answers our end ends its own only after it), then shuts the send side
// down, so that the peer sees the end of the stream, then drops whatever arrives until the peer
// ends its side or `wait_ms` milliseconds have passed, then looks for a reset reported just after
// the end. Sends nothing. A peer that ends its side in order after our end
// has read everything sent before it; one that resets, or that had gone
// before, may not have. The socket stays open for link_close.
LinkEnding link_finish(std::int32_t wait_ms);

// Whether the last link_finish could read the connection's TCP state in
// full (Linux's TCP_INFO, SIO_TCP_INFO on Windows 10 1703 and later) to
// tell a peer that ended before us. Where it could not (an emulator that
// cuts TCP_INFO short, an older Windows, Wine), link_finish believes a
// clean end that no reset follows within its watch.
bool link_read_tcp_state();

// Shuts the send side down, closes the socket and stops the sockets layer.
void link_close();

// What the link knows about its connection now.
LinkStatus link_status();

// True when standard error is the systemd journal's stream: JOURNAL_STREAM
// then holds standard error's device and inode ("device:inode" in
// decimal), as systemd sets it for a service. A program's lines there may
// then begin with the journal's priority prefix, such as "<3>". Anywhere
// else (a terminal, a pipe, a file, a stream that a journaled parent left
// to a child with another standard error, and all of Windows) false.
bool link_error_is_journal();

// The broker's address and port as built in, for messages to a person.
const char* link_broker_text();
std::uint16_t link_broker_port();
