#include "kelvarin_util/runtime/task.h"

#include <spdlog/spdlog.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace kelvarin_util::runtime::detail {

TaskError classify_task_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == boost::asio::error::operation_aborted) {
      return {TaskErrorKind::cancelled, err.what()};
    }
    return {TaskErrorKind::failed, err.what()};
  } catch (const std::exception& err) {
    return {TaskErrorKind::failed, err.what()};
  } catch (...) {
    return {TaskErrorKind::failed, "unknown exception"};
  }
}

void log_task_end(const std::string& name, TaskErrorKind kind, const std::string& message) {
  if (kind == TaskErrorKind::cancelled) {
    spdlog::debug("[kelvarin_util::runtime] Task cancelled task={}", name);
  } else {
    spdlog::warn("[kelvarin_util::runtime] Task failed task={} error={}", name, message);
  }
}

}  // namespace kelvarin_util::runtime::detail
