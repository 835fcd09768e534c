// Daily overrides, token balances and usage reports.
#include <algorithm>
#include <map>
#include <utility>

#include "kelvarin_core/engine.h"
#include "kelvarin_management/service.h"
#include "kelvarin_store/traits.h"
#include "kelvarin_util/runtime/blocking.h"

namespace kelvarin_management::service {

namespace events = kelvarin_api::events;
using kelvarin_core::engine::TokenAdjustError;

namespace {

// Store errors surface as internal errors carrying the store's message.
ManagementError store_failure(const kelvarin_store::StoreError& error) {
  return ManagementError::internal(error.message());
}

std::optional<ManagementError> check_range(const LocalDate& from, const LocalDate& to) {
  // Equal dates pass, so a one-day range is valid; from after to is rejected before any lock or
  // read.
  if (from > to) return ManagementError::bad_request("`from` must not be after `to`");
  return std::nullopt;
}

// What a token adjustment that failed at any of its steps answers.
ManagementError token_adjust_failure(const LimitSubject& subject, const TokenAdjustError& error) {
  switch (error.kind) {
    case TokenAdjustError::Kind::UnknownSubject:
      return ManagementError::not_found("No entry or group '" + subject.to_string() + "'");
    case TokenAdjustError::Kind::NoTokenGate:
      return ManagementError::unprocessable("'" + subject.to_string() +
                                            "' has no token gate, so it has no balance to adjust");
    // A store failure breaks out of the switch and is reported as internal with the store's error
    // text.
    case TokenAdjustError::Kind::StoreFailure:
      break;
  }
  return ManagementError::internal(error.store_error);
}

}  // namespace

Op<std::vector<DailyOverride>> DefaultManagementService::list_overrides(LocalDate date) {
  // Read straight from the store on the calling thread, without the pool or the engine lock.
  auto listed = parts_.store->list_daily_overrides(date);
  if (!listed) co_return std::unexpected(store_failure(listed.error()));
  co_return std::move(*listed);
}

Op<std::optional<DailyOverride>> DefaultManagementService::get_override(LimitSubject subject,
                                                                        LocalDate date) {
  auto found = parts_.store->get_daily_override(subject, date);
  if (!found) co_return std::unexpected(store_failure(found.error()));
  co_return std::move(*found);
}

Op<DailyOverride> DefaultManagementService::upsert_override(
    LimitSubject subject, LocalDate date, std::optional<bool> availability,
    std::optional<std::int64_t> quota_delta_seconds) {
  // Either field alone is enough; with neither there is nothing to change.
  if (!availability && !quota_delta_seconds) {
    co_return std::unexpected(ManagementError::bad_request(
        "At least one of 'availability' or 'quota_delta_seconds' must be provided"));
  }
  // On the pool: the write waits for the store's writer, which may be
  // flushing a batch to the disk, and the loop must not.
  auto job = [store = parts_.store, subject, date, availability, quota_delta_seconds] {
    return store->upsert_daily_override(subject, date, availability, quota_delta_seconds);
  };
  kelvarin_store::traits::StoreResult<DailyOverride> stored;
  if (parts_.pool) {
    stored = co_await kelvarin_util::runtime::run_blocking(parts_.pool, std::move(job));
  } else {
    stored = job();
  }
  if (!stored) co_return std::unexpected(store_failure(stored.error()));
  // State is published only after the write succeeds, so a failed write sends no event.
  co_await publish_state_changed();
  co_return std::move(*stored);
}

Op<bool> DefaultManagementService::delete_override(LimitSubject subject, LocalDate date) {
  auto job = [store = parts_.store, subject, date] {
    return store->clear_daily_override(subject, date);
  };
  kelvarin_store::traits::StoreResult<bool> deleted;
  if (parts_.pool) {
    deleted = co_await kelvarin_util::runtime::run_blocking(parts_.pool, std::move(job));
  } else {
    deleted = job();
  }
  if (!deleted) co_return std::unexpected(store_failure(deleted.error()));
  // No event when the store reports nothing cleared; the false result is returned as is.
  if (*deleted) co_await publish_state_changed();
  co_return *deleted;
}

Op<TokenStatus> DefaultManagementService::adjust_tokens(LimitSubject subject,
                                                        std::int64_t delta_seconds) {
  // The engine lock is not held while the store writes: the write waits for
  // the store's writer (behind the subject's queued settlements), which
  // must hold up neither the tick nor other requests.
  std::expected<kelvarin_core::engine::TokenAdjustment, TokenAdjustError> planned;
  {
    // Phase one plans the change under the lock using wall time now; unknown subjects and subjects
    // without a token gate fail here, before any write.
    auto lock = co_await parts_.engine_lock->lock();
    planned =
        parts_.engine->plan_token_adjustment(subject, delta_seconds, parts_.clock->wall_now());
  }
  if (!planned) co_return std::unexpected(token_adjust_failure(subject, planned.error()));

  // The plan is copied into the job, so the store write runs with no engine lock held.
  auto job = [store = parts_.store, adjustment = *planned] {
    return kelvarin_core::engine::write_token_adjustment(*store, adjustment);
  };
  std::expected<kelvarin_store::traits::TokenState, TokenAdjustError> written;
  if (parts_.pool) {
    written = co_await kelvarin_util::runtime::run_blocking(parts_.pool, std::move(job));
  } else {
    written = job();
  }
  if (!written) co_return std::unexpected(token_adjust_failure(subject, written.error()));

  TokenStatus adjusted;
  {
    auto lock = co_await parts_.engine_lock->lock();
    // Phase three folds the stored token state back into the engine; other engine work may have
    // run between the phases.
    adjusted = parts_.engine->finish_token_adjustment(*planned, *written);
  }
  // Published after the lock is released, carrying the adjusted state.
  co_await publish_state_changed();
  co_return adjusted;
}

Op<std::vector<UsageStat>> DefaultManagementService::usage_entry(EntryId id, LocalDate from,
                                                                 LocalDate to) {
  if (auto bad = check_range(from, to)) co_return std::unexpected(std::move(*bad));
  std::string label;
  {
    auto lock = co_await parts_.engine_lock->lock();
    const auto* entry = parts_.engine->policy().get_entry(id);
    if (!entry) {
      co_return std::unexpected(ManagementError::not_found("No entry with id '" + id.value + "'"));
    }
    // The label is copied out so the store read below runs after the lock is released.
    label = entry->label;
  }
  auto days = parts_.store->get_usage_range(id, from, to);
  if (!days) co_return std::unexpected(store_failure(days.error()));
  std::vector<UsageStat> rows;
  rows.reserve(days->size());
  for (const auto& [day, used] : *days) rows.push_back({id, label, day, used.secs});
  co_return rows;
}

Op<std::vector<UsageStat>> DefaultManagementService::usage_all(LocalDate from, LocalDate to) {
  if (auto bad = check_range(from, to)) co_return std::unexpected(std::move(*bad));
  std::map<EntryId, std::string> labels;
  {
    auto lock = co_await parts_.engine_lock->lock();
    // Labels are gathered under a first lock; the policy is read again under a second.
    for (const auto& entry : parts_.engine->policy().entries) labels.emplace(entry.id, entry.label);
  }
  std::vector<UsageStat> rows;
  {
    // Held over every read, so the report sees one policy.
    auto lock = co_await parts_.engine_lock->lock();
    for (const auto& entry : parts_.engine->policy().entries) {
      auto known = labels.find(entry.id);
      // An entry added between the two locks has no gathered label and falls back to its id.
      const std::string& label = known == labels.end() ? entry.id.value : known->second;
      // Here the store reads happen under the engine lock, unlike usage_entry, and one failed read
      // ends the whole report.
      auto days = parts_.store->get_usage_range(entry.id, from, to);
      if (!days) co_return std::unexpected(store_failure(days.error()));
      for (const auto& [day, used] : *days) rows.push_back({entry.id, label, day, used.secs});
    }
  }
  // Rows are ordered by date, then by entry id text; e.g. rows for two days with entries b and a
  // come out day one a, b, then day two a, b, and stable_sort keeps the store's order among rows
  // that compare equal.
  std::stable_sort(rows.begin(), rows.end(), [](const UsageStat& a, const UsageStat& b) {
    if (a.date != b.date) return a.date < b.date;
    return a.entry_id.value < b.entry_id.value;
  });
  co_return rows;
}

}  // namespace kelvarin_management::service
