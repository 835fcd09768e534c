// Values and small builders the store's tests share.
#pragma once

#include <cstdint>

#include "kelvarin_store/error.h"
#include "kelvarin_util/ids.h"
#include "kelvarin_util/time.h"

namespace kelvarin_store::test_values {

inline const kelvarin_util::time::LocalDate kDay =
    *kelvarin_util::time::LocalDate::from_ymd(2024, 3, 2);
// The outage the writer tests make the fake return, then compare answers with.
inline const StoreError kFull = StoreError::database("database or disk is full");

// Dereferences from_ymd's answer, so only valid dates belong here; kDay equals day(2024, 3, 2).
inline kelvarin_util::time::LocalDate day(int y, unsigned m, unsigned d) {
  return *kelvarin_util::time::LocalDate::from_ymd(y, m, d);
}

inline kelvarin_util::time::LocalDateTime at(const char* text) {
  return *kelvarin_util::time::LocalDateTime::parse_rfc3339(text);
}

// Offsets secs by a fixed 1000, so mono(0) and mono(2) lie two apart, as their arguments do.
inline kelvarin_util::time::MonotonicInstant mono(std::int64_t secs) {
  return kelvarin_util::time::MonotonicInstant{1000 + secs, 0};
}

inline kelvarin_util::ids::LimitSubject game() {
  return kelvarin_util::ids::LimitSubject::entry(kelvarin_util::ids::EntryId("game"));
}

}  // namespace kelvarin_store::test_values
