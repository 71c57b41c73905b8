// A broker link that plays a script instead of a socket, so that the
// publisher's run can be driven in-process: whether the broker is reached,
// the bytes it answers with, how its stream ends and what each send returns.
#pragma once

#include <cstdint>
#include <vector>

#include "link.hpp"

using LinkBytes = std::vector<std::uint8_t>;

// A send result that stands for "the connection took every byte".
inline constexpr std::int32_t SEND_WHOLE = INT32_MIN;

struct LinkScript {
  bool reachable = true;
  LinkBytes answer;                       // handed out by link_read, in order
  LinkBytes ping_answer{0xD0, 0x00};      // handed out after it once a PINGREQ is sent
  LinkStatus after_answer = LINK_UP;      // LINK_CLOSED: the stream ends after the answer
  std::vector<std::int32_t> send_results; // per link_send call; calls past it: SEND_WHOLE;
                                          // a negative one marks the link broken
  LinkStatus at_check = LINK_UP;          // what link_check finds on a link that is up
  LinkEnding ending = LINK_ENDED_CLEANLY; // what link_finish reports on a link that is up
  bool error_is_journal = false;          // what process_platform::error_is_journal says
  // What an unreachable link tells of its failure (link_open_failure and
  // the two questions on it), and the broker as link_broker_text and link_broker_endpoint give it.
  const char* failure = "";
  bool unresolved = false;
  bool beyond_host = false;
  const char* host = "192.0.2.7";
  const char* endpoint = "192.0.2.7:41234";
};

struct LinkRecord {
  std::vector<LinkBytes> sent; // each buffer handed to link_send with a positive length
  int opens = 0;
  int closes = 0;
  int finishes = 0;       // link_finish and link_end calls
  bool quick_acks = true; // as link_set_quick_acks left it
  bool no_delay = false;  // as link_set_no_delay left it
  std::int32_t finish_wait_ms = 0;
  std::size_t sent_before_check = 0; // sends made when link_check ran
};

// Resets the link to `script`; the next link_open starts it.
void play_link_script(const LinkScript& script);
const LinkRecord& link_record();
