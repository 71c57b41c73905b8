// A scripted stand-in for an MQTT broker on 127.0.0.1, for tests that drive
// the real programs. It serves one connection at a time in a background
// thread, records every byte the program sends (with arrival times), splits
// the stream into MQTT packets and answers as the test scripts it.
//
// Typical use:
//   FakeBroker broker(port);
//   broker.reply_once(CONNECT_TYPE, {0x20, 0x02, 0x00, 0x00});
//   broker.reply_every(SUBSCRIBE_TYPE, {0x90, 0x03, 0x00, 0x01, 0x00});
//   broker.answer_pings(true);
//   StartedProgram watch(path, {});
//   ASSERT_TRUE(broker.wait_packet_type(SUBSCRIBE_TYPE, 3, 5s));
//   broker.send({0x30, ...});
//
// Every member function is safe to call from the test's thread while the
// broker thread runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// MQTT control packet types as the fake broker sees them (high nibble).
inline constexpr int CONNECT_TYPE = 1;
inline constexpr int CONNACK_TYPE = 2;
inline constexpr int PUBLISH_TYPE = 3;
inline constexpr int PUBACK_TYPE = 4;
inline constexpr int SUBSCRIBE_TYPE = 8;
inline constexpr int SUBACK_TYPE = 9;
inline constexpr int PINGREQ_TYPE = 12;
inline constexpr int PINGRESP_TYPE = 13;
inline constexpr int DISCONNECT_TYPE = 14;

// One whole packet as the client sent it: fixed header, length bytes, body.
struct ReceivedPacket {
  Bytes bytes;
  Clock::time_point first_byte_time; // arrival of its first byte
  Clock::time_point time;            // arrival of its last byte
  int connection = 0;                // 1 for the first accepted connection

  int type() const { return bytes.empty() ? 0 : bytes[0] >> 4; }
};

// Splits a byte stream into MQTT packets by their fixed header (first
// byte, remaining length of 1-4 bytes, body). Bytes of an unfinished packet
// wait for the next feed. A remaining length field longer than four bytes
// cannot be framed: the splitter stops there and says so.
class PacketSplitter {
public:
  // Adds bytes that arrived at `time`; complete packets go to `out`.
  void feed(std::span<const std::uint8_t> bytes, Clock::time_point time,
            std::vector<ReceivedPacket>& out, int connection = 0);
  // Bytes received but not yet part of a complete packet.
  std::size_t pending() const { return pending_.size(); }
  bool broken() const { return broken_; }

private:
  Bytes pending_;
  std::vector<Clock::time_point> pending_times_;
  bool broken_ = false;
};

// What the broker has seen so far. A copy is handed out by record().
struct BrokerRecord {
  Bytes bytes;                               // every byte received, all connections
  std::vector<Clock::time_point> byte_times; // arrival of each byte
  std::vector<ReceivedPacket> packets;       // the bytes split into packets
  int connections = 0;                       // connections accepted so far
  bool connected = false;                    // a connection is open now
  int client_ends = 0;                       // connections the client ended (FIN)
  int client_resets = 0;                     // connections that failed (RST, error)
  bool framing_broken = false;               // a stream could not be split

  int count(int type) const;
  // The packets of one type, in arrival order.
  std::vector<ReceivedPacket> of_type(int type) const;
};

class FakeBroker {
public:
  // Starts listening on 127.0.0.1:port (0: any free port) and serving.
  explicit FakeBroker(std::uint16_t port);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  bool is_listening() const { return listener_.is_listening(); }
  std::uint16_t port() const { return listener_.port(); }

  // Scripting. Each received packet of `type` takes the next queued
  // once-reply of that type if there is one, otherwise the every-reply if
  // set; the bytes go out right after the packet is received.
  void reply_once(int type, Bytes reply);
  void reply_every(int type, Bytes reply);
  void clear_replies(int type);
  // Answer every PINGREQ with D0 00 (or stop doing so) from now on.
  void answer_pings(bool on);
  // Right after the reply to the next packet of `type`, end the connection
  // from the broker's side: dropped as a broker drops a client (FIN, and a
  // reset for anything the client sends after it) or with a reset (RST).
  void end_after_reply(int type, bool reset);
  // When the client ends its stream, keep the broker's side open (the
  // client then waits for an end that only the test gives, with
  // close_connection or reset_connection) instead of closing it in answer.
  void hold_after_client_end(bool on);
  // A custom reply for any packet, run on the broker thread before the
  // scripted replies; whatever it returns is sent. Empty: none.
  void on_packet(std::function<Bytes(const ReceivedPacket&)> handler);

  // Actions on the current connection; each is done before it returns.
  // False when there is no connection (or the send failed).
  bool send(const Bytes& bytes);
  bool close_connection(); // orderly end of stream (FIN)
  bool reset_connection(); // reset (RST)
  // Stops accepting new connections (the listener goes away).
  void stop_listening();

  // A copy of everything recorded so far.
  BrokerRecord record() const;

  // Waits until `condition` holds for the record or the wait runs out;
  // true when it holds. The condition is called with the broker locked.
  bool wait_for(const std::function<bool(const BrokerRecord&)>& condition,
                std::chrono::milliseconds wait);
  bool wait_connected(std::chrono::milliseconds wait, int connections = 1);
  bool wait_packets(std::size_t count, std::chrono::milliseconds wait);
  bool wait_packet_type(int type, int count, std::chrono::milliseconds wait);
  // The client ended its stream (EOF) or reset it, `ends` times in all.
  bool wait_client_end(std::chrono::milliseconds wait, int ends = 1);

private:
  enum class Command { NONE, CLOSE, RESET, STOP_LISTENING };

  void serve();
  void serve_connection_once();
  void handle_bytes(std::span<const std::uint8_t> bytes, Clock::time_point time);
  void send_locked(const Bytes& bytes);
  void end_connection(bool by_client, bool failed);
  bool run_command(Command command);

  LoopbackListener listener_;
  LoopbackConnection connection_; // touched only by the broker thread, or under mutex_
  PacketSplitter splitter_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  BrokerRecord record_;
  std::map<int, std::deque<Bytes>> once_replies_;
  std::map<int, Bytes> every_replies_;
  bool answer_pings_ = false;
  int end_after_type_ = 0; // 0: none
  bool end_with_reset_ = false;
  bool hold_after_end_ = false;
  bool client_ended_ = false; // the client ended its stream and the broker holds its side
  std::function<Bytes(const ReceivedPacket&)> handler_;
  Command command_ = Command::NONE;
  bool command_result_ = false;
  std::uint64_t commands_done_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};
