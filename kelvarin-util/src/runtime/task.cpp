/*
 * Turns the exception that ended a task into a kind and a message, and logs that end. A
 * Boost.System error whose code is operation_aborted counts as cancelled and is logged at debug
 * level; any other exception, including a non-standard one, counts as failed and is logged as a
 * warning with its message.
 */
#include "kelvarin_util/runtime/task.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "kelvarin_util/log.h"

namespace kelvarin_util::runtime::detail {

TaskError classify_task_exception(std::exception_ptr e) {
  try {
    // Rethrowing is how the held exception is inspected; system_error must be caught before
    // std::exception because it derives from it, or its aborted code would never be seen.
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

namespace {

const log::Target& runtime_log() {
  static const log::Target target("kelvarin_util::runtime");
  return target;
}

}  // namespace

void log_task_end(const std::string& name, TaskErrorKind kind, const std::string& message) {
  if (kind == TaskErrorKind::cancelled) {
    runtime_log().debug("Task cancelled task={}", name);
  } else {
    runtime_log().warn("Task failed task={} error={}", name, message);
  }
}

}  // namespace kelvarin_util::runtime::detail
