/*
 * Compares ASCII text without regard to case, splits a request target into path and query, scans a
 * raw request head for one field's value as sent, and builds Responses with a content type, whose
 * headers are then looked up without regard to case.
 */
#include "kelvarin_http/message.h"

namespace kelvarin_http {

namespace {

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

Target split_target(std::string_view target) {
  // Absolute form: drop the scheme and the authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        equal_ignoring_case(target.substr(0, scheme.size()), scheme)) {
      auto rest = target.substr(scheme.size());
      auto slash = rest.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      if (!target.empty() && target.front() == '?') {
        // "http://host?x": the path is "/".
        return {"/", target.substr(1)};
      }
      break;
    }
  }
  auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// Skips leading empty lines and the request line, then returns the first field named `name` with
// leading blanks removed but trailing ones kept; none when absent or when the head ends first.
std::optional<std::string> raw_field_value(std::string_view head, std::string_view name) {
  bool request_line_seen = false;
  bool found = false;
  std::string value;
  while (!head.empty()) {
    auto end = head.find('\n');
    auto line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!request_line_seen) {
      // Empty lines before the request line are allowed and skipped.
      request_line_seen = !line.empty();
      continue;
    }
    if (line.empty()) break;  // the end of the head
    const bool folded = line.front() == ' ' || line.front() == '\t';
    if (found) {
      // A folded continuation line after the match would extend the value, so none is returned
      // instead of the first line alone.
      if (folded) return std::nullopt;
      // Only the first matching field counts; a later one of the same name is never read.
      break;
    }
    if (folded) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !equal_ignoring_case(line.substr(0, colon), name))
      continue;
    auto rest = line.substr(colon + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    value = std::string(rest);
    found = true;
  }
  if (!found) return std::nullopt;
  return value;
}

Response Response::text(int status, std::string body) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

Response Response::json(int status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

Response Response::json(int status, std::shared_ptr<const std::string> body) {
  return {status, {{"Content-Type", "application/json"}}, {}, std::move(body)};
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equal_ignoring_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

}  // namespace kelvarin_http
