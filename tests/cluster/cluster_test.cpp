// Both programs against a cluster of two RabbitMQ nodes on 127.0.0.1, as a
// site with the gateway on one node and the monitor on another has it. The
// programs are given node A (node B for a second monitor) with -h and -p;
// mosquitto_pub and mosquitto_sub play the gateway and the command's
// receiver on either node. The cluster starts
// once for every case (a GoogleTest environment); a case that stops a node
// leaves the next one to start it again, and it rejoins with its data.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brokers.hpp"
#include "examples.hpp"
#include "test_port.hpp"

namespace {

using namespace std::chrono_literals;

// The monitor's keep-alive is 20 s; a node that goes away must end it
// within that, and the check gives it ten seconds more.
constexpr auto KEEP_ALIVE_BOUND = 30s;

const std::string WATCH = PROGRAMS_DIR "/sensorwatch";
const std::string POKE = PROGRAMS_DIR "/sensorpoke";

// The ports claimed for this process: each node's MQTT listener, their one
// epmd and each node's distribution port.
const std::uint16_t NODE_A_PORT = own_test_port();
const std::uint16_t NODE_B_PORT = claim_test_port();
const std::uint16_t CLUSTER_EPMD_PORT = claim_test_port();
const std::uint16_t NODE_A_DIST_PORT = claim_test_port();
const std::uint16_t NODE_B_DIST_PORT = claim_test_port();

const std::vector<std::string> V311{"-V", "mqttv311"};

using examples::IO;
using examples::LIGHT;
using examples::TEMPERATURE;

// The line a monitor at node A ends with when node A ends its
// connection.
const std::string CLOSED_BY_NODE_A =
    "sensorwatch: the broker closed the connection (it was stopped, or another client connected "
    "as \"123456\", which closes an older session) at 127.0.0.1:" +
    std::to_string(NODE_A_PORT) + "; exiting\n";
// A node that is stopped may reset the connection instead of closing it
// in order (the monitor sends a PINGREQ every pass, and one can still be
// unread in the node's socket when it goes): which of the two comes
// depends on the node, and each line tells it truly.
const std::string RESET_BY_NODE_A =
    "sensorwatch: the connection to the broker failed at 127.0.0.1:" + std::to_string(NODE_A_PORT) +
    "; exiting\n";

// Two nodes, A and B, sharing one epmd and one Erlang cookie (in a private
// folder), B joined to A with rabbitmqctl join_cluster.
class Cluster {
public:
  explicit Cluster(const std::filesystem::path& folder)
      : folder_(folder), a_(settings("a", NODE_A_PORT, NODE_A_DIST_PORT)),
        b_(settings("b", NODE_B_PORT, NODE_B_DIST_PORT)) {}

  std::string missing_reason() const {
    auto reason = RabbitNode::missing_reason();
    return reason.empty() ? epmd_.missing_reason() : reason;
  }

  // Empty once both nodes run as one cluster; else what failed. A node
  // that does not start at all is `unstarted`, as the broker tests have it.
  std::string start(bool& unstarted) {
    unstarted = true;
    if (!write_cookie()) {
      return "could not write the Erlang cookie under " + home().string();
    }
    if (!epmd_.start(CLUSTER_EPMD_PORT)) {
      return "epmd did not start on port " + std::to_string(CLUSTER_EPMD_PORT) + ":\n" + log();
    }
    // Both nodes start side by side, each a cluster of its own at first.
    bool a_started = false;
    std::thread starting_a([&] { a_started = a_.start(); });
    const bool b_started = b_.start();
    starting_a.join();
    if (!a_started || !b_started) {
      return "the nodes did not start:\n" + log();
    }
    unstarted = false;
    const auto failure = join_b_to_a();
    return failure.empty() ? failure : failure + "\n" + log();
  }

  // Starts again a node that a case stopped; it comes back into the cluster.
  bool restart_stopped() {
    for (RabbitNode* node : {&a_, &b_}) {
      if (!node->running() && !node->start(false)) {
        return false;
      }
    }
    return true;
  }

  RabbitNode& a() { return a_; }
  RabbitNode& b() { return b_; }

  std::string log() const {
    return "--- node A:\n" + log_tail(a_.log()) + "\n--- node B:\n" + log_tail(b_.log()) +
           "\n--- epmd:\n" + epmd_.log();
  }

private:
  std::filesystem::path home() const { return folder_ / "home"; }

  RabbitNode::Settings settings(const char* name, std::uint16_t mqtt,
                                std::uint16_t distribution) const {
    return {"sensortools" + std::to_string(mqtt),
            mqtt,
            CLUSTER_EPMD_PORT,
            distribution,
            folder_ / name,
            home()};
  }

  // Erlang reads the cookie only from a file that no one else may read.
  bool write_cookie() const {
    std::error_code ignored;
    std::filesystem::remove_all(home(), ignored);
    std::filesystem::create_directories(home(), ignored);
    const auto path = home() / ".erlang.cookie";
    {
      std::ofstream out(path);
      out << "SENSORTOOLSCLUSTER" << NODE_A_PORT;
      if (!out) {
        return false;
      }
    }
    return chmod(path.c_str(), S_IRUSR) == 0;
  }

  std::string join_b_to_a() {
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"stop_app"}, {"join_cluster", a_.node_name()}, {"start_app"}}) {
      const auto run = b_.control(step);
      if (run.exit_code != 0) {
        return "rabbitmqctl " + step[0] + " on node B failed: " + run.out + run.err;
      }
    }
    // Both nodes must be running members, as node A sees it.
    const auto status = a_.control({"cluster_status", "--formatter", "json"});
    const auto list = status.out.find("\"running_nodes\":[");
    const auto list_end = status.out.find(']', list);
    const auto running =
        list == std::string::npos ? std::string{} : status.out.substr(list, list_end - list);
    for (const RabbitNode* node : {&a_, &b_}) {
      if (running.find("\"" + node->node_name() + "\"") == std::string::npos) {
        return "node A does not show " + node->node_name() + " running: " + status.out + status.err;
      }
    }
    return port_accepts(NODE_B_PORT) ? std::string{}
                                     : "node B does not take MQTT connections after joining";
  }

  std::filesystem::path folder_;
  Epmd epmd_;
  RabbitNode a_;
  RabbitNode b_;
};

Cluster* cluster = nullptr;
// Why the cases skip (RabbitMQ missing, or a node that would not start),
// or why they fail (the nodes ran but did not make a cluster).
std::string cluster_unavailable;
std::string cluster_failure;

class ClusterEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    for (const std::uint16_t port :
         {NODE_A_PORT, NODE_B_PORT, CLUSTER_EPMD_PORT, NODE_A_DIST_PORT, NODE_B_DIST_PORT}) {
      if (port == 0) {
        cluster_failure = "no free ports in the pool " + test_port_pool();
        return;
      }
    }
    cluster_ = std::make_unique<Cluster>(std::filesystem::path(WORK_DIR) /
                                         ("cluster-" + std::to_string(NODE_A_PORT)));
    if (auto reason = cluster_->missing_reason(); !reason.empty()) {
      cluster_unavailable = "RabbitMQ cannot run here: " + reason;
      return;
    }
    const auto begun = std::chrono::steady_clock::now();
    bool unstarted = false;
    const auto failure = cluster_->start(unstarted);
    if (!failure.empty()) {
      (unstarted ? cluster_unavailable : cluster_failure) = failure;
      return;
    }
    std::printf("the cluster took %.1f s to start and join\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    cluster = cluster_.get();
  }
  void TearDown() override {
    cluster = nullptr;
    cluster_.reset();
  }

private:
  std::unique_ptr<Cluster> cluster_;
};

[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

class ClusterTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(cluster_failure, "");
    if (cluster == nullptr) {
      GTEST_SKIP() << cluster_unavailable;
    }
    ASSERT_TRUE(cluster->restart_stopped()) << cluster->log();
  }

  static RabbitNode& a() { return cluster->a(); }
  static RabbitNode& b() { return cluster->b(); }

  // mosquitto_sub for `count` messages on `topic` at `port`, subscribed
  // when this returns.
  static std::unique_ptr<StartedProgram> start_listener(RabbitNode& node, std::uint16_t port,
                                                        const std::string& topic,
                                                        const std::string& client_id, int count) {
    auto listener =
        start_mosquitto_sub(port, topic, count, {"-N", "-V", "mqttv311", "-i", client_id});
    EXPECT_TRUE(node.wait_subscribed(client_id, topic, SUBSCRIBE_WAIT)) << listener->err() << "\n"
                                                                        << log_tail(node.log());
    return listener;
  }

  // Each report published by its own mosquitto_pub at `port`, one after
  // the other.
  static void publish(std::uint16_t port, const std::vector<examples::Report>& reports,
                      const std::vector<std::string>& extra = V311) {
    for (const auto& report : reports) {
      const auto sent = mosquitto_pub(port, report.topic, report.payload, extra);
      EXPECT_EQ(sent.exit_code, 0) << port << " " << report.topic << ": " << sent.err;
    }
  }
};

TEST_F(ClusterTest, ReportsPublishedOnNodeBPrintOnNodeAInOrder) {
  auto watch = start_subscribed_monitor(WATCH, NODE_A_PORT, a());
  ASSERT_FALSE(HasFailure());
  // Every layout, twice, the second round backwards.
  publish(NODE_B_PORT, {LIGHT, TEMPERATURE, IO, IO, TEMPERATURE, LIGHT});
  EXPECT_TRUE(watch->wait_out_lines(6, LINE_WAIT)) << watch->out();
  watch->stop();
  EXPECT_EQ(watch->out(), "Rx Mac: a 0 ff 12 34 56 Status: 1, Light value: 300\n"
                          "Rx Mac: a 0 ff 12 34 56 Status: 0, Temperature value: 235\n"
                          "Rx Mac: a 0 ff 12 34 56 Status: 2 , IO Number: 3 , IO State: 1\n"
                          "Rx Mac: a 0 ff 12 34 56 Status: 2 , IO Number: 3 , IO State: 1\n"
                          "Rx Mac: a 0 ff 12 34 56 Status: 0, Temperature value: 235\n"
                          "Rx Mac: a 0 ff 12 34 56 Status: 1, Light value: 300\n");
  EXPECT_EQ(watch->err(), "");
}

// A retained report prints first, at the monitor's start, then a live one
// from node B. RabbitMQ keeps retained messages in a store of the node that
// took them, not across the cluster: the monitor on node A never sees one
// that the gateway left on node B (docs/operations.md says so; that row fails once
// RabbitMQ shares them). A plain table rather than parameters: the cases
// that stop a node must run last (see NodeAStopped... below).
TEST_F(ClusterTest, RetainedReportPrintsAtTheMonitorsStartOnlyFromItsOwnNode) {
  struct Row {
    const char* name;
    std::uint16_t retained_at; // the node the retained report is published on
    const examples::Report* retained;
    const char* expected; // what the monitor on node A prints
  };
  const Row rows[] = {
      {"retained on node A", NODE_A_PORT, &LIGHT,
       "Rx Mac: a 0 ff 12 34 56 Status: 1, Light value: 300\n"
       "Rx Mac: a 0 ff 12 34 56 Status: 2 , IO Number: 3 , IO State: 1\n"},
      {"retained on node B", NODE_B_PORT, &TEMPERATURE,
       "Rx Mac: a 0 ff 12 34 56 Status: 2 , IO Number: 3 , IO State: 1\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    publish(row.retained_at, {*row.retained}, {"-V", "mqttv311", "-r"});
    auto watch = start_subscribed_monitor(WATCH, NODE_A_PORT, a());
    publish(NODE_B_PORT, {IO});
    EXPECT_TRUE(watch->wait_out_contains(IO.line, LINE_WAIT)) << watch->out();
    watch->stop();
    // An empty retained message empties the node's store again.
    const auto cleared = run_program(MOSQUITTO_PUB_PATH,
                                     {"-p", std::to_string(row.retained_at), "-V", "mqttv311", "-r",
                                      "-n", "-t", row.retained->topic},
                                     RUN_TIMEOUT);
    EXPECT_EQ(cleared.exit_code, 0) << cleared.err;
    EXPECT_EQ(watch->out(), row.expected);
    EXPECT_EQ(watch->err(), "");
  }
}

TEST_F(ClusterTest, CommandFromNodeAReachesASubscriberOnNodeB) {
  const std::string topic = "546C0E83455C/LIGHT/REQ";
  auto listener = start_listener(b(), NODE_B_PORT, topic, "cluster-listener", 1);
  ASSERT_FALSE(HasFailure());
  const auto run = run_program(
      POKE, at_port(NODE_A_PORT, {topic, "1", "2", "a0", "FF", "0x10", "7"}), RUN_TIMEOUT);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "546C0E83455C/LIGHT/REQ1\n2\n160\n255\n16\n7\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(listener->wait_exit(LINE_WAIT)) << "nothing received";
  EXPECT_EQ(listener->out(), std::string("\x01\x02\xA0\xFF\x10\x07", 6));
}

// The client identifier is the cluster's, not the node's: a second monitor
// on node B pushes the one on node A off, which exits 1 with its line. The
// newer one either runs on and prints, or, when RabbitMQ's teardown of the
// older session takes the newer one's subscriptions with it (both use one
// queue named after the client), is dropped too and exits 1 with its line;
// it never stays connected without them. The case says which it saw.
TEST_F(ClusterTest, SecondMonitorOnNodeBPushesTheOneOnNodeAOff) {
  auto first = start_subscribed_monitor(WATCH, NODE_A_PORT, a());
  ASSERT_FALSE(HasFailure());
  auto second = std::make_unique<StartedProgram>(WATCH, at_port(NODE_B_PORT));
  ASSERT_TRUE(first->wait_exit(KEEP_ALIVE_BOUND)) << "the older monitor still runs";
  const auto older = first->result();
  EXPECT_EQ(older.exit_code, 1);
  EXPECT_EQ(older.err, CLOSED_BY_NODE_A);
  EXPECT_EQ(older.out, "");

  const auto deadline = std::chrono::steady_clock::now() + SUBSCRIBE_WAIT;
  bool subscribed = false;
  while (!subscribed && !second->has_exited() && std::chrono::steady_clock::now() < deadline) {
    subscribed = b().wait_subscribed(examples::MONITOR_CLIENT_ID, IO.topic, 500ms);
  }
  publish(NODE_A_PORT, {IO});
  const bool printed = second->wait_out_contains(IO.line, LINE_WAIT);
  second->stop();
  const auto newer = second->result();
  if (printed) {
    std::printf("the newer monitor on node B ran on and printed the report\n");
    EXPECT_EQ(newer.out, IO.line);
    EXPECT_EQ(newer.err, "");
  } else {
    std::printf("the newer monitor on node B was dropped too\n");
    EXPECT_EQ(newer.exit_code, 1) << "neither printed nor exited:\n" << log_tail(b().log());
    EXPECT_EQ(newer.err, "sensorwatch: the broker closed the connection (it was stopped, or "
                         "another client connected as \"123456\", which closes an older "
                         "session) at 127.0.0.1:" +
                             std::to_string(NODE_B_PORT) + "; exiting\n");
    EXPECT_EQ(newer.out, "");
  }
}

// Node B goes away: the monitor on node A neither notices nor misses what
// the gateway publishes on node A.
TEST_F(ClusterTest, NodeBStoppedLeavesTheMonitorOnNodeARunning) {
  auto watch = start_subscribed_monitor(WATCH, NODE_A_PORT, a());
  ASSERT_FALSE(HasFailure());
  b().stop();
  publish(NODE_A_PORT, {TEMPERATURE, LIGHT, IO});
  EXPECT_TRUE(watch->wait_out_lines(3, LINE_WAIT)) << watch->out();
  EXPECT_FALSE(watch->has_exited()) << watch->err();
  watch->stop();
  EXPECT_EQ(watch->out(), "Rx Mac: a 0 ff 12 34 56 Status: 0, Temperature value: 235\n"
                          "Rx Mac: a 0 ff 12 34 56 Status: 1, Light value: 300\n"
                          "Rx Mac: a 0 ff 12 34 56 Status: 2 , IO Number: 3 , IO State: 1\n");
  EXPECT_EQ(watch->err(), "");
}

// Node A goes away under a running monitor: the monitor says so and exits
// 1 (for systemd to start it again), well within its keep-alive; node B
// goes on serving its clients, the one it had and a new one. Last of the
// cases: node A, first in the cluster and leader of its MQTT plugin's Raft
// group, took about 100 s here to open its MQTT listener again when it
// came back (its log shows the plugin's start waiting that long; node B
// alone has no majority to take it back into the group).
TEST_F(ClusterTest, NodeAStoppedEndsTheMonitorAndNodeBServesOn) {
  const std::string topic = "546C0E83455C/IO/REQ";
  auto listener = start_listener(b(), NODE_B_PORT, topic, "cluster-survivor", 1);
  auto watch = start_subscribed_monitor(WATCH, NODE_A_PORT, a());
  ASSERT_FALSE(HasFailure());
  const auto stopping = std::chrono::steady_clock::now();
  std::thread stopper([&] { a().stop(); });
  const bool exited = watch->wait_exit(KEEP_ALIVE_BOUND);
  const auto took = std::chrono::steady_clock::now() - stopping;
  stopper.join();
  ASSERT_TRUE(exited) << "still running after node A stopped";
  std::printf("the monitor exited %.2f s after node A was told to stop\n",
              std::chrono::duration<double>(took).count());
  const auto result = watch->result();
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.err == CLOSED_BY_NODE_A || result.err == RESET_BY_NODE_A) << result.err;
  EXPECT_EQ(result.out, "");

  const auto sent = mosquitto_pub(NODE_B_PORT, topic, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, V311);
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_TRUE(listener->wait_exit(LINE_WAIT)) << "node B delivered nothing\n"
                                              << log_tail(b().log());
  EXPECT_EQ(listener->out(), std::string("\x01\x02\x03\x04\x05\x06", 6));
}

} // namespace
