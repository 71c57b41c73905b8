// A ByteGetter that plays a connection from a script, for reading packets
// without a network.
//
// The script is a list of chunks, each what arrived together. One call
// hands out bytes from one chunk only, at most as many as asked, as one
// receive would; an empty chunk is a wait in which nothing came, and an
// exhausted script answers 0 for ever. Every call's count is recorded.
//
// The script is global, as the stream's question whether bytes are
// waiting (a plain function) asks about it too, and the getter's context
// goes unused: the fixture resets it for every test. The codec's and the
// monitor's stream tests read through it.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "mqtt.hpp"

namespace codec_test {

using Bytes = std::vector<std::uint8_t>;

// Replaces the script and clears the record of calls.
void script_getter(std::vector<Bytes> chunks);

// The ByteGetter, and the source to pass to the codec.
std::int32_t scripted_get(void* context, std::uint8_t* buffer, std::int32_t count);
inline constexpr ByteSource scripted_source{scripted_get, nullptr};

// True when the script's current chunk has bytes left: a read now would
// not wait.
bool scripted_waiting();

// The counts of every call so far, in order.
const std::vector<std::int32_t>& getter_asked();

// Bytes of the script never handed out.
std::size_t getter_unread();

class ScriptedGetterTest : public ::testing::Test {
protected:
  void SetUp() override { script_getter({}); }
  void TearDown() override { script_getter({}); }
};

} // namespace codec_test
