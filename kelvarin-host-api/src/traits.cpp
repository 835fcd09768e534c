/*
 * Gives the default bodies of HostAdapter's overridable operations and the do-nothing display and
 * HiDPI controllers; an adapter overrides only what its platform supports.
 */
#include "kelvarin_host_api/traits.h"

namespace kelvarin_host_api::traits {

// No refusal means spawn may be tried, so an adapter without an override never refuses an entry.
std::optional<HostError> HostAdapter::launch_refusal(const EntryKind&, const SpawnOptions&) const {
  return std::nullopt;
}

Awaitable<HostResult<void>> HostAdapter::set_foreground() {
  // The failure is of kind Internal, so callers see "Internal error: Not supported".
  co_return std::unexpected(HostError::internal("Not supported"));
}

Awaitable<HostResult<void>> HostAdapter::set_fullscreen() {
  co_return std::unexpected(HostError::internal("Not supported"));
}

Awaitable<HostResult<void>> HostAdapter::ensure_shell_visible() {
  // An empty success, so callers carry on as if the shell were already visible.
  co_return HostResult<void>{};
}

std::optional<std::string> HostAdapter::profile_to_wipe(const EntryKind&,
                                                        const SpawnOptions&) const {
  return std::nullopt;
}

std::optional<LeftoverSession> HostAdapter::leftover_identity(const HostSessionHandle&) const {
  return std::nullopt;
}

Awaitable<HostResult<LeftoverStop>> HostAdapter::stop_leftover(const LeftoverSession&,
                                                               kelvarin_util::time::Duration) {
  // A default LeftoverStop, which reports was_running as false.
  co_return LeftoverStop{};
}

Awaitable<DisplayState> NoOpDisplayController::state() {
  // Both output names stay empty; the JSON form shows them as null.
  co_return DisplayState{DisplayMode::SingleInternal, std::nullopt, std::nullopt};
}

Awaitable<DisplayState> NoOpDisplayController::set_mode(DisplayMode) {
  // Reuses state() so both answers always agree; the requested mode is ignored.
  co_return co_await state();
}

Awaitable<void> NoOpHidpiController::apply() {
  co_return;
}
Awaitable<void> NoOpHidpiController::restore() {
  co_return;
}
Awaitable<double> NoOpHidpiController::factor() {
  // 1.0 is the factor of a workaround that is not applied.
  co_return 1.0;
}

}  // namespace kelvarin_host_api::traits
