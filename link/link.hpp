// The broker link: the one TCP connection of a program to its MQTT broker.
//
// It moves bytes and knows nothing of MQTT. The same interface sits over a
// POSIX layer and a Windows Sockets layer; nothing above this header knows
// which one it runs on.
//
// link.cpp writes the link's logic once (status, the open over the
// resolver's addresses, reads, check, send, the peer's end told from the
// TCP state, finish, close) over a few verbs that a platform file
// (link_posix.cpp, link_winsock.cpp; the only files with platform #ifdefs
// or sockets headers) provides: link_platform.hpp, which only link/
// includes, declares them. The platform files also hold what a program's
// process needs of the platform (process_platform.hpp, for console/).
// link/CMakeLists.txt picks the platform file.
#pragma once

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

// Starts the sockets layer and connects to the broker (link_set_broker):
// the host resolved by the platform's resolver, each of its addresses
// tried in turn. Reports nothing: on failure link_socket stays
// NO_LINK_SOCKET, link_status() is LINK_UNREACHABLE and link_open_failure()
// says why.
void link_open();

// Returns up to `count` bytes that an earlier recv read ahead, without
// waiting; only when none are left, waits at most one second for bytes and
// calls recv once, for all that is waiting (up to a few KiB, kept for the
// reads that follow). Returns how many bytes (0 to count) were placed at
// the start of buffer; 0 on a time-out, a closed or broken connection, or a
// link that is down with nothing read ahead.
std::int32_t link_read(std::uint8_t* buffer, std::int32_t count);

// True when bytes (read ahead, or in the socket, or the end of the stream)
// are waiting to be read, so that a link_read now would not wait. Never
// waits itself.
bool link_bytes_waiting();

// True while bytes read ahead are left, so that the next link_read takes
// them from memory and does not touch the socket.
bool link_bytes_read_ahead();

// Hands one encoded packet to the connection with a single send. A length of
// zero or less (an encoder's failure code) sends nothing. Returns the bytes
// the connection accepted, 0 when nothing was sent, -1 when send failed.
// After a send the connection acknowledges the broker's answer at once,
// where the platform allows, so that a broker's Nagle algorithm does not
// hold back what follows that answer (see the platform files).
std::int32_t link_send(const std::uint8_t* buffer, std::int32_t length);

// Whether link_send asks for the broker's answers to be acknowledged at
// once (the default). A program whose every answer from the broker is
// followed by a packet of its own, which carries the acknowledgement,
// needs no such request, and saves its calls by turning it off.
void link_set_quick_acks(bool on);

// Whether link_open turns Nagle's algorithm off for the connection (off by
// default). A program that sends a packet right behind another and waits
// for the answer to the second needs it out at once: a broker with nothing
// to answer to the first delays its acknowledgement, and Nagle's algorithm
// would hold the second until then.
void link_set_no_delay(bool on);

// As link_read, with a wait of `wait_ms` milliseconds (0 or less: none)
// instead of one second, for a reader that keeps a deadline of its own.
std::int32_t link_read_within(std::uint8_t* buffer, std::int32_t count, std::int32_t wait_ms);

// Takes note, without waiting, of an end of stream or a reset that has
// already reached the connection, and returns link_status(). Bytes that
// are waiting stay there for link_read; while bytes are read ahead, the
// end cannot be next and nothing is looked at.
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

// As link_finish, for a caller that already knows all it needs of the
// connection (its peer's answer came): the same shutdown and wait for the
// peer's end, without the looks that only tell how it ended (an end already
// there, a reset that came with it). Bytes read ahead are dropped.
LinkEnding link_end(std::int32_t wait_ms);

// Shuts the send side down unless link_finish or link_end has, closes the
// socket and stops the sockets layer.
void link_close();

// What the link knows about its connection now.
LinkStatus link_status();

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

// TLS over the connection: the trust anchors (a file, a folder of hashed
// names, or the system's store when neither is given) and a client
// certificate with its key, as the user named them (kept by pointer, so
// they must live as long as the run); nullptr for what is not given.
struct LinkTls {
  bool on;
  const char* cafile;
  const char* capath;
  const char* certfile;
  const char* keyfile;
};

// Turns TLS on (or off) for the next link_open. With TLS on, link_open
// connects, then completes the TLS handshake within the same bound of
// 10 s, the broker's certificate chain verified against the trust anchors
// and its name against the host as given (a DNS name or an IP address),
// TLS 1.2 or later; only then is the link up. Every send and read goes
// through TLS after that, link_finish sends the close_notify before the
// TCP end, and the peer's close_notify is the end of its stream (a TCP end
// without one breaks the link).
void link_set_tls(const LinkTls& tls);

// Whether this build can speak TLS at all.
bool link_tls_available();

// Whether its TLS takes a folder of trust anchors (--capath): OpenSSL's
// hashed names mean nothing to Windows, which keeps them in its store.
bool link_tls_takes_anchor_folder();

// Why TLS with the broker failed, for a line on standard error, in words
// a user can act on ("the broker's certificate is not trusted (...)"); ""
// while it has not. Set by a link_open that could not complete the
// handshake (link_status() is LINK_UNREACHABLE then), or by an alert of
// the broker's that broke the link later (a client certificate it wants
// and did not get, told after the handshake in TLS 1.3).
const char* link_tls_failure();

// Whether the last link_open failed because the host did not resolve, so
// that no address was tried at all.
bool link_unresolved();

// Whether link_open_failure() tells more than the host as given already
// does: the host was a name, or came out as another address text. For a
// literal that the one failed address repeats, the lines stay as they were
// before hosts could be names.
bool link_failure_beyond_host();
