/*
 * Plays the broker's side of an MQTT link from one background thread: serve() takes a waiting
 * command first, then reads from the open connection or accepts the next one. Bytes read pass
 * through the PacketSplitter, and a whole packet is answered from the script and then recorded.
 * mutex_ guards the script, the record and the command slot, and changed_ wakes the test's waits
 * when the record or the slot changes. Closes, resets and the end of listening are handed to the
 * broker thread, because it may be waiting on that very socket without the lock.
 */
#include "fake_broker.hpp"

#include <array>
#include <utility>

#include "mqtt_frame.hpp"

namespace {

// How long the broker thread waits on the socket before it looks at the
// test's commands again: the bound on how late a close or reset happens.
constexpr std::chrono::milliseconds SERVE_SLICE{2};

const Bytes PINGRESP_BYTES{0xD0, 0x00};

// The size of the whole packet at the start of `bytes`, 0 when it has not
// all arrived yet, -1 when its length field is malformed.
long framed_size(const Bytes& bytes) {
  // The length field starts at index 1, after the type byte. For a packet that begins 10 12 the
  // total is 1 + 1 + 18 = 20 bytes.
  const mqtt_frame::LengthField field = mqtt_frame::length_field_at(bytes, 1);
  if (field.state == mqtt_frame::Field::MALFORMED) {
    return -1;
  }
  const std::size_t total = 1 + field.bytes + field.value;
  return field.state == mqtt_frame::Field::COMPLETE && bytes.size() >= total
             ? static_cast<long>(total)
             : 0;
}

} // namespace

void PacketSplitter::feed(std::span<const std::uint8_t> bytes, Clock::time_point time,
                          std::vector<ReceivedPacket>& out, int connection) {
  // pending_ and pending_times_ grow and shrink together, so index i in one belongs to index i in
  // the other.
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  pending_times_.insert(pending_times_.end(), bytes.size(), time);
  while (!broken_) {
    const long size = framed_size(pending_);
    // There is no way to find the next packet start after a malformed length, so later feeds only
    // pile up bytes until the broker replaces the splitter.
    if (size < 0) {
      broken_ = true;
      return;
    }
    if (size == 0) {
      return;
    }
    const auto end = static_cast<std::ptrdiff_t>(size);
    ReceivedPacket packet;
    packet.bytes.assign(pending_.begin(), pending_.begin() + end);
    // The two times differ when a packet spans feeds: C0 in one and 00 in the next gives the first
    // feed's time here and the second's below.
    packet.first_byte_time = pending_times_.front();
    packet.time = pending_times_[static_cast<std::size_t>(size - 1)];
    packet.connection = connection;
    out.push_back(std::move(packet));
    pending_.erase(pending_.begin(), pending_.begin() + end);
    pending_times_.erase(pending_times_.begin(), pending_times_.begin() + end);
  }
}

int BrokerRecord::count(int type) const {
  int n = 0;
  for (const auto& packet : packets) {
    n += packet.type() == type ? 1 : 0;
  }
  return n;
}

std::vector<ReceivedPacket> BrokerRecord::of_type(int type) const {
  std::vector<ReceivedPacket> found;
  for (const auto& packet : packets) {
    if (packet.type() == type) {
      found.push_back(packet);
    }
  }
  return found;
}

FakeBroker::FakeBroker(std::uint16_t port) : listener_(port) {
  // Started in the body, once the members that serve() uses have been built.
  thread_ = std::thread([this] { serve(); });
}

FakeBroker::~FakeBroker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Joined with the lock released, since serve() must take mutex_ to see stopping_.
  thread_.join();
}

void FakeBroker::reply_once(int type, Bytes reply) {
  std::lock_guard lock(mutex_);
  once_replies_[type].push_back(std::move(reply));
}

void FakeBroker::reply_every(int type, Bytes reply) {
  std::lock_guard lock(mutex_);
  every_replies_[type] = std::move(reply);
}

void FakeBroker::clear_replies(int type) {
  std::lock_guard lock(mutex_);
  once_replies_.erase(type);
  every_replies_.erase(type);
}

void FakeBroker::answer_pings(bool on) {
  std::lock_guard lock(mutex_);
  answer_pings_ = on;
}

void FakeBroker::end_after_reply(int type, bool reset) {
  std::lock_guard lock(mutex_);
  end_after_type_ = type;
  end_with_reset_ = reset;
}

void FakeBroker::hold_after_client_end(bool on) {
  std::lock_guard lock(mutex_);
  hold_after_end_ = on;
}

void FakeBroker::on_packet(std::function<Bytes(const ReceivedPacket&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

bool FakeBroker::send(const Bytes& bytes) {
  std::lock_guard lock(mutex_);
  return connection_.is_open() && connection_.send(bytes);
}

// Hands a command to the broker thread and blocks until it has been carried out. It must not be
// called on the broker thread, for example from the on_packet handler, which would wait for
// itself.
bool FakeBroker::run_command(Command command) {
  std::unique_lock lock(mutex_);
  // One command at a time: wait for an earlier one to be taken.
  changed_.wait(lock, [this] { return command_ == Command::NONE; });
  command_ = command;
  // The slot was free and the lock is held, so the next command to finish is this one: with 4 done
  // so far, it waits for 5.
  const std::uint64_t ticket = commands_done_ + 1;
  changed_.wait(lock, [this, ticket] { return commands_done_ >= ticket; });
  return command_result_;
}

bool FakeBroker::close_connection() {
  return run_command(Command::CLOSE);
}

bool FakeBroker::reset_connection() {
  return run_command(Command::RESET);
}

void FakeBroker::stop_listening() {
  run_command(Command::STOP_LISTENING);
}

BrokerRecord FakeBroker::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

bool FakeBroker::wait_for(const std::function<bool(const BrokerRecord&)>& condition,
                          std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, wait, [&] { return condition(record_); });
}

bool FakeBroker::wait_connected(std::chrono::milliseconds wait, int connections) {
  return wait_for([connections](const BrokerRecord& r) { return r.connections >= connections; },
                  wait);
}

bool FakeBroker::wait_packets(std::size_t count, std::chrono::milliseconds wait) {
  return wait_for([count](const BrokerRecord& r) { return r.packets.size() >= count; }, wait);
}

bool FakeBroker::wait_packet_type(int type, int count, std::chrono::milliseconds wait) {
  return wait_for([type, count](const BrokerRecord& r) { return r.count(type) >= count; }, wait);
}

bool FakeBroker::wait_client_end(std::chrono::milliseconds wait, int ends) {
  return wait_for([ends](const BrokerRecord& r) { return r.client_ends + r.client_resets >= ends; },
                  wait);
}

void FakeBroker::serve() {
  for (;;) {
    Command command = Command::NONE;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        break;
      }
      command = command_;
    }
    // CLOSE and RESET with no open connection still complete, with a false result, so the caller
    // is not left waiting.
    if (command != Command::NONE) {
      bool done = false;
      std::lock_guard lock(mutex_);
      if (command == Command::STOP_LISTENING) {
        listener_.close();
        done = true;
      } else if (connection_.is_open()) {
        if (command == Command::CLOSE) {
          connection_.close();
        } else {
          connection_.reset();
        }
        record_.connected = false;
        // A half-received packet must not become the start of the next connection's stream.
        splitter_ = PacketSplitter{};
        client_ended_ = false;
        done = true;
      }
      command_result_ = done;
      command_ = Command::NONE;
      ++commands_done_;
      changed_.notify_all();
      // Goes back to the top so that stopping_ and a newly posted command are seen before any
      // socket wait.
      continue;
    }
    bool holding = false;
    {
      std::lock_guard lock(mutex_);
      holding = client_ended_;
    }
    // After the client's end of stream a read would return 0 at once, over and over, and count the
    // same end again. The connection is left alone until a close or reset command clears
    // client_ended_.
    if (holding) {
      std::this_thread::sleep_for(SERVE_SLICE);
    } else if (connection_.is_open()) {
      serve_connection_once();
    } else if (listener_.is_listening()) {
      // The wait runs without the lock, so the test's calls are not held up by it; only the
      // handover below is locked.
      LoopbackConnection accepted = listener_.accept(SERVE_SLICE);
      if (accepted.is_open()) {
        std::lock_guard lock(mutex_);
        connection_ = std::move(accepted);
        ++record_.connections;
        record_.connected = true;
        changed_.notify_all();
      }
    } else {
      std::this_thread::sleep_for(SERVE_SLICE);
    }
  }
  std::lock_guard lock(mutex_);
  connection_.close();
}

void FakeBroker::serve_connection_once() {
  std::array<std::uint8_t, 4096> chunk{};
  // Read without the lock, so the test can send on the connection meanwhile.
  const int got = connection_.receive(chunk, SERVE_SLICE);
  if (got == -1) {
    return;
  }
  if (got == 0) {
    std::lock_guard lock(mutex_);
    if (hold_after_end_) {
      ++record_.client_ends;
      client_ended_ = true;
      changed_.notify_all();
      return;
    }
  }
  if (got <= 0) {
    // By now 0 is an end of stream that is not to be held and counts in client_ends; -2 is an
    // error and counts in client_resets. The lock above is already released, as end_connection
    // takes it itself.
    end_connection(true, got < 0);
    return;
  }
  handle_bytes(std::span(chunk.data(), static_cast<std::size_t>(got)), Clock::now());
}

void FakeBroker::handle_bytes(std::span<const std::uint8_t> bytes, Clock::time_point time) {
  // Held for the whole batch, so a waiting test sees the bytes, packets and connection state
  // change together. The handler runs under it too and must not call the broker's own locking
  // members, since std::mutex is not recursive.
  std::lock_guard lock(mutex_);
  record_.bytes.insert(record_.bytes.end(), bytes.begin(), bytes.end());
  record_.byte_times.insert(record_.byte_times.end(), bytes.size(), time);
  std::vector<ReceivedPacket> complete;
  splitter_.feed(bytes, time, complete, record_.connections);
  // Kept once set, because splitter_ and its own flag are replaced when a connection ends.
  record_.framing_broken = record_.framing_broken || splitter_.broken();
  for (auto& packet : complete) {
    if (handler_) {
      // This does not replace the scripted reply: both are sent, the handler's first.
      send_locked(handler_(packet));
    }
    // Taken before the packet is moved into the record, as it is needed again afterwards.
    const int type = packet.type();
    // With two once-replies queued and an every-reply set, packets one and two take the queued
    // ones and the third takes the every-reply. Either kind set for PINGREQ goes ahead of the
    // automatic answer.
    auto queued = once_replies_.find(type);
    if (queued != once_replies_.end() && !queued->second.empty()) {
      send_locked(queued->second.front());
      queued->second.pop_front();
    } else if (auto every = every_replies_.find(type); every != every_replies_.end()) {
      send_locked(every->second);
    } else if (type == PINGREQ_TYPE && answer_pings_) {
      send_locked(PINGRESP_BYTES);
    }
    record_.packets.push_back(std::move(packet));
    if (type == end_after_type_ && connection_.is_open()) {
      // Cleared so that one request ends one connection, not the client's next one as well.
      end_after_type_ = 0;
      // Dropped as a broker drops a client, so that a packet of the
      // client's that arrives afterwards is never acknowledged as taken.
      if (end_with_reset_) {
        connection_.reset();
      } else {
        connection_.drop();
      }
      record_.connected = false;
      splitter_ = PacketSplitter{};
      // Packets completed by the same read but behind this one are neither answered nor added to
      // packets, though their bytes are already in record_.bytes.
      break;
    }
  }
  changed_.notify_all();
}

// The caller holds mutex_. Empty bytes mean no reply, which is how a handler declines to answer.
void FakeBroker::send_locked(const Bytes& bytes) {
  if (!bytes.empty() && connection_.is_open()) {
    connection_.send(bytes);
  }
}

// Takes mutex_ itself, so the caller must not hold it.
void FakeBroker::end_connection(bool by_client, bool failed) {
  std::lock_guard lock(mutex_);
  connection_.close();
  splitter_ = PacketSplitter{};
  record_.connected = false;
  if (by_client) {
    ++(failed ? record_.client_resets : record_.client_ends);
  }
  changed_.notify_all();
}
