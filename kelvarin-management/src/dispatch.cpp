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

// The shapes most methods share, so that such a method names only its
// operation (and its one parameter's field):
// - no parameters; the answer is the operation's result;
template <auto Operation>
struct Call {
  static awaitable<DispatchResult> run(ManagementService& s) {
    co_return encode(co_await (s.*Operation)());
  }
};
// - one required parameter, handed on as read; the method lists `fields`
//   with the member `value`;
template <class T, auto Operation>
struct CallWith {
  struct Params {
    T value{};
  };
  static awaitable<DispatchResult> run(ManagementService& s, Clock&, Params p) {
    co_return encode(co_await (s.*Operation)(std::move(p.value)));
  }
};
// - a view at a moment: "at", defaulting to now.
template <auto Operation>
struct CallAt {
  struct Params {
    std::optional<api::LocalDateTime> at;
  };
  static constexpr std::tuple fields{defaulted("at", &Params::at, forms::read_timestamp)};
  static awaitable<DispatchResult> run(ManagementService& s, Clock& clock, Params p) {
    co_return encode(co_await (s.*Operation)(or_now(p.at, clock)));
  }
};

template <>
struct Handling<m::Health> : Call<&ManagementService::health> {};

template <>
struct Handling<m::ServiceState> : Call<&ManagementService::service_state> {};

template <>
struct Handling<m::ListEntries> : CallAt<&ManagementService::list_entries> {};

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
struct Handling<m::ListGroups> : CallAt<&ManagementService::list_groups> {};

template <>
struct Handling<m::CurrentSession> : Call<&ManagementService::current_session> {};

template <>
struct Handling<m::Launch> : CallWith<api::EntryId, &ManagementService::launch> {
  static constexpr std::tuple fields{required("id", &Params::value, forms::read_entry_id)};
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
struct Handling<m::GetVolume> : Call<&ManagementService::get_volume> {};

template <>
struct Handling<m::SetVolume> : CallWith<std::uint8_t, &ManagementService::set_volume> {
  static constexpr std::tuple fields{required("percent", &Params::value, sj::read_u8)};
};

template <>
struct Handling<m::SetMute> : CallWith<bool, &ManagementService::set_mute> {
  static constexpr std::tuple fields{required("muted", &Params::value, sj::read_bool)};
};

template <>
struct Handling<m::VolumeUp> : CallWith<std::uint8_t, &ManagementService::volume_up> {
  static constexpr std::tuple fields{required("step", &Params::value, sj::read_u8)};
};

template <>
struct Handling<m::VolumeDown> : CallWith<std::uint8_t, &ManagementService::volume_down> {
  static constexpr std::tuple fields{required("step", &Params::value, sj::read_u8)};
};

template <>
struct Handling<m::ToggleMute> : Call<&ManagementService::toggle_mute> {};

template <>
struct Handling<m::GetBrightness> : Call<&ManagementService::get_brightness> {};

template <>
struct Handling<m::SetBrightness> : CallWith<std::uint8_t, &ManagementService::set_brightness> {
  static constexpr std::tuple fields{required("percent", &Params::value, sj::read_u8)};
};

template <>
struct Handling<m::BrightnessUp> : CallWith<std::uint8_t, &ManagementService::brightness_up> {
  static constexpr std::tuple fields{required("step", &Params::value, sj::read_u8)};
};

template <>
struct Handling<m::BrightnessDown> : CallWith<std::uint8_t, &ManagementService::brightness_down> {
  static constexpr std::tuple fields{required("step", &Params::value, sj::read_u8)};
};

template <>
struct Handling<m::SetAutoBrightness> : CallWith<bool, &ManagementService::set_auto_brightness> {
  static constexpr std::tuple fields{required("enabled", &Params::value, sj::read_bool)};
};

template <>
struct Handling<m::ToggleAutoBrightness> : Call<&ManagementService::toggle_auto_brightness> {};

template <>
struct Handling<m::GetHudScale> {
  static awaitable<DispatchResult> run(ManagementService& s) {
    const double factor = co_await s.get_hud_scale();
    co_return std::isfinite(factor) ? json(factor) : json(nullptr);
  }
};

template <>
struct Handling<m::GetDisplayState> : Call<&ManagementService::get_display_state> {};

template <>
struct Handling<m::SetDisplayMode>
    : CallWith<api::DisplayMode, &ManagementService::set_display_mode> {
  static constexpr std::tuple fields{required("mode", &Params::value, api::read_display_mode)};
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
struct Handling<m::ListWindows> : Call<&ManagementService::list_windows> {};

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
        // Stops at field `index`; the fold's own value says only whether it was found.
        static_cast<void>(
            ((i++ == index ? (status = f.read_into(record, v), true) : false) || ...));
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

// The read methods whose answers the response cache keeps: they show state
// and change nothing.
template <class Tag>
constexpr bool kKept = std::is_same_v<Tag, m::ServiceState> ||
                       std::is_same_v<Tag, m::ListEntries> || std::is_same_v<Tag, m::GetEntry> ||
                       std::is_same_v<Tag, m::ListGroups> || std::is_same_v<Tag, m::CurrentSession>;

struct Route {
  std::string_view name;
  Handler handler;
  bool kept;
};

template <class... Tags>
constexpr std::array<Route, sizeof...(Tags)> routes(roles::MethodList<Tags...>) {
  return {{{Tags::name, &handle<Tags>, kKept<Tags>}...}};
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

// The key of a kept answer: the method, a NUL, the params value's compact
// text; none when the params hold text that is not UTF-8 (such an answer
// is not kept).
std::optional<std::string> form_of(std::string_view method, const json& params) {
  std::string form(method);
  form += '\0';
  try {
    form += params.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return form;
}

// A read method's answer from the cache, or built and kept.
awaitable<SharedDispatchResult> kept_answer(const Route& route, ManagementService& service,
                                            response_cache::ResponseCache& cache, Clock& clock,
                                            const json& params) {
  const auto form = form_of(route.name, params);
  const auto stamp = cache.stamp(clock);
  if (form) {
    if (auto text = cache.find(*form, stamp)) co_return Answer(std::move(text));
  }
  auto built = co_await route.handler(service, clock, params);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Kept only when nothing changed while it was being built; a text already
  // written is valid UTF-8 (a generic value is not kept).
  if (!form || !built->is_text() || cache.generation() != stamp.generation) {
    co_return Answer(std::move(*built));
  }
  std::string text;
  (void)built->append_to(text, kelvarin_api::json_writer::Utf8Errors::Replace);
  auto shared = std::make_shared<const std::string>(std::move(text));
  cache.keep(*form, stamp, shared);
  co_return Answer(std::move(shared));
}

}  // namespace

awaitable<SharedDispatchResult> dispatch_shared(ManagementService& service, std::string method,
                                                nlohmann::json params,
                                                std::shared_ptr<Clock> clock) {
  const Route* route = find_route(method);
  if (!route) co_return std::unexpected(RpcDispatchError::method_not_found(std::move(method)));
  if (!clock) clock = kelvarin_core::engine::system_clock();
  if (auto* cache = route->kept ? service.response_cache() : nullptr) {
    co_return co_await kept_answer(*route, service, *cache, *clock, params);
  }
  auto result = co_await route->handler(service, *clock, params);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return Answer(std::move(*result));
}

awaitable<DispatchResult> dispatch_json(ManagementService& service, std::string method,
                                        nlohmann::json params, std::shared_ptr<Clock> clock) {
  auto answer =
      co_await dispatch_shared(service, std::move(method), std::move(params), std::move(clock));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto* text = std::get_if<SharedText>(&*answer)) co_return ResultValue::from_text(**text);
  co_return std::get<ResultValue>(std::move(*answer));
}

std::span<const MethodInfo> method_table() {
  return kMethodTable;
}

WireError wire_error(const RpcDispatchError& error) {
  using error_codes::codes_of;
  // By the dispatcher's kinds, in their order.
  static constexpr const error_codes::TransportCodes* kOwnRows[] = {
      &error_codes::kMethodNotFoundCodes, &error_codes::kInvalidParamsCodes, nullptr,
      &error_codes::kInternalCodes};
  const auto i = static_cast<std::size_t>(error.kind());
  const auto* row = i < std::size(kOwnRows) ? kOwnRows[i] : nullptr;
  if (row == nullptr) {
    const auto& service = error.service_error();
    row = service ? &codes_of(service->kind) : &error_codes::kInternalCodes;
  }
  return {*row, error.message()};
}

}  // namespace kelvarin_management::dispatch
