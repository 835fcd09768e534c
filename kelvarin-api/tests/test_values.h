// Fixed values shared by the kelvarin-api tests.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "kelvarin_api/json_forms.h"
#include "kelvarin_util/ids.h"
#include "kelvarin_util/time.h"

namespace kelvarin_api::testing {

inline kelvarin_util::ids::SessionId fixed_session() {
  return *kelvarin_util::ids::SessionId::parse("3f2b8c1e-5a47-4d2e-9b1f-0c6d7e8f9a01");
}

// A date-time with the given fields, independent of the process's zone.
inline kelvarin_util::time::LocalDateTime local(int y, unsigned mo, unsigned d, unsigned h,
                                                unsigned mi, unsigned s, std::uint32_t nanos,
                                                std::int32_t offset) {
  kelvarin_util::time::LocalDateTime t;
  t.date = *kelvarin_util::time::LocalDate::from_ymd(y, mo, d);
  t.hour = static_cast<std::uint8_t>(h);
  t.minute = static_cast<std::uint8_t>(mi);
  t.second = static_cast<std::uint8_t>(s);
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

// The value written in declared order (events, stored records).
template <class T>
std::string ordered(const T& v) {
  return json_forms::to_text(nlohmann::ordered_json(v));
}

// The value written as a method result (keys sorted).
template <class T>
std::string sorted(const T& v) {
  return json_forms::to_text(nlohmann::json(v));
}

}  // namespace kelvarin_api::testing
