#pragma once
// The example configurations as an owner edits them: a commented-out line of TOML ("# key =
// value", "# [table]", "# [[array]]") has its "# " taken away, as the examples' comments say to
// do; prose comments stay. Header-only.

#include <cstddef>
#include <regex>
#include <sstream>
#include <string>

namespace kelvarin_testsupport::example_config {

struct Uncommented {
  std::string text;
  std::size_t lines = 0;  // how many lines were uncommented
};

inline Uncommented uncomment_settings(const std::string& text) {
  static const std::regex setting(
      R"(^# ?((\[\[?[A-Za-z_][A-Za-z0-9_.]*\]\]?)|([A-Za-z_][A-Za-z0-9_]* *= *\S.*))$)");
  Uncommented out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_match(line, match, setting)) {
      out.text += match[1].str() + "\n";
      ++out.lines;
    } else {
      out.text += line + "\n";
    }
  }
  return out;
}

}  // namespace kelvarin_testsupport::example_config
