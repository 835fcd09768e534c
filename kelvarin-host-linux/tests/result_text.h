// What the device controller tests compare for a result: "ok", or the error's message.
#pragma once

#include <string>

template <class Result>
std::string error_text(const Result& result) {
  return result ? "ok" : result.error().message();
}
