/*
 * Builds layered error reports: a Failure holds an outermost message and a list of causes, with
 * the innermost cause last. context moves the current message to the front of the causes and puts
 * a new message on top. report renders "Error:" and then a "Caused by:" section, numbering the
 * causes when there are several and indenting continuation lines so multi-line texts stay aligned.
 */
#include "kelvarind/failure.h"

#include <fmt/format.h>

#include <utility>

#include "kelvarin_util/os_error.h"
#include "kelvarin_util/text.h"

namespace kelvarind::failure {

namespace {

// Appends `text` with every line after the first indented by `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  bool first = true;
  // For example, "a\nb" with indent "  " gives "a", a newline, then "  b"; a trailing newline
  // leaves a last line that holds only the indent.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    auto line =
        text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
    if (!first) {
      out += '\n';
      out += indent;
    }
    out += line;
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

}  // namespace

Failure Failure::of(std::string message, std::vector<std::string> causes) {
  return Failure{std::move(message), std::move(causes)};
}

Failure Failure::os(std::error_code ec) {
  return Failure{os_error_text(ec), {}};
}

Failure Failure::context(std::string outer) const& {
  // Wraps a copy, leaving *this unchanged.
  return Failure(*this).context(std::move(outer));
}

Failure Failure::context(std::string outer) && {
  // For example, message "open failed" given context("Cannot lock x") becomes message "Cannot lock
  // x" with causes "open failed" followed by the older causes.
  causes.insert(causes.begin(), std::move(message));
  message = std::move(outer);
  return std::move(*this);
}

std::string Failure::report() const {
  std::string out = "Error: ";
  // Seven spaces line continuation lines up under the text after "Error: ".
  append_indented(out, message, "       ");
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
      out += "\n    ";
      append_indented(out, causes.front(), "    ");
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        // A five-column right-aligned index plus ": " makes seven columns, matching the
        // continuation indent; for example "    0: ".
        out += fmt::format("\n{:>5}: ", i);
        append_indented(out, causes[i], "       ");
      }
    }
  }
  out += '\n';
  return out;
}

std::string os_error_text(std::error_code ec) {
  return kelvarin_util::os_error::text(ec);
}

std::string quoted(const std::filesystem::path& path) {
  return kelvarin_util::text::debug_quote(path.native());
}

}  // namespace kelvarind::failure
