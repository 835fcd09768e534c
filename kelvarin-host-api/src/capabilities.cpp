/*
 * Keeps the entry kinds a host can launch as a bit mask with one bit per EntryKindTag value; the
 * constructor sets bits and supports_kind tests them.
 */
#include "kelvarin_host_api/capabilities.h"

namespace kelvarin_host_api::capabilities {

HostCapabilities::HostCapabilities(std::initializer_list<EntryKindTag> kinds) {
  // A tag with value 2, for example, sets bit 2, so the mask becomes 0b100.
  for (EntryKindTag k : kinds) kinds_ |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(k));
}

HostCapabilities HostCapabilities::linux_full() {
  return {EntryKindTag::Process, EntryKindTag::Snap, EntryKindTag::Steam,
          EntryKindTag::Flatpak, EntryKindTag::Vm,   EntryKindTag::Media};
}

bool HostCapabilities::supports_kind(EntryKindTag kind) const {
  return (kinds_ >> static_cast<unsigned>(kind)) & 1u;
}

}  // namespace kelvarin_host_api::capabilities
