#include "kelvarin_bench/proc_text.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace kelvarin_bench::proc_text {
namespace {

// The unsigned number at the start of `text` after blanks; none if there is
// no digit.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + begin, text.data() + text.size(), value);
  if (error != std::errc() || end == text.data() + begin) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> status_value(std::string_view status, std::string_view key) {
  std::size_t at = 0;
  while (at < status.size()) {
    const auto end = std::min(status.find('\n', at), status.size());
    const auto line = status.substr(at, end - at);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return leading_number(line.substr(key.size() + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> cpu_ticks(std::string_view stat) {
  // The command ends at the last ')'; after it come the state (field 3)
  // and the numbers; utime and stime are fields 14 and 15.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  std::uint64_t ticks = 0;
  for (int field = 3; field <= 15; ++field) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const auto end = std::min(rest.find(' '), rest.size());
    if (field >= 14) {
      const auto value = leading_number(rest.substr(0, end));
      if (!value) return std::nullopt;
      ticks += *value;
    }
    rest.remove_prefix(end);
  }
  return ticks;
}

std::optional<std::uint64_t> run_nanos(std::string_view schedstat) {
  return leading_number(schedstat);
}

std::optional<std::uint64_t> voluntary_switches(std::string_view status) {
  return status_value(status, "voluntary_ctxt_switches");
}

}  // namespace kelvarin_bench::proc_text
