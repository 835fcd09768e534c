#pragma once
// The HiDPI workaround for programs that run through XWayland and ask for native resolution:
// before such a program starts, every active output whose scale is not 1 is set to scale 1;
// when its session is over, the scales it had are put back. While the workaround is in force
// the shell's HUD counter-scales by the largest saved scale (`factor`), announced as
// "hud_scale_changed".
//
// The saved scales are also written to the store's settings (key "hidpi_saved_scales", a JSON
// list; empty while nothing is saved) before any scale is changed, so a daemon that dies with
// the workaround in force puts the scales back at its next start (`restore_saved`).
//
// Threading: loop thread only. One asynchronous lock guards the saved scales; `apply` holds it
// across its compositor commands and `restore` until its scale commands have ended (a launch
// in between would otherwise save half-restored scales). Neither holds it while the docking
// arrangement is re-asserted. No operation fails: every failure is logged and absorbed.
// Log target "kelvarind::hidpi".

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_api/channels.h"
#include "kelvarin_host_api/traits.h"
#include "kelvarin_host_linux/sway.h"
#include "kelvarin_store/traits.h"
#include "kelvarin_util/runtime/async_mutex.h"

namespace kelvarin_devices::hidpi {

using kelvarin_host_api::traits::HostResult;
using kelvarin_host_linux::sway::OutputScale;

template <class T>
using Awaitable = boost::asio::awaitable<T>;

inline constexpr std::string_view kSavedScalesKey = "hidpi_saved_scales";

// The compositor's output scales, as the workaround reaches them.
class ScaleBackend {
 public:
  virtual ~ScaleBackend() = default;
  virtual Awaitable<HostResult<std::vector<OutputScale>>> get_outputs() = 0;
  virtual Awaitable<HostResult<void>> set_output_scale(std::string name, double scale) = 0;
};

// Through swaymsg, each call run on `pool` with the client's time limit.
class SwayScaleBackend final : public ScaleBackend {
 public:
  SwayScaleBackend(boost::asio::any_io_executor pool, kelvarin_host_linux::sway::Client client);
  Awaitable<HostResult<std::vector<OutputScale>>> get_outputs() override;
  Awaitable<HostResult<void>> set_output_scale(std::string name, double scale) override;

 private:
  boost::asio::any_io_executor pool_;
  kelvarin_host_linux::sway::Client client_;
};

// What re-applies the docking arrangement after the scales changed (the display manager,
// when docking runs).
class Reasserter {
 public:
  virtual ~Reasserter() = default;
  virtual Awaitable<void> reassert() = 0;
};

// The stored form of a saved list, and back; none for a text that is not one (an empty text
// included). A scale that is not a number is stored as null and read back as NaN.
std::string saved_scales_text(const std::vector<OutputScale>& scales);
std::optional<std::vector<OutputScale>> read_saved_scales(std::string_view text);

// The largest of 1.0 and the scales, NaN ignored.
double counter_scale(const std::vector<OutputScale>& scales);

class XwaylandHidpi final : public kelvarin_host_api::traits::HidpiController {
 public:
  // `reasserter` may be null (no docking). The saved scales are written to the store on `pool`
  // (the write waits for the disk); without a pool, on the calling thread.
  XwaylandHidpi(boost::asio::any_io_executor loop, std::shared_ptr<ScaleBackend> backend,
                kelvarin_api::channels::EventSink events,
                std::shared_ptr<kelvarin_store::traits::Store> store,
                std::shared_ptr<Reasserter> reasserter, boost::asio::any_io_executor pool = {});

  Awaitable<void> apply() override;
  Awaitable<void> restore() override;
  Awaitable<double> factor() override;

  // At start-up: scales an earlier run saved and never put back are restored now (as
  // `restore` does). Nothing happens when the store holds none.
  Awaitable<void> restore_saved();

  // Publishes one "hud_scale_changed" with `factor`.
  void broadcast_factor(double factor) const;

 private:
  Awaitable<void> persist(std::optional<std::vector<OutputScale>> scales) const;

  std::shared_ptr<ScaleBackend> backend_;
  kelvarin_api::channels::EventSink events_;
  std::shared_ptr<kelvarin_store::traits::Store> store_;
  std::shared_ptr<Reasserter> reasserter_;
  boost::asio::any_io_executor pool_;
  kelvarin_util::runtime::AsyncMutex lock_;
  std::optional<std::vector<OutputScale>> saved_;
};

}  // namespace kelvarin_devices::hidpi
