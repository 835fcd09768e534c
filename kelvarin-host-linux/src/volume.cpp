/*
 * Controls the default sound output's volume and mute state by running one of three command-line
 * mixer tools, picked once by probing them in order. detect runs the probe commands and
 * choose_backend keeps the first that succeeded; the controller stores that choice together with
 * an environment that has LC_ALL=C, so the parsers below always see untranslated text. A status
 * read runs the backend's status commands on the blocking pool and hands their output to that
 * tool's parser, while each change builds and runs a single command line. get_status, set_volume,
 * volume_up, volume_down, toggle_mute and set_mute all take lock_ first, so a read-then-write such
 * as volume_up cannot interleave with another of these calls.
 */
#include "kelvarin_host_linux/volume.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "device_tool.h"
#include "kelvarin_host_linux/command.h"
#include "kelvarin_util/log.h"
#include "kelvarin_util/runtime/blocking.h"
#include "kelvarin_util/text.h"

namespace kelvarin_host_linux::volume {
namespace {

// Built on first use and kept for the rest of the program, so every log line in this file goes to
// the same target.
const kelvarin_util::log::Target& volume_log() {
  static const kelvarin_util::log::Target target("kelvarin_host_linux::volume");
  return target;
}

// The message of every not_available error raised here.
constexpr const char* kNoBackend = "No sound backend available";

std::string_view trimmed(std::string_view text) {
  return kelvarin_util::text::trim(text);
}

// An unsigned 8-bit decimal: optional "+", digits only, at most 255.
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  // Only one leading "+" is dropped, so "++5" fails on the second plus, and a lone "+" becomes
  // empty and fails at the next check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so value never passes 2559 and cannot wrap: "256" fails at its
    // last digit, while leading zeros pass, so "0007" gives 7.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// The piece of `text` after the first `separator`, up to the next one (or the end).
std::optional<std::string_view> second_piece(std::string_view text, char separator) {
  const auto first = text.find(separator);
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(first + 1);
  // For "Volume: 0.40 [MUTED]" with ':' this gives " 0.40 [MUTED]"; when there is no second
  // separator, the piece runs to the end of the text.
  return rest.substr(0, rest.find(separator));
}

// Result of one tool run: failure is the only error signal, so callers test failure.empty() and
// never judge success by whether out is empty.
struct ToolOutput {
  std::string out;      // standard output, decoded (invalid UTF-8 replaced)
  std::string failure;  // non-empty when the run failed: its description
};

// Runs one status or change command on the pool.
boost::asio::awaitable<ToolOutput> run_on_pool(boost::asio::any_io_executor pool,
                                               std::vector<std::string> command,
                                               process::Environment env) {
  // The job takes the command and environment by move, so it carries everything it needs when
  // run_blocking executes it on the pool.
  auto job = [command = std::move(command), env = std::move(env)] {
    // Whatever run_tool reports as an error becomes failure with out left empty; on success the
    // raw bytes are decoded, so every parser gets valid UTF-8.
    auto ran = detail::run_tool(command, env, detail::kToolTimeout);
    if (!ran) return ToolOutput{{}, ran.error()};
    return ToolOutput{kelvarin_util::text::lossy_utf8(ran->out), {}};
  };
  co_return co_await kelvarin_util::runtime::run_blocking(pool, std::move(job));
}

// Built from the first two words of the command, e.g. "pactl get-sink-mute printed no readable
// status"; every status command here has at least three words.
std::string unreadable(const std::vector<std::string>& command) {
  return command[0] + " " + command[1] + " printed no readable status";
}

}  // namespace

// The lower-case name stored in capabilities_.backend. The return after the switch handles a value
// outside the three enumerators.
std::string_view backend_name(SoundBackend backend) {
  switch (backend) {
    case SoundBackend::PipeWire:
      return "pipewire";
    case SoundBackend::PulseAudio:
      return "pulseaudio";
    case SoundBackend::Alsa:
      return "alsa";
  }
  return "alsa";
}

// choose_backend treats a successful run of this command as proof that the backend is present; for
// ALSA the probe is the same line as its status command.
std::vector<std::string> probe_command(SoundBackend backend) {
  switch (backend) {
    case SoundBackend::PipeWire:
      return {"wpctl", "status"};
    case SoundBackend::PulseAudio:
      return {"pactl", "info"};
    case SoundBackend::Alsa:
      break;
  }
  return {"amixer", "sget", "Master"};
}

// PipeWire and ALSA report volume and mute in one output, while PulseAudio needs two runs.
// read_status relies on their order by index: the volume query is first and the mute query second.
std::vector<std::vector<std::string>> status_commands(SoundBackend backend) {
  switch (backend) {
    case SoundBackend::PipeWire:
      return {{"wpctl", "get-volume", "@DEFAULT_AUDIO_SINK@"}};
    case SoundBackend::PulseAudio:
      return {{"pactl", "get-sink-volume", "@DEFAULT_SINK@"},
              {"pactl", "get-sink-mute", "@DEFAULT_SINK@"}};
    case SoundBackend::Alsa:
      break;
  }
  return {{"amixer", "sget", "Master"}};
}

std::vector<std::string> set_volume_command(SoundBackend backend, std::uint8_t percent) {
  // For percent 40 this is "40%", passed unchanged as the last argument to each tool.
  std::string value = std::to_string(percent) + "%";
  switch (backend) {
    case SoundBackend::PipeWire:
      return {"wpctl", "set-volume", "@DEFAULT_AUDIO_SINK@", value};
    case SoundBackend::PulseAudio:
      return {"pactl", "set-sink-volume", "@DEFAULT_SINK@", value};
    case SoundBackend::Alsa:
      break;
  }
  return {"amixer", "sset", "Master", value};
}

std::vector<std::string> toggle_mute_command(SoundBackend backend) {
  switch (backend) {
    case SoundBackend::PipeWire:
      return {"wpctl", "set-mute", "@DEFAULT_AUDIO_SINK@", "toggle"};
    case SoundBackend::PulseAudio:
      return {"pactl", "set-sink-mute", "@DEFAULT_SINK@", "toggle"};
    case SoundBackend::Alsa:
      break;
  }
  return {"amixer", "sset", "Master", "toggle"};
}

std::vector<std::string> set_mute_command(SoundBackend backend, bool muted) {
  switch (backend) {
    case SoundBackend::PipeWire:
      // wpctl and pactl take "1"/"0", while amixer takes the words mute/unmute instead.
      return {"wpctl", "set-mute", "@DEFAULT_AUDIO_SINK@", muted ? "1" : "0"};
    case SoundBackend::PulseAudio:
      return {"pactl", "set-sink-mute", "@DEFAULT_SINK@", muted ? "1" : "0"};
    case SoundBackend::Alsa:
      break;
  }
  return {"amixer", "sset", "Master", muted ? "mute" : "unmute"};
}

std::optional<VolumeStatus> parse_wpctl_volume(std::string_view output) {
  // Worked trace: for "Volume: 0.40 [MUTED]" the piece after ':' trims to "0.40 [MUTED]", word is
  // "0.40", percent becomes 40 and muted is true.
  auto piece = second_piece(output, ':');
  if (!piece) return std::nullopt;
  std::string_view rest = trimmed(*piece);
  std::string_view word = rest.substr(0, rest.find_first_of(" \t\r\n"));
  if (word.empty()) return std::nullopt;
  float fraction = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), fraction);
  // from_chars has to consume the whole word, so "0.4x" fails. NaN is turned away here because
  // clamp would hand a NaN back unchanged.
  if (ec != std::errc() || end != word.data() + word.size() || std::isnan(fraction))
    return std::nullopt;
  // Scales the fraction to a percentage, e.g. 0.125 becomes 12.5 and rounds to 13.
  const float percent = std::round(fraction * 100.0f);  // halves away from zero
  VolumeStatus status;
  // Clamped before the cast so it stays in range: a fraction of 3.0 gives 255 instead of 300, and
  // a negative fraction gives 0.
  status.percent = static_cast<std::uint8_t>(std::clamp(percent, 0.0f, 255.0f));
  // Searches the whole output, not only the piece after ':'.
  status.muted = output.find("[MUTED]") != std::string_view::npos;
  return status;
}

std::optional<std::uint8_t> parse_pactl_volume(std::string_view output) {
  // Reads the field between the first and second '/', e.g. for "Volume: front-left: 26214 /  40% /
  // -23.88 dB" the piece trims to "40%" and gives 40; any later figures are not read.
  auto piece = second_piece(output, '/');
  if (!piece) return std::nullopt;
  std::string_view figure = trimmed(*piece);
  while (!figure.empty() && figure.back() == '%') figure.remove_suffix(1);
  return parse_u8(figure);
}

std::optional<bool> parse_pactl_mute(std::string_view output) {
  // Matches by substring, with "yes" tested before "no", so text holding both reads as muted;
  // "Mute: yes" gives true and "Mute: no" gives false.
  if (output.find("yes") != std::string_view::npos) return true;
  if (output.find("no") != std::string_view::npos) return false;
  return std::nullopt;
}

std::optional<VolumeStatus> parse_amixer(std::string_view output) {
  // Walks the output one line at a time; output shrinks to the text after each newline and becomes
  // empty after the last line.
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    // Drops a carriage return so lines ending in CRLF compare the same as lines ending in LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only lines holding both "Playback" and '%' are considered.
    if (line.find("Playback") == std::string_view::npos || line.find('%') == std::string_view::npos)
      continue;
    // The first line that qualifies decides.
    const auto open = line.find('[');
    // Once a line qualifies, any problem in it returns nullopt at once; later lines are never
    // tried.
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = line.find('%', open);
    if (close == std::string_view::npos) return std::nullopt;
    // For "  Front Left: Playback 40000 [61%] [-12.00dB] [on]" the text between the first '[' and
    // the next '%' is "61", so the first bracket on the line must be the percent one.
    auto percent = parse_u8(line.substr(open + 1, close - open - 1));
    if (!percent) return std::nullopt;
    // muted is true only if the same line also holds "[off]".
    return VolumeStatus{*percent, line.find("[off]") != std::string_view::npos};
  }
  return std::nullopt;
}

std::optional<SoundBackend> choose_backend(
    std::span<const std::expected<command::CommandResult, command::CommandError>> ran) {
  // The pairing is by position: ran[i] is read as the probe result for kOrder[i].
  static constexpr struct {
    SoundBackend backend;
    const char* found;
  } kOrder[] = {{SoundBackend::PipeWire, "Detected PipeWire sound backend"},
                {SoundBackend::PulseAudio, "Detected PulseAudio sound backend"},
                {SoundBackend::Alsa, "Detected ALSA sound backend"}};
  // A ran with fewer than three entries ends the loop early. An entry that failed to run or did
  // not succeed is skipped, so the first success in order wins.
  for (std::size_t i = 0; i < std::size(kOrder) && i < ran.size(); ++i) {
    if (ran[i] && ran[i]->success()) {
      volume_log().info("{}", kOrder[i].found);
      return kOrder[i].backend;
    }
  }
  volume_log().warn("No sound backend detected");
  return std::nullopt;
}

// Takes env by value and overrides any LC_ALL the caller had set.
process::Environment tool_environment(process::Environment env) {
  // The readers expect the tools' untranslated output.
  env.insert_or_assign("LC_ALL", "C");
  return env;
}

std::vector<command::CommandSpec> probe_specs(const process::Environment& env) {
  // All three probes share one tool environment.
  const process::Environment tools = tool_environment(env);
  std::vector<command::CommandSpec> probes;
  for (SoundBackend backend : kProbeOrder) probes.push_back({probe_command(backend), tools});
  return probes;
}

// Synchronous: the caller waits until the probe chain finishes or reaches kProbeTimeout. The
// single chain passed in yields a single result list, taken with front().
std::optional<SoundBackend> detect(const process::Environment& env) {
  // In their order, each started only when the one before did not answer.
  return choose_backend(command::run_chains({probe_specs(env)}, detail::kProbeTimeout).front());
}

LinuxVolumeController::LinuxVolumeController(boost::asio::any_io_executor loop,
                                             boost::asio::any_io_executor pool,
                                             process::Environment env,
                                             std::optional<SoundBackend> backend)
    : pool_(std::move(pool)), env_(std::move(env)), backend_(backend), lock_(std::move(loop)) {
  // Without a backend the controller still exists but reports itself unavailable, and status and
  // change calls fail with not_available; set_volume above 100 gives out_of_range before that
  // check. max_volume is fixed at 100 for every backend.
  capabilities_.available = backend_.has_value();
  capabilities_.supports_mute = backend_.has_value();
  if (backend_) capabilities_.backend = std::string(backend_name(*backend_));
  capabilities_.max_volume = 100;
}

std::shared_ptr<LinuxVolumeController> LinuxVolumeController::create(
    boost::asio::any_io_executor loop, boost::asio::any_io_executor pool,
    process::Environment env) {
  // Probing runs here, before the controller exists, so create waits for the probes; create_with
  // accepts a backend that is already known and skips probing.
  const auto backend = detect(env);
  return create_with(std::move(loop), std::move(pool), std::move(env), backend);
}

std::shared_ptr<LinuxVolumeController> LinuxVolumeController::create_with(
    boost::asio::any_io_executor loop, boost::asio::any_io_executor pool,
    process::Environment env, std::optional<SoundBackend> backend) {
  // create_with is where LC_ALL=C is applied, so a controller built through either factory runs
  // its tools with untranslated output.
  return std::shared_ptr<LinuxVolumeController>(new LinuxVolumeController(
      std::move(loop), std::move(pool), tool_environment(std::move(env)), backend));
}

LinuxVolumeController::Result<VolumeStatus> LinuxVolumeController::read_status() {
  if (!backend_) co_return std::unexpected(VolumeError::not_available(kNoBackend));
  const auto commands = status_commands(*backend_);
  // commands[0] exists for every backend; for PulseAudio it is the volume query.
  auto first = co_await run_on_pool(pool_, commands[0], env_);
  // A failed first run ends the read before any parsing or logging of output.
  if (!first.failure.empty()) co_return std::unexpected(VolumeError::backend(first.failure));
  switch (*backend_) {
    case SoundBackend::PipeWire: {
      volume_log().debug("wpctl get-volume output: {}", trimmed(first.out));
      auto status = parse_wpctl_volume(first.out);
      if (!status) co_return std::unexpected(VolumeError::backend(unreadable(commands[0])));
      co_return *status;
    }
    case SoundBackend::PulseAudio: {
      volume_log().debug("pactl get-sink-volume output: {}", trimmed(first.out));
      auto percent = parse_pactl_volume(first.out);
      if (!percent) co_return std::unexpected(VolumeError::backend(unreadable(commands[0])));
      // The mute query runs only after the volume has parsed, so an unreadable volume costs one
      // tool run instead of two.
      auto second = co_await run_on_pool(pool_, commands[1], env_);
      if (!second.failure.empty()) co_return std::unexpected(VolumeError::backend(second.failure));
      volume_log().debug("pactl get-sink-mute output: {}", trimmed(second.out));
      auto muted = parse_pactl_mute(second.out);
      if (!muted) co_return std::unexpected(VolumeError::backend(unreadable(commands[1])));
      co_return VolumeStatus{*percent, *muted};
    }
    case SoundBackend::Alsa:
      break;
  }
  volume_log().debug("amixer sget Master output: {}", first.out);
  auto status = parse_amixer(first.out);
  if (!status) co_return std::unexpected(VolumeError::backend(unreadable(commands[0])));
  co_return *status;
}

LinuxVolumeController::Result<void> LinuxVolumeController::run_change(
    std::vector<std::string> command) {
  // Only a run failure is checked; the change command's output is discarded.
  auto ran = co_await run_on_pool(pool_, std::move(command), env_);
  if (!ran.failure.empty()) co_return std::unexpected(VolumeError::backend(ran.failure));
  co_return std::expected<void, VolumeError>{};
}

LinuxVolumeController::Result<void> LinuxVolumeController::apply_volume(std::uint8_t percent) {
  // The range check comes before the backend check, so 150 fails with out_of_range even when no
  // backend is present.
  if (percent > capabilities_.max_volume)
    co_return std::unexpected(VolumeError::out_of_range(percent));
  if (!backend_) co_return std::unexpected(VolumeError::not_available(kNoBackend));
  co_return co_await run_change(set_volume_command(*backend_, percent));
}

LinuxVolumeController::Result<VolumeStatus> LinuxVolumeController::get_status() {
  // The lock is held across the whole awaited read and released when guard leaves scope at
  // co_return.
  auto guard = co_await lock_.lock();
  co_return co_await read_status();
}

LinuxVolumeController::Result<void> LinuxVolumeController::set_volume(std::uint8_t percent) {
  auto guard = co_await lock_.lock();
  co_return co_await apply_volume(percent);
}

LinuxVolumeController::Result<void> LinuxVolumeController::volume_up(std::uint8_t step) {
  auto guard = co_await lock_.lock();
  auto status = co_await read_status();
  if (!status) co_return std::unexpected(status.error());
  // Summed as unsigned so 250 + 10 is 260 rather than a wrapped 4; the min then caps it, so 95 +
  // 10 sets 100.
  const unsigned sum = static_cast<unsigned>(status->percent) + step;
  co_return co_await apply_volume(
      static_cast<std::uint8_t>(std::min<unsigned>(sum, capabilities_.max_volume)));
}

LinuxVolumeController::Result<void> LinuxVolumeController::volume_down(std::uint8_t step) {
  auto guard = co_await lock_.lock();
  auto status = co_await read_status();
  if (!status) co_return std::unexpected(status.error());
  // Prevents unsigned underflow: 5 - 10 gives 0 and 40 - 10 gives 30. The min with max_volume also
  // caps a reading above 100, so a reading of 150 minus 10 sets 100.
  const unsigned lower = status->percent > step ? status->percent - step : 0u;
  co_return co_await apply_volume(
      static_cast<std::uint8_t>(std::min<unsigned>(lower, capabilities_.max_volume)));
}

LinuxVolumeController::Result<void> LinuxVolumeController::toggle_mute() {
  auto guard = co_await lock_.lock();
  // Toggles with a single tool call, without reading the current mute state first.
  if (!backend_) co_return std::unexpected(VolumeError::not_available(kNoBackend));
  co_return co_await run_change(toggle_mute_command(*backend_));
}

LinuxVolumeController::Result<void> LinuxVolumeController::set_mute(bool muted) {
  auto guard = co_await lock_.lock();
  if (!backend_) co_return std::unexpected(VolumeError::not_available(kNoBackend));
  co_return co_await run_change(set_mute_command(*backend_, muted));
}

}  // namespace kelvarin_host_linux::volume
