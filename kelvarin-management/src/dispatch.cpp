#include "kelvarin_management/dispatch.h"

#include <array>
#include <cmath>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvarin_api/json_forms.h"
#include "kelvarin_core/engine.h"
#include "kelvarin_util/time.h"

namespace kelvarin_management::dispatch {
namespace {

namespace sj = kelvarin_api::strict_json;
namespace forms = kelvarin_api::json_forms;
namespace api = kelvarin_api::types;
namespace roles = kelvarin_api::roles;
namespace m = kelvarin_api::roles::methods;
using boost::asio::awaitable;
using kelvarin_api::commands::ResultValue;
using kelvarin_core::engine::Clock;
using nlohmann::json;
using service::ManagementService;

// ---- the fields of a params record ----

template <class T>
using Reader = sj::Result<T> (*)(const sj::Value&);

// One field of a params record: its name and presence, the member of the
// record it is read into and how a given value is read. A required field
// is held as a plain value (a record that reads has it); an optional or
// defaulted one as std::optional, none when absent or null.
template <class Record, class Member, class T>
struct ParamField {
  sj::Field field;
  Member Record::*member;
  Reader<T> read;

  sj::Status read_into(Record& record, const sj::Value& v) const {
    if constexpr (!std::is_same_v<Member, T>) {
      if (v.is_null()) {
        (record.*member).reset();
        return {};
      }
    }
    auto r = read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    record.*member = std::move(*r);
    return {};
  }
};

// Must be given; null is read like any other value (and refused by it).
template <class Record, class T>
constexpr ParamField<Record, T, T> required(std::string_view name, T Record::*member,
                                            Reader<T> read) {
  return {{name, sj::Presence::Required}, member, read};
}
// May be absent or null (none); the positional form must still hold it.
template <class Record, class T>
constexpr ParamField<Record, std::optional<T>, T> optional(std::string_view name,
                                                           std::optional<T> Record::*member,
                                                           Reader<T> read) {
  return {{name, sj::Presence::Optional}, member, read};
}
// May be absent or null; the method fills the default.
template <class Record, class T>
constexpr ParamField<Record, std::optional<T>, T> defaulted(std::string_view name,
                                                            std::optional<T> Record::*member,
                                                            Reader<T> read) {
  return {{name, sj::Presence::Defaulted}, member, read};
}

// The defaults, read from the clock only when a field needs one.
api::LocalDateTime or_now(const std::optional<api::LocalDateTime>& at, Clock& clock) {
  return at ? *at : clock.wall_now();
}
api::LocalDate or_today(const std::optional<api::LocalDate>& date, Clock& clock) {
  return date ? *date : clock.wall_now().date;
}

// ---- encoding the answer ----

// The large answers are written straight to text (json_writer.h), the same
// bytes the generic value gives. A text that is not valid UTF-8 sends them
// down the generic road, so that the response line fails or replaces
// exactly as it always has.
template <class T>
constexpr bool kWrittenDirectly =
    std::is_same_v<T, api::ServiceStateSnapshot> || std::is_same_v<T, api::EntryView> ||
    std::is_same_v<T, api::GroupView> || std::is_same_v<T, api::SessionInfo> ||
    std::is_same_v<T, std::vector<api::EntryView>> ||
    std::is_same_v<T, std::vector<api::GroupView>>;

template <class T>
std::optional<ResultValue> written(const T& value) {
  namespace jw = kelvarin_api::json_writer;
  std::string text;
  if (!jw::write_text(text, value, jw::KeyOrder::Sorted, jw::Utf8Errors::Strict)) {
    return std::nullopt;
  }
  return ResultValue::from_text(std::move(text));
}

template <class T>
DispatchResult encode(const T& value) {
  if constexpr (kWrittenDirectly<T>) {
    if (auto text = written(value)) return std::move(*text);
  }
  try {
    return json(value);
  } catch (const std::exception& e) {
    return std::unexpected(RpcDispatchError::internal(e.what()));
  }
}

template <class T>
DispatchResult encode(const std::optional<T>& value) {
  if (!value) return json(nullptr);
  return encode(*value);
}

template <class T>
DispatchResult encode(const std::vector<T>& values) {
  if constexpr (kWrittenDirectly<std::vector<T>>) {
    if (auto text = written(values)) return std::move(*text);
  }
  try {
    json out = json::array();
    for (const T& v : values) out.push_back(json(v));
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(RpcDispatchError::internal(e.what()));
  }
}

template <class T>
DispatchResult encode(const std::expected<T, ManagementError>& result) {
  if (!result) return std::unexpected(RpcDispatchError::service(result.error()));
  if constexpr (std::is_void_v<T>) {
    return json(nullptr);
  } else {
    return encode(*result);
  }
}

// {key: value} around an already encoded answer.
DispatchResult wrap(const char* key, DispatchResult inner) {
  if (!inner) return inner;
  json out = json::object();
  out[key] = inner->to_generic();  // the wrapped answers are small generic values
  return out;
}

// ---- the methods ----

// What the dispatcher adds to a method's tag (kelvarin_api::roles::methods):
// - for a method with parameters, its record `Params` and `fields`, the
//   record's fields in declared (positional) order;
// - `run`: fills the defaults, awaits the one operation of the method's
//   name and encodes its answer.
// One specialization per tag; the tables below are made from the tag list,
// so a listed tag without one does not compile.
template <class Tag>
struct Handling;

template <>
struct Handling<m::Health> {
  static awaitable<DispatchResult> run(ManagementService& s) {
    co_return encode(co_await s.health());
  }
};

template <>
struct Handling<m::ServiceState> {
  static awaitable<DispatchResult> run(ManagementService& s) {
    co_return encode(co_await s.service_state());
  }
};

template <>
struct Handling<m::ListEntries> {
  struct Params {
    std::optional<api::LocalDateTime> at;
  };
  static constexpr std::tuple fields{defaulted("at", &Params::at, forms::read_timestamp)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock& clock, Params p) {
    co_return encode(co_await s.list_entries(or_now(p.at, clock)));
  }
};

template <>
struct Handling<m::GetEntry> {
  struct Params {
    api::EntryId id;
    std::optional<api::LocalDateTime> at;
  };
  static constexpr std::tuple fields{required("id", &Params::id, forms::read_entry_id),
                                     defaulted("at", &Params::at, forms::read_timestamp)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock& clock, Params p) {
    co_return encode(co_await s.get_entry(std::move(p.id), or_now(p.at, clock)));
  }
};

template <>
struct Handling<m::ListGroups> {
  struct Params {
    std::optional<api::LocalDateTime> at;
  };
  static constexpr std::tuple fields{defaulted("at", &Params::at, forms::read_timestamp)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock& clock, Params p) {
    co_return encode(co_await s.list_groups(or_now(p.at, clock)));
  }
};

template <>
struct Handling<m::CurrentSession> {
  static awaitable<DispatchResult> run(ManagementService& s) {
    co_return encode(co_await s.current_session());
  }
};

template <>
struct Handling<m::Launch> {
  struct Params {
    api::EntryId id;
  };
  static constexpr std::tuple fields{required("id", &Params::id, forms::read_entry_id)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock&, Params p) {
    co_return encode(co_await s.launch(std::move(p.id)));
  }
};

template <>
struct Handling<m::StopCurrent> {
  struct Params {
    std::optional<api::StopMode> mode;
  };
  static constexpr std::tuple fields{defaulted("mode", &Params::mode, api::read_stop_mode)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock&, Params p) {
    co_return encode(co_await s.stop_current(p.mode.value_or(api::StopMode::Graceful)));
  }
};

template <>
struct Handling<m::ExtendCurrent> {
  struct Params {
    std::int64_t seconds = 0;
  };
  static constexpr std::tuple fields{required("seconds", &Params::seconds, sj::read_i64)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock&, Params p) {
    co_return wrap("new_deadline", encode(co_await s.extend_current(p.seconds)));
  }
};

template <>
struct Handling<m::ListOverrides> {
  struct Params {
    std::optional<api::LocalDate> date;
  };
  static constexpr std::tuple fields{defaulted("date", &Params::date, forms::read_date)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock& clock, Params p) {
    co_return encode(co_await s.list_overrides(or_today(p.date, clock)));
  }
};

template <>
struct Handling<m::GetOverride> {
  struct Params {
    api::LimitSubject id;
    std::optional<api::LocalDate> date;
  };
  static constexpr std::tuple fields{required("id", &Params::id, forms::read_limit_subject),
                                     defaulted("date", &Params::date, forms::read_date)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock& clock, Params p) {
    co_return encode(co_await s.get_override(std::move(p.id), or_today(p.date, clock)));
  }
};

template <>
struct Handling<m::UpsertOverride> {
  struct Params {
    api::LimitSubject id;
    std::optional<api::LocalDate> date;
    std::optional<bool> availability;
    std::optional<std::int64_t> quota_delta_seconds;
  };
  static constexpr std::tuple fields{
      required("id", &Params::id, forms::read_limit_subject),
      defaulted("date", &Params::date, forms::read_date),
      optional("availability", &Params::availability, sj::read_bool),
      optional("quota_delta_seconds", &Params::quota_delta_seconds, sj::read_i64)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock& clock, Params p) {
    co_return encode(co_await s.upsert_override(std::move(p.id), or_today(p.date, clock),
                                                p.availability, p.quota_delta_seconds));
  }
};

template <>
struct Handling<m::DeleteOverride> {
  struct Params {
    api::LimitSubject id;
    std::optional<api::LocalDate> date;
  };
  static constexpr std::tuple fields{required("id", &Params::id, forms::read_limit_subject),
                                     defaulted("date", &Params::date, forms::read_date)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock& clock, Params p) {
    co_return wrap("deleted",
                   encode(co_await s.delete_override(std::move(p.id), or_today(p.date, clock))));
  }
};

template <>
struct Handling<m::AdjustTokens> {
  struct Params {
    api::LimitSubject id;
    std::int64_t delta_seconds = 0;
  };
  static constexpr std::tuple fields{
      required("id", &Params::id, forms::read_limit_subject),
      required("delta_seconds", &Params::delta_seconds, sj::read_i64)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock&, Params p) {
    co_return encode(co_await s.adjust_tokens(std::move(p.id), p.delta_seconds));
  }
};

template <>
struct Handling<m::UsageAll> {
  struct Params {
    std::optional<api::LocalDate> from;
    std::optional<api::LocalDate> to;
  };
  static constexpr std::tuple fields{defaulted("from", &Params::from, forms::read_date),
                                     defaulted("to", &Params::to, forms::read_date)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock& clock, Params p) {
    const api::LocalDate from = or_today(p.from, clock);
    const api::LocalDate to = or_today(p.to, clock);
    co_return encode(co_await s.usage_all(from, to));
  }
};

template <>
struct Handling<m::UsageEntry> {
  struct Params {
    api::EntryId id;
    std::optional<api::LocalDate> from;
    std::optional<api::LocalDate> to;
  };
  static constexpr std::tuple fields{required("id", &Params::id, forms::read_entry_id),
                                     defaulted("from", &Params::from, forms::read_date),
                                     defaulted("to", &Params::to, forms::read_date)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock& clock, Params p) {
    const api::LocalDate from = or_today(p.from, clock);
    const api::LocalDate to = or_today(p.to, clock);
    co_return encode(co_await s.usage_entry(std::move(p.id), from, to));
  }
};

template <>
struct Handling<m::GetVolume> {
  static awaitable<DispatchResult> run(ManagementService& s) {
    co_return encode(co_await s.get_volume());
  }
};

template <>
struct Handling<m::SetVolume> {
  struct Params {
    std::uint8_t percent = 0;
  };
  static constexpr std::tuple fields{required("percent", &Params::percent, sj::read_u8)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock&, Params p) {
    co_return encode(co_await s.set_volume(p.percent));
  }
};

template <>
struct Handling<m::SetMute> {
  struct Params {
    bool muted = false;
  };
  static constexpr std::tuple fields{required("muted", &Params::muted, sj::read_bool)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock&, Params p) {
    co_return encode(co_await s.set_mute(p.muted));
  }
};

template <>
struct Handling<m::VolumeUp> {
  struct Params {
    std::uint8_t step = 0;
  };
  static constexpr std::tuple fields{required("step", &Params::step, sj::read_u8)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock&, Params p) {
    co_return encode(co_await s.volume_up(p.step));
  }
};

template <>
struct Handling<m::VolumeDown> {
  struct Params {
    std::uint8_t step = 0;
  };
  static constexpr std::tuple fields{required("step", &Params::step, sj::read_u8)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock&, Params p) {
    co_return encode(co_await s.volume_down(p.step));
  }
};

template <>
struct Handling<m::ToggleMute> {
  static awaitable<DispatchResult> run(ManagementService& s) {
    co_return encode(co_await s.toggle_mute());
  }
};

template <>
struct Handling<m::GetBrightness> {
  static awaitable<DispatchResult> run(ManagementService& s) {
    co_return encode(co_await s.get_brightness());
  }
};

template <>
struct Handling<m::SetBrightness> {
  struct Params {
    std::uint8_t percent = 0;
  };
  static constexpr std::tuple fields{required("percent", &Params::percent, sj::read_u8)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock&, Params p) {
    co_return encode(co_await s.set_brightness(p.percent));
  }
};

template <>
struct Handling<m::BrightnessUp> {
  struct Params {
    std::uint8_t step = 0;
  };
  static constexpr std::tuple fields{required("step", &Params::step, sj::read_u8)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock&, Params p) {
    co_return encode(co_await s.brightness_up(p.step));
  }
};

template <>
struct Handling<m::BrightnessDown> {
  struct Params {
    std::uint8_t step = 0;
  };
  static constexpr std::tuple fields{required("step", &Params::step, sj::read_u8)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock&, Params p) {
    co_return encode(co_await s.brightness_down(p.step));
  }
};

template <>
struct Handling<m::SetAutoBrightness> {
  struct Params {
    bool enabled = false;
  };
  static constexpr std::tuple fields{required("enabled", &Params::enabled, sj::read_bool)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock&, Params p) {
    co_return encode(co_await s.set_auto_brightness(p.enabled));
  }
};

template <>
struct Handling<m::ToggleAutoBrightness> {
  static awaitable<DispatchResult> run(ManagementService& s) {
    co_return encode(co_await s.toggle_auto_brightness());
  }
};

template <>
struct Handling<m::GetHudScale> {
  static awaitable<DispatchResult> run(ManagementService& s) {
    const double factor = co_await s.get_hud_scale();
    co_return std::isfinite(factor) ? json(factor) : json(nullptr);
  }
};

template <>
struct Handling<m::GetDisplayState> {
  static awaitable<DispatchResult> run(ManagementService& s) {
    co_return encode(co_await s.get_display_state());
  }
};

template <>
struct Handling<m::SetDisplayMode> {
  struct Params {
    api::DisplayMode mode{};
  };
  static constexpr std::tuple fields{required("mode", &Params::mode, api::read_display_mode)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock&, Params p) {
    co_return encode(co_await s.set_display_mode(p.mode));
  }
};

template <>
struct Handling<m::Ping> {
  static awaitable<DispatchResult> run(ManagementService& s) {
    co_await s.ping();
    co_return json(nullptr);
  }
};

template <>
struct Handling<m::ReloadConfig> {
  static awaitable<DispatchResult> run(ManagementService& s) {
    co_return wrap("entry_count", encode(co_await s.reload_config()));
  }
};

template <>
struct Handling<m::Logout> {
  static awaitable<DispatchResult> run(ManagementService& s) {
    co_await s.logout();
    co_return json(nullptr);
  }
};

template <>
struct Handling<m::ListWindows> {
  static awaitable<DispatchResult> run(ManagementService& s) {
    co_return encode(co_await s.list_windows());
  }
};

template <>
struct Handling<m::ActOnWindow> {
  struct Params {
    std::uint64_t id = 0;
    api::WindowAction action{};
  };
  static constexpr std::tuple fields{required("id", &Params::id, sj::read_u64),
                                     required("action", &Params::action, api::read_window_action)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock&, Params p) {
    co_return encode(co_await s.act_on_window(p.id, p.action));
  }
};

// ---- reading a params record ----

template <class Tag>
concept TakesParams = requires {
  typename Handling<Tag>::Params;
};

// The record's fields as the reader sees them.
template <TakesParams Tag>
constexpr auto kFields =
    std::apply([](const auto&... f) { return std::array<sj::Field, sizeof...(f)>{f.field...}; },
               Handling<Tag>::fields);

// Reads the value of field `index` into `record`.
template <class Record, class... F>
sj::Status read_field(const std::tuple<F...>& fields, std::size_t index, Record& record,
                      const sj::Value& v) {
  sj::Status status;
  std::size_t i = 0;
  std::apply(
      [&](const F&... f) {
        ((i++ == index ? (status = f.read_into(record, v), true) : false) || ...);
      },
      fields);
  return status;
}

// Reads the record "struct Params" from the named (object) or positional
// (array) form; the first problem met is the message.
template <TakesParams Tag>
std::expected<typename Handling<Tag>::Params, RpcDispatchError> read_params(const json& params) {
  typename Handling<Tag>::Params record{};
  // The generic value holds an object's keys in ascending byte order, so
  // the members are visited in that order.
  const sj::Value value = sj::from_generic(params);
  auto seen = sj::read_record(value, {"struct Params", kFields<Tag>, true},
                              [&](std::size_t i, const sj::Value& v) {
                                return read_field(Handling<Tag>::fields, i, record, v);
                              });
  if (!seen) return std::unexpected(RpcDispatchError::invalid_params(std::move(seen.error())));
  return record;
}

// ---- the tables ----

// One request for the method `Tag`: a method with a params record reads it
// (and answers its problem without calling anything); one without ignores
// `params`.
template <class Tag>
awaitable<DispatchResult> handle(ManagementService& s, Clock& clock, const json& params) {
  if constexpr (TakesParams<Tag>) {
    auto record = read_params<Tag>(params);
    if (!record) co_return std::unexpected(std::move(record.error()));
    co_return co_await Handling<Tag>::run(s, clock, std::move(*record));
  } else {
    (void)clock;
    (void)params;
    co_return co_await Handling<Tag>::run(s);
  }
}

using Handler = awaitable<DispatchResult> (*)(ManagementService&, Clock&, const json&);

struct Route {
  std::string_view name;
  Handler handler;
};

template <class... Tags>
constexpr std::array<Route, sizeof...(Tags)> routes(roles::MethodList<Tags...>) {
  return {{{Tags::name, &handle<Tags>}...}};
}

template <class Tag>
constexpr std::span<const sj::Field> fields_of() {
  if constexpr (TakesParams<Tag>) {
    return kFields<Tag>;
  } else {
    return {};
  }
}

template <class... Tags>
constexpr std::array<MethodInfo, sizeof...(Tags)> infos(roles::MethodList<Tags...>) {
  return {{{Tags::name, Tags::access, fields_of<Tags>()}...}};
}

constexpr auto kRoutes = routes(roles::ManagementMethods{});
constexpr auto kMethodTable = infos(roles::ManagementMethods{});

const Route* find_route(std::string_view method) {
  for (const Route& route : kRoutes) {
    if (route.name == method) return &route;
  }
  return nullptr;
}

}  // namespace

std::string RpcDispatchError::message() const {
  switch (kind_) {
    case Kind::MethodNotFound:
      return "unknown method '" + detail_ + "'";
    case Kind::Service:
      return service_ ? service_->message : std::string();
    case Kind::InvalidParams:
    case Kind::Internal:
      break;
  }
  return detail_;
}

awaitable<DispatchResult> dispatch_json(ManagementService& service, std::string method,
                                        nlohmann::json params, std::shared_ptr<Clock> clock) {
  const Route* route = find_route(method);
  if (!route) co_return std::unexpected(RpcDispatchError::method_not_found(std::move(method)));
  if (!clock) clock = kelvarin_core::engine::system_clock();
  co_return co_await route->handler(service, *clock, params);
}

std::span<const MethodInfo> method_table() {
  return kMethodTable;
}

}  // namespace kelvarin_management::dispatch
