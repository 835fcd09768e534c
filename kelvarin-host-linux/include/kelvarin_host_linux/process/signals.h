#pragma once
// The two signals a stop sends. Signals cross the host's modules as plain numbers.

namespace kelvarin_host_linux::process {

inline constexpr int kSigterm = 15;
inline constexpr int kSigkill = 9;

}  // namespace kelvarin_host_linux::process
