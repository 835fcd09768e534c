/*
 * Turns state snapshots into JSON text and back, and supplies the clamped arithmetic used for
 * durations and token balances. The writer builds an ordered JSON object, so keys come out in
 * insertion order, and it writes every field, with null where an optional value is absent. Reading
 * goes through the strict JSON reader: `read_snapshot_json` parses the text and reads the top
 * record, which hands its session to `read_session`, which hands any process to `read_process`.
 * Each reader lists its fields in a constant table and fills its struct in a callback keyed by the
 * field's index in that table. `adjusted_balance` is built on `saturating_add`.
 */
#include "kelvarin_store/traits.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "kelvarin_api/json_forms.h"
#include "kelvarin_api/strict_json.h"

namespace kelvarin_store::traits {
namespace {

namespace sj = kelvarin_api::strict_json;
namespace forms = kelvarin_api::json_forms;
using Json = nlohmann::ordered_json;

using sj::assign;

sj::Result<SessionProcess> read_process(const sj::Value& v) {
  // The position of each field in this table is the index `i` that the callback below switches on,
  // so the table and the cases must stay in the same order.
  static constexpr sj::Field kFields[] = {
      {"pid"},
      {"pgid"},
      {"start_ticks"},
      {"kill_key"},
      {"snap_name", sj::Presence::Defaulted},
      {"flatpak_app_id", sj::Presence::Defaulted},
      {"steam_app_id", sj::Presence::Defaulted}};
  static constexpr sj::RecordShape kShape{"struct SessionProcess", kFields, false};
  SessionProcess p;
  // Each case converts one field with a strict reader and stores it through `assign`; the Status
  // it returns is what `read_record` gets for that field.
  auto seen = sj::read_record(v, kShape, [&](std::size_t i, const sj::Value& field) -> sj::Status {
    switch (i) {
      case 0:
        return assign(sj::read_u32(field), p.pid);
      case 1:
        return assign(sj::read_u32(field), p.pgid);
      case 2:
        return assign(sj::read_u64(field), p.start_ticks);
      case 3:
        return assign(sj::read_string(field), p.kill_key);
      case 4:
        return assign(sj::read_optional(field, &sj::read_string), p.snap_name);
      case 5:
        return assign(sj::read_optional(field, &sj::read_string), p.flatpak_app_id);
      // Index 6, `steam_app_id`, the last of the seven fields in the table.
      default:
        return assign(sj::read_optional(field, &sj::read_u32), p.steam_app_id);
    }
  });
  // On failure the partly filled record is dropped and only the error is passed on.
  if (!seen) return std::unexpected(std::move(seen.error()));
  return p;
}

// Reads the session's deadline, which the writer puts out as null when there is none.
sj::Result<std::optional<LocalDateTime>> read_optional_timestamp(const sj::Value& v) {
  return sj::read_optional(v, &forms::read_timestamp);
}

sj::Result<SessionSnapshot> read_session(const sj::Value& v) {
  static constexpr sj::Field kFields[] = {{"session_id"},
                                          {"entry_id"},
                                          {"started_at"},
                                          {"deadline"},
                                          {"warnings_issued"},
                                          {"process", sj::Presence::Defaulted},
                                          {"wipe_profile", sj::Presence::Defaulted}};
  static constexpr sj::RecordShape kShape{"struct SessionSnapshot", kFields, false};
  SessionSnapshot s;
  // Same pattern as `read_process`; indexes follow `kFields` above.
  auto seen = sj::read_record(v, kShape, [&](std::size_t i, const sj::Value& field) -> sj::Status {
    switch (i) {
      case 0:
        return assign(forms::read_session_id(field), s.session_id);
      case 1:
        return assign(forms::read_entry_id(field), s.entry_id);
      case 2:
        return assign(forms::read_timestamp(field), s.started_at);
      case 3:
        return assign(read_optional_timestamp(field), s.deadline);
      case 4:
        // `warnings_issued` is read as a sequence of u64 values, one per element.
        return assign(sj::read_sequence(field, &sj::read_u64), s.warnings_issued);
      case 5:
        // A nested process record is read by `read_process`, under the same rules as the session.
        return assign(sj::read_optional(field, &read_process), s.process);
      default:
        return assign(sj::read_optional(field, &sj::read_string), s.wipe_profile);
    }
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return s;
}

sj::Result<std::optional<SessionSnapshot>> read_optional_session(const sj::Value& v) {
  return sj::read_optional(v, &read_session);
}

}  // namespace

// Keys are written in a fixed order (timestamp, then active_session; inside the session,
// session_id through wipe_profile), and ordered_json keeps that order in the text.
std::string write_snapshot_json(const StateSnapshot& snapshot) {
  Json j = Json::object();
  j["timestamp"] = snapshot.timestamp;
  if (const auto& s = snapshot.active_session) {
    Json session = Json::object();
    session["session_id"] = s->session_id;
    session["entry_id"] = s->entry_id;
    session["started_at"] = s->started_at;
    // A missing deadline is written as an explicit null rather than left out, so the written text
    // always carries every field that the reader lists.
    if (s->deadline) {
      session["deadline"] = *s->deadline;
    } else {
      session["deadline"] = nullptr;
    }
    session["warnings_issued"] = s->warnings_issued;
    if (const auto& p = s->process) {
      Json process = Json::object();
      process["pid"] = p->pid;
      process["pgid"] = p->pgid;
      process["start_ticks"] = p->start_ticks;
      process["kill_key"] = p->kill_key;
      process["snap_name"] = p->snap_name ? Json(*p->snap_name) : Json(nullptr);
      process["flatpak_app_id"] = p->flatpak_app_id ? Json(*p->flatpak_app_id) : Json(nullptr);
      process["steam_app_id"] = p->steam_app_id ? Json(*p->steam_app_id) : Json(nullptr);
      session["process"] = std::move(process);
    } else {
      session["process"] = nullptr;
    }
    session["wipe_profile"] = s->wipe_profile ? Json(*s->wipe_profile) : Json(nullptr);
    j["active_session"] = std::move(session);
  } else {
    j["active_session"] = nullptr;
  }
  return forms::to_text(j);
}

// A parse failure is returned unchanged as the error text; only a parsed document goes on to the
// record read.
std::expected<StateSnapshot, std::string> read_snapshot_json(std::string_view text) {
  sj::Result<sj::Value> doc = sj::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // Only `timestamp` is required; `active_session` is marked Optional, unlike the session's own
  // fields.
  static constexpr sj::Field kFields[] = {{"timestamp"},
                                          {"active_session", sj::Presence::Optional}};
  static constexpr sj::RecordShape kShape{"struct StateSnapshot", kFields, false};
  StateSnapshot snapshot;
  auto seen =
      sj::read_record(*doc, kShape, [&](std::size_t i, const sj::Value& field) -> sj::Status {
        // Index 0 is the timestamp; the only other index is 1, the session.
        if (i == 0) return assign(forms::read_timestamp(field), snapshot.timestamp);
        return assign(read_optional_session(field), snapshot.active_session);
      });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return snapshot;
}

// Saturates instead of wrapping and drops the nanoseconds: 2^63 seconds gives 9223372036854775807,
// and 90 s 500 ms gives 90.
std::int64_t whole_secs(Duration d) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(d.secs, kMax));
}

// Zero or negative input gives a zero duration, so -5 becomes 0 s rather than a huge unsigned
// value.
Duration secs_duration(std::int64_t secs) {
  return Duration::from_secs(secs > 0 ? static_cast<std::uint64_t>(secs) : 0);
}

// The compiler builtin reports overflow without undefined behaviour. An int64 sum can only
// overflow in the direction of b's sign, so that sign picks the bound: max + 1 gives max, min +
// (-1) gives min.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// The balance is clamped at zero, and the ratchet survives only while the unclamped sum stays
// positive. With 100 ratcheted: -100 gives 0 open, -150 gives 0 open, +50 gives 150 still
// ratcheted.
TokenCount adjusted_balance(TokenCount counting, std::int64_t delta_secs) {
  const std::int64_t next = saturating_add(counting.balance_secs, delta_secs);
  return {std::max<std::int64_t>(next, 0), counting.ratcheted && next > 0};
}

}  // namespace kelvarin_store::traits
