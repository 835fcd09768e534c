// The shared state that every request handler receives a copy of.
#pragma once

#include <memory>

#include "kelvarin_management/service.h"

namespace kelvarin_http::state {

struct AppState {
  // Every RPC call and every event stream go to it; never null.
  std::shared_ptr<kelvarin_management::service::ManagementService> service;
};

}  // namespace kelvarin_http::state
