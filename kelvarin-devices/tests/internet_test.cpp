// The internet monitor against real sockets on the loopback interface and
// the real engine: which targets it probes, what a probe finds, and what a
// pass and the task tell the engine and publish.

#include "kelvarin_devices/internet.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kelvarin_config/config.h"
#include "kelvarin_testsupport/asio.h"
#include "kelvarin_testsupport/fake_store.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/loopback_port.h"
#include "kelvarin_testsupport/wait.h"

namespace kelvarin_devices::internet {
namespace {

namespace asio = boost::asio;
using kelvarin_api::events::Event;
using kelvarin_util::time::Duration;

using kelvarin_testsupport::LoopbackPort;

// Parses config text, putting the parse error's message into the expectation if parsing fails.
kelvarin_config::policy::Policy policy_of(const std::string& text) {
  auto policy = kelvarin_config::parse_config(text);
  EXPECT_TRUE(policy.has_value()) << (policy ? "" : policy.error().message());
  return std::move(*policy);
}

// Builds one [[entries]] table whose id is also its label, running /bin/true, with `internet` set
// to the given inline value.
std::string entry(const std::string& id, const std::string& internet) {
  return "[[entries]]\nid = \"" + id + "\"\nlabel = \"" + id +
         "\"\nkind = { type = \"process\", command = \"/bin/true\" }\ninternet = " + internet +
         "\n";
}

InternetCheckTarget target_of(const std::string& text) {
  auto target = InternetCheckTarget::parse(text);
  EXPECT_TRUE(target.has_value()) << text;
  return *target;
}

TEST(InternetMonitor, TargetsComeFromTheServiceCheckAndRequiringEntries) {
  const std::string service =
      "config_version = 1\n[service.internet]\ncheck = \"https://example.org\"\n"
      "interval_seconds = 7\ntimeout_ms = 250\n";
  // The service check first; an entry naming the same text adds nothing, one
  // naming another adds it; entries that do not require the internet add
  // nothing even with a check.
  auto monitor = InternetMonitor::from_policy(
      policy_of(service + entry("a", "{ required = true, check = \"https://example.org\" }") +
                entry("b", "{ required = false, check = \"tcp://10.0.0.1:53\" }") +
                entry("c", "{ required = true, check = \"tcp://192.0.2.1:53\" }") +
                entry("d", "{ required = true }")));
  ASSERT_TRUE(monitor.has_value());
  ASSERT_EQ(monitor->targets().size(), 2u);
  EXPECT_EQ(monitor->targets()[0].to_string(), "https://example.org");
  EXPECT_EQ(monitor->targets()[1].to_string(), "tcp://192.0.2.1:53");
  EXPECT_EQ(monitor->interval(), Duration::from_secs(7));
  EXPECT_EQ(monitor->timeout(), Duration::from_millis(250));

  // No target at all: no monitor.
  EXPECT_FALSE(InternetMonitor::from_policy(
                   policy_of("config_version = 1\n" +
                             entry("b", "{ required = false, check = \"tcp://10.0.0.1:53\" }")))
                   .has_value());
  EXPECT_FALSE(InternetMonitor::from_policy(policy_of("config_version = 1\n")).has_value());
}

class Probes : public ::testing::Test {
 protected:
  // Runs check_target to completion with probes on the pool executor and a 5 s timeout unless one
  // is given.
  bool probe(const std::string& text, Duration timeout = Duration::from_secs(5)) {
    return kelvarin_testsupport::run_coroutine(
        io_, check_target(target_of(text), timeout, pool_.get_executor()));
  }
  asio::io_context io_;
  asio::thread_pool pool_{1};
  kelvarin_testsupport::LogCapture logs_;
};

TEST_F(Probes, AListeningPortIsReachableAndFailuresSayWhy) {
  LoopbackPort open(/*listening=*/true);
  LoopbackPort refusing(/*listening=*/false);
  EXPECT_TRUE(probe(open.target()));
  // Any scheme is a plain connection to host and port.
  EXPECT_TRUE(probe("http://127.0.0.1:" + std::to_string(open.port())));
  EXPECT_TRUE(logs_.lines().empty());

  EXPECT_FALSE(probe(refusing.target()));
  // A refused connection logs at debug, including the OS error text.
  EXPECT_EQ(logs_.count("debug [kelvarind] Internet check failed check=" + refusing.target() +
                        " error=Connection refused (os error 111)"),
            1u);
  // The .invalid name doesn't resolve; that failure is logged at debug and is not counted as a
  // timeout.
  EXPECT_FALSE(probe("tcp://nowhere.invalid:80"));
  EXPECT_EQ(logs_.count("debug [kelvarind] Internet check failed check=tcp://nowhere.invalid:80"),
            1u);
  EXPECT_EQ(logs_.count("Internet check timed out"), 0u);
}

TEST_F(Probes, APortThatNeverAnswersTimesOut) {
  // A listener whose queue is full drops further connection requests, so a
  // connect neither succeeds nor fails.
  LoopbackPort full(/*listening=*/true, /*backlog=*/0);
  std::vector<int> fillers;
  // Four non-blocking connects, whose results are ignored, fill the listener's queue.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(full.port());
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  // A backlog of 0 holds one connection; once it does, the probe's request is dropped.
  ASSERT_TRUE(kelvarin_testsupport::wait_until([&] { return full.queued() >= 1; }));
  const auto started = std::chrono::steady_clock::now();
  // With a 300 ms timeout the probe fails after about that long; the 290 ms to 5 s bounds allow
  // for scheduling slack.
  EXPECT_FALSE(probe(full.target(), Duration::from_millis(300)));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(5));
  // A timeout logs a warning, unlike the debug line for other failures.
  EXPECT_EQ(logs_.count("warning [kelvarind] Internet check timed out check=" + full.target()), 1u);
  for (int fd : fillers) ::close(fd);
}

class Monitoring : public ::testing::Test {
 protected:
  void start(const std::string& config) {
    auto policy = policy_of(config);
    // The monitor is built from the policy before the policy is moved into the engine.
    monitor_ = InternetMonitor::from_policy(policy);
    ASSERT_TRUE(monitor_.has_value());
    engine_ = std::make_shared<kelvarin_core::engine::CoreEngine>(
        std::move(policy), store_, kelvarin_host_api::capabilities::HostCapabilities::linux_full());
    ctx_.emplace(MonitorContext{
        std::make_shared<kelvarin_util::runtime::AsyncMutex>(io_.get_executor()), engine_,
        kelvarin_api::channels::EventSink([this](const Event& e) { published_.push_back(e); },
                                          bus_),
        pool_.get_executor()});
  }

  // Maps each published event to its type name, in publishing order.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : published_) {
      out.emplace_back(kelvarin_api::events::type_name(e.payload));
    }
    return out;
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  std::shared_ptr<kelvarin_testsupport::FakeStore> store_ =
      std::make_shared<kelvarin_testsupport::FakeStore>();
  kelvarin_api::channels::EventBus bus_ =
      kelvarin_api::channels::make_event_bus(io_.get_executor());
  std::shared_ptr<kelvarin_core::engine::CoreEngine> engine_;
  std::optional<InternetMonitor> monitor_;
  std::optional<MonitorContext> ctx_;
  std::vector<Event> published_;
};

TEST_F(Monitoring, EveryTargetIsAnnouncedOnceThenOnlyChanges) {
  LoopbackPort up(/*listening=*/true);
  LoopbackPort down(/*listening=*/false);
  start("config_version = 1\n[service.internet]\ncheck = \"" + up.target() + "\"\n" +
        entry("web", "{ required = true, check = \"" + down.target() + "\" }"));
  kelvarin_testsupport::run_coroutine(io_, monitor_->check_all(*ctx_));
  // The first pass publishes one status per target in target order: the service target up, then
  // the entry's target down. The engine holds both results.
  ASSERT_EQ(published_.size(), 2u);
  EXPECT_EQ(std::get<kelvarin_api::events::payload::InternetStatusChanged>(published_[0].payload),
            (kelvarin_api::events::payload::InternetStatusChanged{up.target(), true}));
  EXPECT_EQ(std::get<kelvarin_api::events::payload::InternetStatusChanged>(published_[1].payload),
            (kelvarin_api::events::payload::InternetStatusChanged{down.target(), false}));
  EXPECT_TRUE(engine_->internet_available(target_of(up.target())));
  EXPECT_FALSE(engine_->internet_available(target_of(down.target())));

  // Nothing changed: nothing published. Then the first target goes away.
  kelvarin_testsupport::run_coroutine(io_, monitor_->check_all(*ctx_));
  EXPECT_EQ(published_.size(), 2u);
  up.close();
  // Once the listener is closed, the next pass publishes only the one target that changed.
  kelvarin_testsupport::run_coroutine(io_, monitor_->check_all(*ctx_));
  ASSERT_EQ(published_.size(), 3u);
  EXPECT_EQ(std::get<kelvarin_api::events::payload::InternetStatusChanged>(published_[2].payload),
            (kelvarin_api::events::payload::InternetStatusChanged{up.target(), false}));
}

TEST_F(Monitoring, TheTaskPassesAtOncePeriodicallyAndOnceForABurstOfTriggers) {
  LoopbackPort up(/*listening=*/true);
  start("config_version = 1\n[service.internet]\ncheck = \"" + up.target() +
        "\"\ninterval_seconds = 1\n");
  kelvarin_testsupport::LogCapture logs;
  auto [tx, rx] = kelvarin_util::runtime::make_queue<RecheckTrigger>(io_.get_executor());
  asio::co_spawn(io_, InternetMonitor::run(std::move(*monitor_), *ctx_, std::move(rx)),
                 asio::detached);
  // run does a pass at once, publishing the target's first status.
  ASSERT_TRUE(kelvarin_testsupport::run_until(io_, [&] { return published_.size() == 1; }));
  EXPECT_EQ(types(), (std::vector<std::string>{"internet_status_changed"}));

  // Three triggers queued together: one pass, one line naming the first,
  // one state_changed.
  tx.send(RecheckTrigger::NetworkChanged);
  tx.send(RecheckTrigger::ResumedFromSleep);
  tx.send(RecheckTrigger::NetworkChanged);
  // The three triggers queued together give one pass and one log line naming the first trigger.
  // That pass publishes state_changed even though the target's status didn't change.
  ASSERT_TRUE(kelvarin_testsupport::run_until(io_, [&] { return published_.size() == 2; }));
  EXPECT_EQ(types(), (std::vector<std::string>{"internet_status_changed", "state_changed"}));
  EXPECT_EQ(logs.count("Re-running internet checks due to system event trigger=NetworkChanged"),
            1u);
  EXPECT_EQ(logs.count("Re-running internet checks"), 1u);

  // A periodic pass notices the target going away; it publishes the change
  // and no state_changed.
  up.close();
  // The periodic pass after the close publishes the status change.
  ASSERT_TRUE(kelvarin_testsupport::run_until(io_, [&] { return published_.size() == 3; }));
  // Running 100 ms longer shows that no state_changed follows the periodic pass.
  io_.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(types(), (std::vector<std::string>{"internet_status_changed", "state_changed",
                                               "internet_status_changed"}));
  EXPECT_FALSE(engine_->internet_available(target_of(up.target())));
  // run doesn't end on its own, so the loop is stopped.
  io_.stop();
}

}  // namespace
}  // namespace kelvarin_devices::internet
