#include "kelvarin_host_linux/firewall.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>

#include "kelvarin_util/runtime/blocking.h"
#include "kelvarin_util/text.h"
#include "log.h"

namespace kelvarin_host_linux::firewall {
namespace {

namespace asio = boost::asio;
using detail::process_log;

void append_rules(std::vector<std::string>& argv, const FirewallSpec& spec) {
  argv.push_back("--default");
  argv.push_back(spec.default_deny() ? "deny" : "allow");
  for (const auto& rule : spec.allow) {
    argv.push_back("--allow");
    argv.push_back(rule);
  }
  for (const auto& rule : spec.deny) {
    argv.push_back("--deny");
    argv.push_back(rule);
  }
}

std::string not_installed(const std::string& path) {
  return "kelvarin-firewall-helper not installed at " + path +
         " -- run scripts/integration-tests/setup-firewall-dev.sh (dev) or `kelvarin install "
         "firewall` (production), or set KELVARIN_FIREWALL_HELPER to its path";
}

std::string polkit_denies(const std::string& detail) {
  return "polkit denies non-prompted access to " + std::string(kPolkitAction) + ": " + detail +
         ". Install dist/polkit/50-kelvarin-firewall.rules and add this user to the "
         "`kelvarin-firewall` group (see scripts/integration-tests/setup-firewall-dev.sh).";
}

}  // namespace

CommandRunner runner_with_limit(std::chrono::milliseconds timeout) {
  return [timeout](const std::vector<std::string>& args, const process::Environment& env) {
    return command::run(args, env, timeout);
  };
}

std::string helper_path(const process::Environment& env) {
  auto it = env.find(kHelperPathVariable);
  if (it != env.end() && kelvarin_util::text::is_valid_utf8(it->second)) return it->second;
  return std::string(kDefaultHelperPath);
}

EnforcementStatus probe(const process::Environment& env, const CommandRunner& run, pid_t self_pid) {
  const std::string helper = helper_path(env);
  std::error_code error;
  // Anything that keeps the path from being looked up counts as not installed.
  if (!std::filesystem::exists(helper, error) || error)
    return EnforcementStatus::no(not_installed(helper));

  auto result = run(
      {"pkcheck", "--action-id", std::string(kPolkitAction), "--process", std::to_string(self_pid)},
      env);
  if (!result) {
    switch (result.error().kind) {
      case command::CommandError::Kind::start_failed:
        return EnforcementStatus::no(
            polkit_denies("could not exec pkcheck: " + result.error().message));
      case command::CommandError::Kind::timed_out:
        // A hung polkit must not hold up the daemon's start.
        return EnforcementStatus::no(polkit_denies("pkcheck timed out"));
      case command::CommandError::Kind::wait_failed:
        return EnforcementStatus::no(
            polkit_denies("could not wait for pkcheck: " + result.error().message));
    }
  }
  if (!result->success()) {
    const std::string err = kelvarin_util::text::lossy_utf8(result->err);
    return EnforcementStatus::no(polkit_denies(std::string(kelvarin_util::text::trim(err))));
  }
  return EnforcementStatus::yes();
}

const EnforcementStatus& StatusCell::get(const std::function<EnforcementStatus()>& probe) {
  std::call_once(once_, [&] {
    status_ = probe();
    std::lock_guard lock(mutex_);
    set_ = true;
  });
  return status_;
}

std::optional<EnforcementStatus> StatusCell::peek() const {
  std::lock_guard lock(mutex_);
  if (!set_) return std::nullopt;
  return status_;
}

StatusCell& process_cell() {
  static StatusCell cell;
  return cell;
}

std::string scope_name(std::string_view session_id) {
  return "kelvarin-" + std::string(session_id) + ".scope";
}

std::vector<std::string> apply_process_prefix(std::string_view helper, const FirewallSpec& spec,
                                              std::string_view scope, uint32_t uid, uint32_t gid,
                                              const process::Environment& env,
                                              const std::optional<std::string>& cwd) {
  std::vector<std::string> argv = {
      "pkexec",           "--keep-cwd", std::string(helper), "apply-process", "--scope-name",
      std::string(scope), "--uid",      std::to_string(uid), "--gid",         std::to_string(gid)};
  append_rules(argv, spec);
  if (cwd) {
    argv.push_back("--cwd");
    argv.push_back(kelvarin_util::text::lossy_utf8(*cwd));
  }
  // Environment keeps its names in ascending byte order.
  for (const auto& [name, value] : env) {
    argv.push_back("--env");
    argv.push_back(name + "=" + value);
  }
  argv.push_back("--");
  return argv;
}

std::vector<std::string> apply_cgroup_argv(std::string_view helper,
                                           const std::filesystem::path& cgroup_path,
                                           const FirewallSpec& spec) {
  std::vector<std::string> argv = {"pkexec",       "--keep-cwd",    std::string(helper),
                                   "apply-cgroup", "--cgroup-path", cgroup_path.string()};
  append_rules(argv, spec);
  return argv;
}

std::optional<std::string> find_scope(const std::filesystem::path& slice_dir,
                                      std::string_view prefix) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(slice_dir, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = kelvarin_util::text::lossy_utf8(it->path().filename().native());
    if (name.starts_with(prefix) && name.ends_with(".scope")) return name;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> wait_for_scope(std::filesystem::path slice_dir,
                                                           std::string prefix,
                                                           std::chrono::milliseconds allowed,
                                                           std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + allowed;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (auto scope = find_scope(slice_dir, prefix)) co_return scope;
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    timer.expires_after(poll);
    auto [ignored] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ignored;
  }
}

asio::awaitable<std::expected<std::string, ScopeFailure>> apply_to_existing_scope(
    ScopeTask task, asio::any_io_executor pool, CommandRunner run, process::Environment env) {
  auto& log = process_log();
  auto found = co_await wait_for_scope(task.slice_dir, task.prefix, task.allowed, task.poll);
  if (!found) co_return std::unexpected(ScopeFailure{ScopeFailure::Kind::not_found, {}, {}});
  const std::string scope = *found;
  const std::filesystem::path cgroup = task.slice_dir / scope;

  auto job = [argv = apply_cgroup_argv(task.helper, cgroup, task.spec), env = std::move(env),
              run = std::move(run)] { return run(argv, env); };
  auto result = co_await kelvarin_util::runtime::run_blocking(pool, std::move(job));
  if (!result && result.error().kind == command::CommandError::Kind::start_failed) {
    log.warn("Failed to run pkexec helper scope={} error={}", scope, result.error().message);
    co_return std::unexpected(
        ScopeFailure{ScopeFailure::Kind::not_started, scope, result.error().message});
  }
  if (!result || !result->success()) {
    // A helper that hangs is killed at the time limit and reads as a failed helper.
    const std::string err =
        result ? kelvarin_util::text::lossy_utf8(result->err) : result.error().message;
    // Escaped, so that a line break in it cannot start a line of its own.
    log.warn("helper apply-cgroup failed scope={} stderr={}", scope,
             kelvarin_util::text::cut_for_log(err, 1024));
    co_return std::unexpected(ScopeFailure{ScopeFailure::Kind::helper_failed, scope, err});
  }
  log.info("Applied firewall (BPF) to scope scope={} cgroup={}", scope, cgroup.string());
  co_return scope;
}

}  // namespace kelvarin_host_linux::firewall
