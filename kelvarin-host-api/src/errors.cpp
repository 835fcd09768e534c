#include "kelvarin_host_api/errors.h"

#include "kelvarin_host_api/brightness.h"
#include "kelvarin_host_api/light.h"
#include "kelvarin_host_api/traits.h"
#include "kelvarin_host_api/volume.h"

namespace kelvarin_host_api {

std::string errors::os_error_text(std::error_code ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

namespace traits {

HostError HostError::io(std::error_code ec) {
  return HostError(Kind::Io, errors::os_error_text(ec), ec);
}

std::string HostError::message() const {
  switch (kind_) {
    case Kind::SpawnFailed:
      return "Spawn failed: " + detail_;
    case Kind::StopFailed:
      return "Stop failed: " + detail_;
    case Kind::UnsupportedKind:
      return "Unsupported entry kind";
    case Kind::SessionNotFound:
      return "Session not found";
    case Kind::PermissionDenied:
      return "Permission denied: " + detail_;
    case Kind::Io:
      return "IO error: " + detail_;
    case Kind::Internal:
      return "Internal error: " + detail_;
  }
  return "Internal error: " + detail_;
}

}  // namespace traits

namespace volume {

VolumeError VolumeError::io(std::error_code ec) {
  return {Kind::Io, errors::os_error_text(ec)};
}

std::string VolumeError::message() const {
  switch (kind_) {
    case Kind::NotAvailable:
      return "Volume control not available: " + detail_;
    case Kind::Backend:
      return "Backend error: " + detail_;
    case Kind::OutOfRange:
      return "Volume out of range: " + detail_;
    case Kind::Io:
      return "IO error: " + detail_;
  }
  return "Backend error: " + detail_;
}

}  // namespace volume

namespace brightness {

BrightnessError BrightnessError::io(std::error_code ec) {
  return {Kind::Io, errors::os_error_text(ec)};
}

std::string BrightnessError::message() const {
  switch (kind_) {
    case Kind::NotAvailable:
      return "Brightness control not available: " + detail_;
    case Kind::Backend:
      return "Backend error: " + detail_;
    case Kind::OutOfRange:
      return "Brightness out of range: " + detail_;
    case Kind::Io:
      return "IO error: " + detail_;
  }
  return "Backend error: " + detail_;
}

}  // namespace brightness

namespace light {

LightSensorError LightSensorError::io(std::error_code ec) {
  return {Kind::Io, errors::os_error_text(ec)};
}

std::string LightSensorError::message() const {
  switch (kind_) {
    case Kind::NotAvailable:
      return "Ambient light sensor not available: " + detail_;
    case Kind::Backend:
      return "Backend error: " + detail_;
    case Kind::Io:
      return "IO error: " + detail_;
  }
  return "Backend error: " + detail_;
}

}  // namespace light

}  // namespace kelvarin_host_api
