/*
 * Decides whether a client role may call a management method by looking the method up in
 * kManagementMethods. A method not listed there is open to every role; Observer may call only Read
 * methods, and Shell may call all but Admin ones.
 */
#include "kelvarin_api/roles.h"

#include <string>

namespace kelvarin_api::roles {

using commands::ClientRole;

std::optional<Access> method_access(std::string_view method) {
  for (const auto& m : kManagementMethods) {
    if (m.method == method) return m.access;
  }
  return std::nullopt;
}

bool may_call(ClientRole role, std::string_view method) {
  auto access = method_access(method);
  if (!access) return true;
  switch (role) {
    case ClientRole::Admin:
      return true;
    case ClientRole::Shell:
      return *access != Access::Admin;
    case ClientRole::Observer:
      return *access == Access::Read;
  }
  return false;
}

std::string permission_denied_message(ClientRole role, std::string_view method) {
  std::string text = "method '";
  text += method;
  text += "' is not allowed for role ";
  text += commands::client_role_name(role);
  return text;
}

}  // namespace kelvarin_api::roles
