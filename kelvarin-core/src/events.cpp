/*
 * Maps each internal core event to its public API payload by visiting the event variant with a
 * stateless functor that has one overload per alternative. Every alternative except
 * AvailabilitySetChanged copies its fields, in order, into the payload type of the same name.
 */
#include "kelvarin_core/events.h"

namespace kelvarin_core::events {

namespace api = kelvarin_api::events::payload;
using kelvarin_api::events::EventPayload;

namespace {

struct ToPayload {
  std::optional<EventPayload> operator()(const SessionStarted& e) const {
    return api::SessionStarted{e.session_id, e.entry_id, e.label, e.deadline, e.confirm_on_close};
  }
  // The availability-set change has no public payload, so api_payload returns an empty optional
  // for it.
  std::optional<EventPayload> operator()(const AvailabilitySetChanged&) const {
    return std::nullopt;
  }
  std::optional<EventPayload> operator()(const WarningIssued& e) const {
    return api::WarningIssued{e.session_id, e.threshold_seconds, e.time_remaining, e.severity,
                              e.message};
  }
  std::optional<EventPayload> operator()(const SessionExpiring& e) const {
    return api::SessionExpiring{e.session_id};
  }
  std::optional<EventPayload> operator()(const SessionEnded& e) const {
    return api::SessionEnded{e.session_id, e.entry_id, e.reason, e.duration};
  }
  std::optional<EventPayload> operator()(const PolicyReloaded& e) const {
    return api::PolicyReloaded{e.entry_count};
  }
};

}  // namespace

std::optional<EventPayload> api_payload(const CoreEvent& event) {
  return std::visit(ToPayload{}, event);
}

}  // namespace kelvarin_core::events
