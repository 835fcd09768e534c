/*
 * Builds the Io variant of the host, volume, brightness and light sensor errors from a
 * std::error_code, using the OS error text as the carried detail.
 */
#include "kelvarin_host_api/brightness.h"
#include "kelvarin_host_api/light.h"
#include "kelvarin_host_api/traits.h"
#include "kelvarin_host_api/volume.h"
#include "kelvarin_util/os_error.h"

namespace kelvarin_host_api {

namespace traits {

HostError HostError::io(std::error_code ec) {
  // Only this variant also passes the code itself on, which is what HostError::io_error() later
  // returns; the other three keep just the text.
  return {Kind::Io, kelvarin_util::os_error::text(ec), ec};
}

}  // namespace traits

namespace volume {

VolumeError VolumeError::io(std::error_code ec) {
  return {Kind::Io, kelvarin_util::os_error::text(ec)};
}

}  // namespace volume

namespace brightness {

BrightnessError BrightnessError::io(std::error_code ec) {
  return {Kind::Io, kelvarin_util::os_error::text(ec)};
}

}  // namespace brightness

namespace light {

LightSensorError LightSensorError::io(std::error_code ec) {
  return {Kind::Io, kelvarin_util::os_error::text(ec)};
}

}  // namespace light

}  // namespace kelvarin_host_api
