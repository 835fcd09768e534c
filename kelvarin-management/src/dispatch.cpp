#include "kelvarin_management/dispatch.h"

#include <array>
#include <cmath>
#include <exception>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "kelvarin_api/json_forms.h"
#include "kelvarin_api/roles.h"
#include "kelvarin_api/strict_json.h"
#include "kelvarin_util/time.h"

namespace kelvarin_management::dispatch {
namespace {

namespace sj = kelvarin_api::strict_json;
namespace forms = kelvarin_api::json_forms;
namespace api = kelvarin_api::types;
using boost::asio::awaitable;
using kelvarin_api::commands::ResultValue;
using nlohmann::json;
using service::ManagementService;

// ---- reading a params record ----

// One field of a params record: its name, how it may be left out, and how
// a given value is read into the caller's variable.
struct Param {
  sj::Field field;
  std::function<sj::Status(const sj::Value&)> read;
};

template <class T>
using Reader = sj::Result<T> (*)(const sj::Value&);

template <class T>
sj::Status read_into(std::optional<T>& out, const sj::Value& v, Reader<T> read, bool null_is_none) {
  if (null_is_none && v.is_null()) {
    out.reset();
    return {};
  }
  auto r = read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// Must be given; null is read like any other value (and refused by it).
template <class T>
Param required(std::string_view name, std::optional<T>& out, Reader<T> read) {
  return {{name, sj::Presence::Required},
          [&out, read](const sj::Value& v) { return read_into(out, v, read, false); }};
}
// May be absent or null (none); the positional form must still hold it.
template <class T>
Param optional(std::string_view name, std::optional<T>& out, Reader<T> read) {
  return {{name, sj::Presence::Optional},
          [&out, read](const sj::Value& v) { return read_into(out, v, read, true); }};
}
// May be absent or null; the caller fills the default.
template <class T>
Param defaulted(std::string_view name, std::optional<T>& out, Reader<T> read) {
  return {{name, sj::Presence::Defaulted},
          [&out, read](const sj::Value& v) { return read_into(out, v, read, true); }};
}

// Reads the record "struct Params" from the named (object) or positional
// (array) form; the first problem met is the message.
std::optional<RpcDispatchError> read_params(const json& params, std::initializer_list<Param> list) {
  const std::vector<Param> fields_in(list);
  std::vector<sj::Field> fields;
  for (const Param& p : fields_in) fields.push_back(p.field);
  // The generic value holds an object's keys in ascending byte order, so
  // the members are visited in that order.
  const sj::Value value = sj::from_generic(params);
  auto seen =
      sj::read_record(value, {"struct Params", fields, true},
                      [&](std::size_t i, const sj::Value& v) { return fields_in[i].read(v); });
  if (!seen) return RpcDispatchError::invalid_params(std::move(seen.error()));
  return std::nullopt;
}

sj::Result<api::StopMode> read_stop_mode(const sj::Value& v) {
  return api::read_stop_mode(v);
}
sj::Result<api::DisplayMode> read_display_mode(const sj::Value& v) {
  return api::read_display_mode(v);
}
sj::Result<api::WindowAction> read_window_action(const sj::Value& v) {
  return api::read_window_action(v);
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

using Params = const json&;
using Handler = awaitable<DispatchResult> (*)(ManagementService&, Params);

// ---- the methods, in the order of kelvarin_api::roles::kManagementMethods ----

awaitable<DispatchResult> health(ManagementService& s, Params) {
  co_return encode(co_await s.health());
}

awaitable<DispatchResult> service_state(ManagementService& s, Params) {
  co_return encode(co_await s.service_state());
}

awaitable<DispatchResult> list_entries(ManagementService& s, Params params) {
  std::optional<api::LocalDateTime> at;
  if (auto bad = read_params(params, {defaulted("at", at, forms::read_timestamp)}))
    co_return std::unexpected(std::move(*bad));
  co_return encode(co_await s.list_entries(at ? *at : kelvarin_util::time::now()));
}

awaitable<DispatchResult> get_entry(ManagementService& s, Params params) {
  std::optional<api::EntryId> id;
  std::optional<api::LocalDateTime> at;
  if (auto bad = read_params(params, {required("id", id, forms::read_entry_id),
                                      defaulted("at", at, forms::read_timestamp)})) {
    co_return std::unexpected(std::move(*bad));
  }
  co_return encode(co_await s.get_entry(std::move(*id), at ? *at : kelvarin_util::time::now()));
}

awaitable<DispatchResult> list_groups(ManagementService& s, Params params) {
  std::optional<api::LocalDateTime> at;
  if (auto bad = read_params(params, {defaulted("at", at, forms::read_timestamp)}))
    co_return std::unexpected(std::move(*bad));
  co_return encode(co_await s.list_groups(at ? *at : kelvarin_util::time::now()));
}

awaitable<DispatchResult> current_session(ManagementService& s, Params) {
  co_return encode(co_await s.current_session());
}

awaitable<DispatchResult> launch(ManagementService& s, Params params) {
  std::optional<api::EntryId> id;
  if (auto bad = read_params(params, {required("id", id, forms::read_entry_id)}))
    co_return std::unexpected(std::move(*bad));
  co_return encode(co_await s.launch(std::move(*id)));
}

awaitable<DispatchResult> stop_current(ManagementService& s, Params params) {
  std::optional<api::StopMode> mode;
  if (auto bad = read_params(params, {defaulted("mode", mode, read_stop_mode)}))
    co_return std::unexpected(std::move(*bad));
  co_return encode(co_await s.stop_current(mode.value_or(api::StopMode::Graceful)));
}

awaitable<DispatchResult> extend_current(ManagementService& s, Params params) {
  std::optional<std::int64_t> seconds;
  if (auto bad = read_params(params, {required("seconds", seconds, sj::read_i64)}))
    co_return std::unexpected(std::move(*bad));
  co_return wrap("new_deadline", encode(co_await s.extend_current(*seconds)));
}

awaitable<DispatchResult> list_overrides(ManagementService& s, Params params) {
  std::optional<api::LocalDate> date;
  if (auto bad = read_params(params, {defaulted("date", date, forms::read_date)}))
    co_return std::unexpected(std::move(*bad));
  co_return encode(co_await s.list_overrides(date ? *date : service::today()));
}

awaitable<DispatchResult> get_override(ManagementService& s, Params params) {
  std::optional<api::LimitSubject> id;
  std::optional<api::LocalDate> date;
  if (auto bad = read_params(params, {required("id", id, forms::read_limit_subject),
                                      defaulted("date", date, forms::read_date)})) {
    co_return std::unexpected(std::move(*bad));
  }
  co_return encode(co_await s.get_override(std::move(*id), date ? *date : service::today()));
}

awaitable<DispatchResult> upsert_override(ManagementService& s, Params params) {
  std::optional<api::LimitSubject> id;
  std::optional<api::LocalDate> date;
  std::optional<bool> availability;
  std::optional<std::int64_t> quota_delta_seconds;
  if (auto bad = read_params(
          params,
          {required("id", id, forms::read_limit_subject), defaulted("date", date, forms::read_date),
           optional("availability", availability, sj::read_bool),
           optional("quota_delta_seconds", quota_delta_seconds, sj::read_i64)})) {
    co_return std::unexpected(std::move(*bad));
  }
  co_return encode(co_await s.upsert_override(std::move(*id), date ? *date : service::today(),
                                              availability, quota_delta_seconds));
}

awaitable<DispatchResult> delete_override(ManagementService& s, Params params) {
  std::optional<api::LimitSubject> id;
  std::optional<api::LocalDate> date;
  if (auto bad = read_params(params, {required("id", id, forms::read_limit_subject),
                                      defaulted("date", date, forms::read_date)})) {
    co_return std::unexpected(std::move(*bad));
  }
  co_return wrap("deleted", encode(co_await s.delete_override(std::move(*id),
                                                              date ? *date : service::today())));
}

awaitable<DispatchResult> adjust_tokens(ManagementService& s, Params params) {
  std::optional<api::LimitSubject> id;
  std::optional<std::int64_t> delta_seconds;
  if (auto bad = read_params(params, {required("id", id, forms::read_limit_subject),
                                      required("delta_seconds", delta_seconds, sj::read_i64)})) {
    co_return std::unexpected(std::move(*bad));
  }
  co_return encode(co_await s.adjust_tokens(std::move(*id), *delta_seconds));
}

awaitable<DispatchResult> usage_all(ManagementService& s, Params params) {
  std::optional<api::LocalDate> from;
  std::optional<api::LocalDate> to;
  if (auto bad = read_params(params, {defaulted("from", from, forms::read_date),
                                      defaulted("to", to, forms::read_date)})) {
    co_return std::unexpected(std::move(*bad));
  }
  const api::LocalDate from_day = from ? *from : service::today();
  const api::LocalDate to_day = to ? *to : service::today();
  co_return encode(co_await s.usage_all(from_day, to_day));
}

awaitable<DispatchResult> usage_entry(ManagementService& s, Params params) {
  std::optional<api::EntryId> id;
  std::optional<api::LocalDate> from;
  std::optional<api::LocalDate> to;
  if (auto bad = read_params(params, {required("id", id, forms::read_entry_id),
                                      defaulted("from", from, forms::read_date),
                                      defaulted("to", to, forms::read_date)})) {
    co_return std::unexpected(std::move(*bad));
  }
  const api::LocalDate from_day = from ? *from : service::today();
  const api::LocalDate to_day = to ? *to : service::today();
  co_return encode(co_await s.usage_entry(std::move(*id), from_day, to_day));
}

awaitable<DispatchResult> get_volume(ManagementService& s, Params) {
  co_return encode(co_await s.get_volume());
}

awaitable<DispatchResult> set_volume(ManagementService& s, Params params) {
  std::optional<std::uint8_t> percent;
  if (auto bad = read_params(params, {required("percent", percent, sj::read_u8)}))
    co_return std::unexpected(std::move(*bad));
  co_return encode(co_await s.set_volume(*percent));
}

awaitable<DispatchResult> set_mute(ManagementService& s, Params params) {
  std::optional<bool> muted;
  if (auto bad = read_params(params, {required("muted", muted, sj::read_bool)}))
    co_return std::unexpected(std::move(*bad));
  co_return encode(co_await s.set_mute(*muted));
}

awaitable<DispatchResult> volume_up(ManagementService& s, Params params) {
  std::optional<std::uint8_t> step;
  if (auto bad = read_params(params, {required("step", step, sj::read_u8)}))
    co_return std::unexpected(std::move(*bad));
  co_return encode(co_await s.volume_up(*step));
}

awaitable<DispatchResult> volume_down(ManagementService& s, Params params) {
  std::optional<std::uint8_t> step;
  if (auto bad = read_params(params, {required("step", step, sj::read_u8)}))
    co_return std::unexpected(std::move(*bad));
  co_return encode(co_await s.volume_down(*step));
}

awaitable<DispatchResult> toggle_mute(ManagementService& s, Params) {
  co_return encode(co_await s.toggle_mute());
}

awaitable<DispatchResult> get_brightness(ManagementService& s, Params) {
  co_return encode(co_await s.get_brightness());
}

awaitable<DispatchResult> set_brightness(ManagementService& s, Params params) {
  std::optional<std::uint8_t> percent;
  if (auto bad = read_params(params, {required("percent", percent, sj::read_u8)}))
    co_return std::unexpected(std::move(*bad));
  co_return encode(co_await s.set_brightness(*percent));
}

awaitable<DispatchResult> brightness_up(ManagementService& s, Params params) {
  std::optional<std::uint8_t> step;
  if (auto bad = read_params(params, {required("step", step, sj::read_u8)}))
    co_return std::unexpected(std::move(*bad));
  co_return encode(co_await s.brightness_up(*step));
}

awaitable<DispatchResult> brightness_down(ManagementService& s, Params params) {
  std::optional<std::uint8_t> step;
  if (auto bad = read_params(params, {required("step", step, sj::read_u8)}))
    co_return std::unexpected(std::move(*bad));
  co_return encode(co_await s.brightness_down(*step));
}

awaitable<DispatchResult> set_auto_brightness(ManagementService& s, Params params) {
  std::optional<bool> enabled;
  if (auto bad = read_params(params, {required("enabled", enabled, sj::read_bool)}))
    co_return std::unexpected(std::move(*bad));
  co_return encode(co_await s.set_auto_brightness(*enabled));
}

awaitable<DispatchResult> toggle_auto_brightness(ManagementService& s, Params) {
  co_return encode(co_await s.toggle_auto_brightness());
}

awaitable<DispatchResult> get_hud_scale(ManagementService& s, Params) {
  const double factor = co_await s.get_hud_scale();
  co_return std::isfinite(factor) ? json(factor) : json(nullptr);
}

awaitable<DispatchResult> get_display_state(ManagementService& s, Params) {
  co_return encode(co_await s.get_display_state());
}

awaitable<DispatchResult> set_display_mode(ManagementService& s, Params params) {
  std::optional<api::DisplayMode> mode;
  if (auto bad = read_params(params, {required("mode", mode, read_display_mode)}))
    co_return std::unexpected(std::move(*bad));
  co_return encode(co_await s.set_display_mode(*mode));
}

awaitable<DispatchResult> ping(ManagementService& s, Params) {
  co_await s.ping();
  co_return json(nullptr);
}

awaitable<DispatchResult> reload_config(ManagementService& s, Params) {
  co_return wrap("entry_count", encode(co_await s.reload_config()));
}

awaitable<DispatchResult> logout(ManagementService& s, Params) {
  co_await s.logout();
  co_return json(nullptr);
}

awaitable<DispatchResult> list_windows(ManagementService& s, Params) {
  co_return encode(co_await s.list_windows());
}

awaitable<DispatchResult> act_on_window(ManagementService& s, Params params) {
  std::optional<std::uint64_t> id;
  std::optional<api::WindowAction> action;
  if (auto bad = read_params(params, {required("id", id, sj::read_u64),
                                      required("action", action, read_window_action)})) {
    co_return std::unexpected(std::move(*bad));
  }
  co_return encode(co_await s.act_on_window(*id, *action));
}

// Index i serves kelvarin_api::roles::kManagementMethods[i]. The dispatcher
// tests call every name and check that the operation of that name ran.
constexpr std::array<Handler, 36> kHandlers{
    health,
    service_state,
    list_entries,
    get_entry,
    list_groups,
    current_session,
    launch,
    stop_current,
    extend_current,
    list_overrides,
    get_override,
    upsert_override,
    delete_override,
    adjust_tokens,
    usage_all,
    usage_entry,
    get_volume,
    set_volume,
    set_mute,
    volume_up,
    volume_down,
    toggle_mute,
    get_brightness,
    set_brightness,
    brightness_up,
    brightness_down,
    set_auto_brightness,
    toggle_auto_brightness,
    get_hud_scale,
    get_display_state,
    set_display_mode,
    ping,
    reload_config,
    logout,
    list_windows,
    act_on_window,
};
static_assert(kHandlers.size() == kelvarin_api::roles::kManagementMethods.size(),
              "one handler per management method");

std::optional<std::size_t> method_index(std::string_view method) {
  const auto& methods = kelvarin_api::roles::kManagementMethods;
  for (std::size_t i = 0; i < methods.size(); ++i) {
    if (methods[i].method == method) return i;
  }
  return std::nullopt;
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
                                        nlohmann::json params) {
  const auto index = method_index(method);
  if (!index) co_return std::unexpected(RpcDispatchError::method_not_found(std::move(method)));
  co_return co_await kHandlers[*index](service, params);
}

}  // namespace kelvarin_management::dispatch
