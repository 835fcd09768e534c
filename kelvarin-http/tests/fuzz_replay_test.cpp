// The HTTP request fuzz target's seeds (fuzz/corpus), replayed through the
// same harness the fuzzer drives, in every build: each seed gets the
// answers written below, nothing fails, and the server still serves and
// shuts down cleanly afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "http_request_fuzz.h"

namespace kelvarin_http::fuzz {
namespace {

// The status of every response in an answer, in order.
std::vector<int> statuses(const std::string& answer) {
  static const std::regex status_line(R"(HTTP/1\.[01] (\d{3}) )");
  std::vector<int> found;
  for (auto it = std::sregex_iterator(answer.begin(), answer.end(), status_line);
       it != std::sregex_iterator(); ++it) {
    found.push_back(std::stoi((*it)[1].str()));
  }
  return found;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(HttpFuzzSeeds, EverySeedIsAnsweredAndTheServerLivesOn) {
  // What each committed seed is answered (a seed the fuzzer added later
  // needs only to pass without a failure).
  const std::map<std::string, std::vector<int>> expected = {
      {"get_root", {200}},
      {"get_root_http10", {200}},
      {"head_root", {200}},
      {"rpc_with_token", {200}},
      {"rpc_chunked", {200}},
      {"rpc_expect_continue", {100, 200}},
      {"rpc_huge_length_no_token", {401}},
      {"rpc_huge_length_token", {413}},
      {"rpc_wrong_token_with_body", {401, 200}},
      {"rpc_wrong_type", {415}},
      {"rpc_wrong_method", {405}},
      {"rpc_bad_json", {400}},
      {"rpc_no_method", {422}},
      {"rpc_bad_chunk", {400}},
      {"rpc_chunk_size_overflow", {400}},
      {"get_root_chunk_over_limit", {200}},
      {"get_root_with_body_pipelined", {200, 200, 200}},
      {"pipelined_then_events", {200, 200, 200}},
      {"events_http10", {200}},
      {"events_query_token_encoded", {200}},
      {"absolute_target", {401}},
      {"bad_head_no_colon", {400}},
      {"bad_head_version", {400}},
      {"bad_head_too_long", {431}},
      {"bad_head_two_lengths", {400}},
      {"length_and_chunked", {400}},
      {"partial_body", {}},
  };
  std::set<std::string> seen;
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(KELVARIN_HTTP_FUZZ_CORPUS)) {
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  }
  std::sort(seeds.begin(), seeds.end());
  for (const auto& path : seeds) {
    const auto name = path.filename().string();
    auto result = exchange(read_file(path));
    EXPECT_FALSE(result.failure) << name << ": " << *result.failure;
    if (auto it = expected.find(name); it != expected.end()) {
      seen.insert(name);
      EXPECT_EQ(statuses(result.answer), it->second) << name << "\n"
                                                     << result.answer.substr(0, 400);
    } else {
      EXPECT_TRUE(result.answer.empty() || result.answer.starts_with("HTTP/1."))
          << name << "\n"
          << result.answer.substr(0, 400);
    }
  }
  for (const auto& [name, answers] : expected) {
    EXPECT_TRUE(seen.contains(name)) << "seed missing from the corpus: " << name;
  }

  auto after = exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(after.failure) << *after.failure;
  EXPECT_TRUE(after.answer.starts_with("HTTP/1.1 200 OK\r\n")) << after.answer.substr(0, 400);
  EXPECT_TRUE(stop_server());
}

}  // namespace
}  // namespace kelvarin_http::fuzz
