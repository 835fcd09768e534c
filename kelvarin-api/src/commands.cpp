#include "kelvarin_api/commands.h"

#include <array>
#include <ostream>
#include <vector>

#include "kelvarin_api/strict_json.h"
#include "kelvarin_util/names.h"

namespace kelvarin_api::commands {

namespace {

constexpr std::string_view kClientRoleNames[] = {"Shell", "Admin", "Observer"};

namespace sj = strict_json;

constexpr std::array<sj::Field, 4> kRequestFields{{
    {"request_id", sj::Presence::Required},
    {"api_version", sj::Presence::Required},
    {"method", sj::Presence::Required},
    {"params", sj::Presence::Defaulted},
}};

constexpr sj::RecordShape kRequestShape{"struct Request", kRequestFields, false};

}  // namespace

std::string_view error_code_name(ErrorCode code) {
  return kelvarin_util::names::name_of(kErrorCodeNames, code);
}

std::string_view client_role_name(ClientRole role) {
  return kelvarin_util::names::name_of(kClientRoleNames, role);
}

std::ostream& operator<<(std::ostream& out, ClientRole role) {
  return out << client_role_name(role);
}

ResultValue ResultValue::from_text(std::string compact_json) {
  ResultValue v;
  v.value_ = std::move(compact_json);
  return v;
}

std::expected<void, std::string> ResultValue::append_to(std::string& out,
                                                        json_writer::Utf8Errors errors) const {
  if (const auto* text = std::get_if<std::string>(&value_)) {
    out += *text;
    return {};
  }
  const auto handler = errors == json_writer::Utf8Errors::Strict
                           ? nlohmann::json::error_handler_t::strict
                           : nlohmann::json::error_handler_t::replace;
  try {
    out += std::get<nlohmann::json>(value_).dump(-1, ' ', false, handler);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

std::string ResultValue::dump() const {
  std::string out;
  (void)append_to(out, json_writer::Utf8Errors::Replace);  // cannot fail when replacing
  return out;
}

nlohmann::json ResultValue::to_generic() const {
  if (const auto* text = std::get_if<std::string>(&value_)) return nlohmann::json::parse(*text);
  return std::get<nlohmann::json>(value_);
}

Response Response::ok(std::uint64_t request_id, ResultValue value) {
  return Response{request_id, kApiVersion, ResponseResult(std::move(value))};
}

Response Response::error(std::uint64_t request_id, ErrorCode code, std::string message) {
  return Response{request_id, kApiVersion, ResponseResult(ErrorInfo{code, std::move(message)})};
}

std::expected<std::string, std::string> write_response(const Response& response) {
  // The envelope's members in their order, written around the result. The
  // ok value is written as it is - a text already written, or the generic
  // value dumped (its objects in key order) - never copied into another
  // value first: for a state snapshot the copy cost as much as the writing.
  std::string line = "{\"request_id\":";
  line += std::to_string(response.request_id);
  line += ",\"api_version\":";
  line += std::to_string(response.api_version);
  line += ",\"result\":";
  if (const auto* value = std::get_if<ResultValue>(&response.result)) {
    line += "{\"ok\":";
    auto written = value->append_to(line, json_writer::Utf8Errors::Strict);
    if (!written) return std::unexpected(std::move(written.error()));
    line += '}';
  } else {
    const auto& err = std::get<ErrorInfo>(response.result);
    nlohmann::ordered_json info;
    info["code"] = error_code_name(err.code);
    info["message"] = err.message;
    line += "{\"err\":";
    try {
      line += info.dump();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    line += '}';
  }
  line += '}';
  return line;
}

namespace {

// Reads a request straight from the JSON parser's events, in one pass over
// the line: the envelope's fields as they come, the values of unknown keys
// and of surplus array elements only lexed, never stored, and "params"
// built once, as the generic value the dispatcher takes. The first problem
// with the request ends the reading at once, so a refused line costs no more
// than the text up to its first problem. The messages are those of the
// strict reader (strict_json.h); a text with two problems gives the first
// one met.
class RequestReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RequestReader(Request& out) : out_(out) {}

  bool null() override {
    return scalar(sj::Value(), [] { return json(nullptr); });
  }
  bool boolean(bool b) override {
    return scalar(sj::Value::boolean(b), [b] { return json(b); });
  }
  bool number_integer(number_integer_t i) override {
    // Negative numbers, and "-0", which reads as the unsigned zero.
    return scalar(sj::Value::integer(i), [i] {
      return i < 0 ? json(static_cast<std::int64_t>(i)) : json(static_cast<std::uint64_t>(i));
    });
  }
  bool number_unsigned(number_unsigned_t u) override {
    return scalar(sj::Value::unsigned_integer(u), [u] { return json(u); });
  }
  bool number_float(number_float_t d, const string_t&) override {
    return scalar(sj::Value::floating(d), [d] { return json(d); });
  }
  bool string(string_t& text) override {
    if (skip_ > 0) return true;
    // Moved, never copied: a string may be most of the line.
    if (!params_.empty() || (depth_ > 0 && target_of_element() == Target::Params)) {
      json value(std::move(text));
      return scalar(sj::Value(), [&value] { return std::move(value); });
    }
    if (depth_ == 0 || target_of_element() == Target::RequestId ||
        target_of_element() == Target::ApiVersion) {
      // Refused whatever it holds; the message quotes at most its beginning.
      cut_for_message(text);
    }
    return scalar(sj::Value::string(std::move(text)), [] { return json(); });
  }
  bool binary(binary_t&) override {
    syntax_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (skip_ > 0) return true;
    if (!params_.empty()) {
      element_ = &(*params_.back())[name];
      return true;
    }
    // A member of the request object.
    target_ = Target::Skip;
    for (std::size_t i = 0; i < kRequestFields.size(); ++i) {
      if (kRequestFields[i].name != name) continue;
      if (seen_[i]) return fail(sj::duplicate_field(name));
      seen_[i] = true;
      target_ = static_cast<Target>(i);
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    syntax_ = sj::parse_error_text(position, ex.what());
    return false;
  }

  // The reader's verdict once the parser has returned `parsed`.
  std::optional<std::string> finish(bool parsed) {
    if (!error_.empty()) return error_;
    if (!parsed) return syntax_.empty() ? "invalid JSON text" : syntax_;
    if (root_ == Root::Object) {
      for (std::size_t i = 0; i < kRequestFields.size(); ++i) {
        if (!seen_[i] && kRequestFields[i].presence == sj::Presence::Required) {
          return sj::missing_field(kRequestFields[i].name);
        }
      }
    } else {
      // The array form: the values in field order, "params" may be left out.
      if (elements_ < 3) {
        return sj::invalid_length(elements_,
                                  sj::with_elements(kRequestShape.name, kRequestFields.size()));
      }
      if (elements_ > kRequestFields.size()) {
        return sj::invalid_length(elements_, "fewer elements in array");
      }
    }
    return std::nullopt;
  }

 private:
  using json = nlohmann::json;
  enum class Target : std::uint8_t { RequestId, ApiVersion, Method, Params, Skip };
  enum class Root : std::uint8_t { None, Object, Array };

  // A refused string is quoted in the message; a long one only up to
  // kQuotedBytes (at a character boundary), with "…" after the cut.
  static constexpr std::size_t kQuotedBytes = 1024;
  static void cut_for_message(std::string& text) {
    if (text.size() <= kQuotedBytes) return;
    std::size_t end = kQuotedBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    text += "…";
  }

  // Records the problem and ends the reading.
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // Where a value at the top of the request goes.
  Target target_of_element() const {
    if (root_ == Root::Object) return target_;
    return elements_ < kRequestFields.size() ? static_cast<Target>(elements_) : Target::Skip;
  }

  // A value directly inside the request object or array is complete.
  void value_done() {
    if (root_ == Root::Array) ++elements_;
    target_ = Target::Skip;
  }

  template <class MakeJson>
  bool scalar(const sj::Value& value, MakeJson make_json) {
    if (skip_ > 0) return true;
    if (!params_.empty()) return put_params(make_json());
    if (depth_ == 0) return fail(sj::invalid_type(value, kRequestShape.name));
    const Target target = target_of_element();
    if (target == Target::Params) {
      if (!put_params(make_json())) return false;
    } else if (target != Target::Skip) {
      if (!read_field(target, value)) return false;
    }
    value_done();
    return true;
  }

  bool read_field(Target target, const sj::Value& value) {
    switch (target) {
      case Target::RequestId: {
        auto id = sj::read_u64(value);
        if (!id) return fail(std::move(id.error()));
        out_.request_id = *id;
        return true;
      }
      case Target::ApiVersion: {
        auto version = sj::read_u32(value);
        if (!version) return fail(std::move(version.error()));
        out_.api_version = *version;
        return true;
      }
      case Target::Method: {
        auto method = sj::read_string(value);
        if (!method) return fail(std::move(method.error()));
        out_.method = std::move(*method);
        return true;
      }
      default:
        return true;
    }
  }

  // Adds one value to "params"; a params value holding more than
  // kMaxParamsValues values is refused before it grows further.
  bool put_params(json value, json** placed = nullptr) {
    if (++params_values_ > kMaxParamsValues) {
      return fail("params too large: more than " + std::to_string(kMaxParamsValues) +
                  " JSON values");
    }
    json* slot = nullptr;
    if (params_.empty()) {
      out_.params = std::move(value);
      slot = &out_.params;
    } else if (json& parent = *params_.back(); parent.is_array()) {
      parent.push_back(std::move(value));
      slot = &parent.back();
    } else {
      *element_ = std::move(value);
      slot = element_;
    }
    if (placed) *placed = slot;
    return true;
  }

  bool open(bool is_object) {
    if (depth_ >= sj::kMaxDepth) {
      syntax_ = "recursion limit exceeded";
      return false;
    }
    ++depth_;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (!params_.empty()) return open_params(is_object);
    if (depth_ == 1) {
      root_ = is_object ? Root::Object : Root::Array;
      return true;
    }
    // A container directly inside the request.
    const Target target = target_of_element();
    if (target == Target::Params) return open_params(is_object);
    if (target != Target::Skip &&
        !read_field(target, is_object ? sj::Value::object({}) : sj::Value::array({}))) {
      return false;
    }
    skip_ = 1;
    return true;
  }

  bool open_params(bool is_object) {
    json* slot = nullptr;
    if (!put_params(is_object ? json::object() : json::array(), &slot)) return false;
    params_.push_back(slot);
    return true;
  }

  bool close() {
    --depth_;
    if (skip_ > 0) {
      if (--skip_ == 0) value_done();
    } else if (!params_.empty()) {
      params_.pop_back();
      if (params_.empty()) value_done();
    }
    return true;
  }

  Request& out_;
  std::size_t depth_ = 0;
  Root root_ = Root::None;
  Target target_ = Target::Skip;
  std::array<bool, kRequestFields.size()> seen_{};
  std::size_t elements_ = 0;   // array form: values directly inside so far
  std::size_t skip_ = 0;       // > 0: inside a value that is not kept, this deep
  std::vector<json*> params_;  // the open containers of "params", innermost last
  json* element_ = nullptr;    // where the next value of a params object goes
  std::size_t params_values_ = 0;
  std::string error_;   // the problem with the request that ended the reading
  std::string syntax_;  // the parser's own error
};

}  // namespace

std::expected<Request, std::string> read_request(std::string_view line) {
  if (auto refused = sj::nul_byte_error(line)) return std::unexpected(std::move(*refused));
  Request request;
  RequestReader reader(request);
  const bool parsed = nlohmann::json::sax_parse(line.begin(), line.end(), &reader,
                                                nlohmann::json::input_format_t::json, true, false);
  if (auto error = reader.finish(parsed)) return std::unexpected(std::move(*error));
  return request;
}

}  // namespace kelvarin_api::commands
