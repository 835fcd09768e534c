// The one table of what each transport writes for a failed management call:
// the wire name, the HTTP status, the socket protocol's error code. Its rows
// are the management error kinds, then the dispatcher's own two (a method it
// does not know, params it cannot read; its internal failure shares the
// "internal" row). The BLE channel finds its code by the same wire name
// (kelvarin_ble/rpc.cpp); dispatch.h's `wire_error` picks the row of a
// dispatcher error.
//
// Constant data and constexpr lookups; usable from any thread.
//
// A kind added to `ManagementErrorKind` stops the build until it has a row
// here: `is_management_error_kind` lists every kind in a switch without a
// default (-Wswitch, an error in this build), and the checks below compare
// that list with the table's rows and with the socket protocol's names.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

#include "kelvarin_api/commands.h"
#include "kelvarin_management/types.h"
#include "kelvarin_util/names.h"

namespace kelvarin_management::error_codes {

using kelvarin_api::commands::ErrorCode;
using types::ManagementErrorKind;

struct TransportCodes {
  std::optional<ManagementErrorKind> kind;  // none for the dispatcher's own rows
  std::string_view name;  // "code" over the socket and BLE, "error" over HTTP
  int http_status;
  ErrorCode ipc;
};

// One row per kind, in the kinds' order, then the dispatcher's own rows.
inline constexpr TransportCodes kTransportCodes[] = {
    {ManagementErrorKind::NotFound, "not_found", 404, ErrorCode::NotFound},
    {ManagementErrorKind::BadRequest, "bad_request", 400, ErrorCode::BadRequest},
    {ManagementErrorKind::Forbidden, "forbidden", 403, ErrorCode::Forbidden},
    {ManagementErrorKind::Conflict, "conflict", 409, ErrorCode::Conflict},
    {ManagementErrorKind::Unprocessable, "unprocessable", 422, ErrorCode::Unprocessable},
    {ManagementErrorKind::Internal, "internal", 500, ErrorCode::Internal},
    // The dispatcher's own.
    {std::nullopt, "method_not_found", 404, ErrorCode::MethodNotFound},
    {std::nullopt, "invalid_params", 400, ErrorCode::InvalidParams},
};
// The rows of the management error kinds; the dispatcher's follow.
inline constexpr std::size_t kKindRows = 6;
inline constexpr const TransportCodes& kMethodNotFoundCodes = kTransportCodes[kKindRows];
inline constexpr const TransportCodes& kInvalidParamsCodes = kTransportCodes[kKindRows + 1];
inline constexpr const TransportCodes& kInternalCodes = kTransportCodes[kKindRows - 1];

// True for the declared kinds, false for any other value of the type.
constexpr bool is_management_error_kind(ManagementErrorKind kind) {
  switch (kind) {
    case ManagementErrorKind::NotFound:
    case ManagementErrorKind::BadRequest:
    case ManagementErrorKind::Forbidden:
    case ManagementErrorKind::Conflict:
    case ManagementErrorKind::Unprocessable:
    case ManagementErrorKind::Internal:
      return true;
  }
  return false;
}

// The row of `kind`; a value that is no declared kind (an integer cast into
// the type) gets the internal error's row.
constexpr const TransportCodes& codes_of(ManagementErrorKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kKindRows ? kTransportCodes[i] : kInternalCodes;
}

namespace detail {

// Every declared kind has the row of its own index, and no row is left over.
constexpr bool rows_match_kinds() {
  constexpr std::size_t kValues = 1u << (8 * sizeof(ManagementErrorKind));
  for (std::size_t v = 0; v < kValues; ++v) {
    const auto kind = static_cast<ManagementErrorKind>(v);
    const bool has_row = v < kKindRows;
    if (is_management_error_kind(kind) != has_row) return false;
    if (has_row && kTransportCodes[v].kind != kind) return false;
  }
  return true;
}

// The socket protocol names its code as the table names the row.
constexpr bool ipc_codes_carry_the_names() {
  for (const auto& row : kTransportCodes) {
    if (kelvarin_util::names::name_of(kelvarin_api::commands::kErrorCodeNames, row.ipc) !=
        row.name)
      return false;
  }
  return true;
}

}  // namespace detail

static_assert(kInternalCodes.kind == ManagementErrorKind::Internal &&
              kInternalCodes.name == "internal");
static_assert(detail::rows_match_kinds(),
              "every management error kind needs its row in kTransportCodes, in order");
static_assert(detail::ipc_codes_carry_the_names(),
              "a kind's socket protocol code must have the kind's wire name");

}  // namespace kelvarin_management::error_codes
