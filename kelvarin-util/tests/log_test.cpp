/*
 * Tests the logging wrappers. A Target writes through a named spdlog logger that shares the
 * default logger's sinks and level, and set_levels sets one level for all loggers plus overrides
 * per name. The LogTest fixture swaps in a default logger whose only sink writes into a string
 * stream, so each test reads its formatted lines back. The destructor restores the previous
 * default logger and its level. Replacing the default logger also takes effect for Targets made
 * before it, as the first test shows.
 */
#include "kelvarin_util/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace kelvarin_util::log {
namespace {

using spdlog::level::level_enum;
using ::testing::ElementsAre;

// A default logger writing "level [logger name] message" lines into a
// string for the test's lifetime; the previous default logger comes back
// afterwards.
class LogTest : public ::testing::Test {
 protected:
  // The previous logger is saved before install replaces it, so the destructor can put it back.
  LogTest() : previous_(spdlog::default_logger()) { install(level_enum::info); }
  ~LogTest() override {
    // Resetting every level to the old default's level with no overrides undoes any set_levels
    // call a test made.
    set_levels(previous_->level(), {});
    log::set_default_logger(previous_);
  }

  void install(level_enum level) {
    out_.str("");
    // ostream_sink_st takes no lock, which suits these tests because they log from one thread
    // only.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out_);
    sink->set_pattern("%l [%n] %v");
    auto logger = std::make_shared<spdlog::logger>("", sink);
    // This level becomes the one every Target follows until set_levels changes it.
    logger->set_level(level);
    log::set_default_logger(logger);
  }

  // Splits the captured text at newlines; each log call ends its line, so each element is one
  // entry.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(LogTest, EachTargetWritesToTheDefaultSinksUnderItsName) {
  const Target store("kelvarin_test::store");
  const Target core("kelvarin_test::core");
  store.info("Usage added entry_id={} secs={}", "paint", 5);
  core.warn("Failed to read error={}", "disk full");
  store.debug("Not shown at info");
  EXPECT_THAT(lines(), ElementsAre("info [kelvarin_test::store] Usage added entry_id=paint secs=5",
                                   "warning [kelvarin_test::core] Failed to read error=disk full"));
  // The Target's logger is registered under its name, so spdlog::get and logger() return the same
  // object.
  EXPECT_EQ(spdlog::get("kelvarin_test::store"), logger("kelvarin_test::store"));

  // A new default logger takes over every target at once, with its level.
  install(level_enum::debug);
  store.debug("Shown at debug");
  EXPECT_THAT(lines(), ElementsAre("debug [kelvarin_test::store] Shown at debug"));
}

TEST_F(LogTest, LevelsPerTargetAndForTheRest) {
  const Target quiet("kelvarin_test::quiet");
  const Target loud("kelvarin_test::loud");
  // Logged before set_levels, so the install level of info still applies and the line appears.
  quiet.info("made before the levels");
  // The warn default hides quiet's info line and the default logger's info line, while the
  // override lets loud log at trace.
  set_levels(level_enum::warn, {{"kelvarin_test::loud", level_enum::trace}});
  quiet.info("hidden");
  quiet.warn("shown");
  loud.trace("traced");  // made after the levels
  spdlog::info("default logger hidden");
  EXPECT_FALSE(quiet.should_log(level_enum::info));
  EXPECT_TRUE(loud.should_log(level_enum::trace));
  EXPECT_THAT(lines(), ElementsAre("info [kelvarin_test::quiet] made before the levels",
                                   "warning [kelvarin_test::quiet] shown",
                                   "trace [kelvarin_test::loud] traced"));
}

}  // namespace
}  // namespace kelvarin_util::log
