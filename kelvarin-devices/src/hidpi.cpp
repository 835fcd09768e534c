/*
 * Sets every sway output to scale 1.0 for the XWayland HiDPI workaround and tells the HUD to
 * counter-scale by the largest original scale. XwaylandHidpi keeps the original scales in saved_,
 * guarded by lock_, while the workaround is active. apply() fills saved_ and restore() empties it,
 * writing the list to the settings store before and after the change respectively, so a later run
 * can put the scales back through restore_saved(). SwayScaleBackend runs the sway calls on the
 * blocking pool, and after either change the optional Reasserter is called outside the lock.
 */
#include "kelvarin_devices/hidpi.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "kelvarin_api/events.h"
#include "kelvarin_util/log.h"
#include "kelvarin_util/runtime/blocking.h"

namespace kelvarin_devices::hidpi {
namespace {

const kelvarin_util::log::Target& hidpi_log() {
  static const kelvarin_util::log::Target target("kelvarind::hidpi");
  return target;
}

// Compares within one machine epsilon, so an exact 1.0 read from sway or JSON counts as unscaled.
bool is_one(double scale) {
  return std::fabs(scale - 1.0) < std::numeric_limits<double>::epsilon();
}

}  // namespace

SwayScaleBackend::SwayScaleBackend(boost::asio::any_io_executor pool,
                                   kelvarin_host_linux::sway::Client client)
    : pool_(std::move(pool)), client_(std::move(client)) {}

// Sway IPC calls block, so the query runs on pool_ with a copy of client_.
Awaitable<HostResult<std::vector<OutputScale>>> SwayScaleBackend::get_outputs() {
  auto job = [client = client_] { return kelvarin_host_linux::sway::get_outputs(client); };
  co_return co_await kelvarin_util::runtime::run_blocking(pool_, std::move(job));
}

Awaitable<HostResult<void>> SwayScaleBackend::set_output_scale(std::string name, double scale) {
  auto job = [client = client_, name = std::move(name), scale] {
    return kelvarin_host_linux::sway::set_output_scale(client, name, scale);
  };
  co_return co_await kelvarin_util::runtime::run_blocking(pool_, std::move(job));
}

// Writes a JSON array of objects with "name" then "scale"; a non-finite scale, which JSON cannot
// hold, becomes null. eDP-1 at 2 gives [{"name":"eDP-1","scale":2.0}].
std::string saved_scales_text(const std::vector<OutputScale>& scales) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& output : scales) {
    nlohmann::ordered_json item;
    item["name"] = output.name;
    if (std::isfinite(output.scale))
      item["scale"] = output.scale;
    else
      item["scale"] = nullptr;
    list.push_back(std::move(item));
  }
  return list.dump();
}

// Any non-object item, missing name or scale, or a scale that is neither number nor null rejects
// the whole text. A null scale reads back as NaN, and "[]" gives an empty list rather than
// nothing.
std::optional<std::vector<OutputScale>> read_saved_scales(std::string_view text) {
  auto list = nlohmann::json::parse(text, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return std::nullopt;
  std::vector<OutputScale> scales;
  for (const auto& item : list) {
    if (!item.is_object()) return std::nullopt;
    auto name = item.find("name");
    auto scale = item.find("scale");
    if (name == item.end() || !name->is_string() || scale == item.end()) return std::nullopt;
    if (scale->is_number())
      scales.push_back({name->get<std::string>(), scale->get<double>()});
    else if (scale->is_null())
      scales.push_back({name->get<std::string>(), std::numeric_limits<double>::quiet_NaN()});
    else
      return std::nullopt;
  }
  return scales;
}

// Largest scale, never below 1.0; fmax passes over a NaN scale. Scales 2.0 and 1.25 give 2.0,
// while an empty list or a lone 0.5 gives 1.0.
double counter_scale(const std::vector<OutputScale>& scales) {
  double factor = 1.0;
  for (const auto& output : scales) factor = std::fmax(factor, output.scale);
  return factor;
}

XwaylandHidpi::XwaylandHidpi(boost::asio::any_io_executor loop,
                             std::shared_ptr<ScaleBackend> backend,
                             kelvarin_api::channels::EventSink events,
                             std::shared_ptr<kelvarin_store::traits::Store> store,
                             std::shared_ptr<Reasserter> reasserter,
                             boost::asio::any_io_executor pool)
    : backend_(std::move(backend)),
      events_(std::move(events)),
      store_(std::move(store)),
      reasserter_(std::move(reasserter)),
      pool_(std::move(pool)),
      lock_(std::move(loop)) {}

Awaitable<void> XwaylandHidpi::apply() {
  {
    auto guard = co_await lock_.lock();
    // A second apply is refused, since the outputs now read 1.0 and re-saving them would overwrite
    // the real scales.
    if (saved_) {
      hidpi_log().warn("XWayland HiDPI workaround already active; refusing to re-apply");
      co_return;
    }
    auto outputs = co_await backend_->get_outputs();
    if (!outputs) {
      hidpi_log().warn("Failed to query sway outputs; skipping XWayland HiDPI workaround error={}",
                       outputs.error().message());
      co_return;
    }
    const double factor = counter_scale(*outputs);
    if (!outputs->empty() && is_one(factor)) {
      hidpi_log().warn(
          "Every output is already at scale 1.0; the HUD will not counter-scale. If this panel "
          "is HiDPI, a previous session's scale restore was lost. outputs={}",
          outputs->size());
    }
    // Written before any scale changes, so a crash in between still finds them.
    co_await persist(*outputs);
    // Outputs already at 1.0 are skipped, and a failed change does not stop the rest; saved_ still
    // records every original scale.
    for (const auto& output : *outputs) {
      if (is_one(output.scale)) continue;
      auto set = co_await backend_->set_output_scale(output.name, 1.0);
      if (!set) {
        hidpi_log().warn("Failed to set output scale to 1.0 name={} error={}", output.name,
                         set.error().message());
      }
    }
    saved_ = std::move(*outputs);
    hidpi_log().info("Applied XWayland HiDPI workaround factor={}", factor);
    broadcast_factor(factor);
  }
  // Runs after lock_ is released, so factor() is not held up by the reassert.
  if (reasserter_) co_await reasserter_->reassert();
}

// saved_ is cleared and 1.0 is broadcast before the scales are set back; a failed restore is
// logged and not retried.
Awaitable<void> XwaylandHidpi::restore() {
  {
    auto guard = co_await lock_.lock();
    if (!saved_) co_return;
    auto scales = std::move(*saved_);
    saved_.reset();
    broadcast_factor(1.0);
    for (const auto& output : scales) {
      auto set = co_await backend_->set_output_scale(output.name, output.scale);
      if (!set) {
        hidpi_log().warn("Failed to restore output scale name={} scale={} error={}", output.name,
                         output.scale, set.error().message());
      }
    }
    // The empty text marks that nothing is saved, which restore_saved treats as nothing to do.
    co_await persist(std::nullopt);
    hidpi_log().info("Restored sway output scales");
  }
  if (reasserter_) co_await reasserter_->reassert();
}

Awaitable<double> XwaylandHidpi::factor() {
  auto guard = co_await lock_.lock();
  co_return saved_ ? counter_scale(*saved_) : 1.0;
}

// Puts back scales left in the store by an earlier run through restore(), which then clears the
// stored copy. A missing or empty setting means nothing to do, and unreadable text is erased.
Awaitable<void> XwaylandHidpi::restore_saved() {
  if (!store_) co_return;
  auto stored = store_->get_setting(kSavedScalesKey);
  if (!stored) {
    hidpi_log().warn("Failed to read saved output scales error={}", stored.error().message());
    co_return;
  }
  if (!*stored || (*stored)->empty()) co_return;
  auto scales = read_saved_scales(**stored);
  if (!scales) {
    hidpi_log().warn("Ignoring unreadable saved output scales");
    co_await persist(std::nullopt);
    co_return;
  }
  {
    auto guard = co_await lock_.lock();
    // When apply() has already run in this process, its saved_ is kept and the stored list is
    // dropped.
    if (saved_) co_return;
    saved_ = std::move(*scales);
  }
  hidpi_log().info("Restoring output scales saved by an earlier run");
  co_await restore();
}

void XwaylandHidpi::broadcast_factor(double factor) const {
  events_(kelvarin_api::events::Event::create(
      kelvarin_api::events::payload::HudScaleChanged{factor}));
}

// Without a store nothing is written. With pool_ the write runs there; otherwise it blocks the
// calling thread. nullopt writes the empty string.
Awaitable<void> XwaylandHidpi::persist(std::optional<std::vector<OutputScale>> scales) const {
  if (!store_) co_return;
  auto job = [store = store_, scales = std::move(scales)] {
    return store->set_setting(kSavedScalesKey, scales ? saved_scales_text(*scales) : "");
  };
  kelvarin_store::traits::StoreResult<void> stored;
  if (pool_) {
    stored = co_await kelvarin_util::runtime::run_blocking(pool_, std::move(job));
  } else {
    stored = job();
  }
  if (!stored) {
    hidpi_log().warn("Failed to persist saved output scales error={}", stored.error().message());
  }
}

}  // namespace kelvarin_devices::hidpi
