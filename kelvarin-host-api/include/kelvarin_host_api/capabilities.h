// What a host adapter can launch.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "kelvarin_api/types.h"

namespace kelvarin_host_api::capabilities {

using kelvarin_api::types::EntryKindTag;

// The set of entry kinds for which spawn works. A plain value; fixed for an
// adapter's life.
class HostCapabilities {
 public:
  HostCapabilities() = default;  // supports nothing
  HostCapabilities(std::initializer_list<EntryKindTag> kinds);

  // process, snap, steam, flatpak, vm and media; not custom.
  static HostCapabilities linux_full();

  bool supports_kind(EntryKindTag kind) const;
  friend bool operator==(const HostCapabilities&, const HostCapabilities&) = default;

 private:
  std::uint8_t kinds_ = 0;  // bit i: EntryKindTag with value i
};

}  // namespace kelvarin_host_api::capabilities
