// Lines of the socket protocol as the server's tests send and expect them.
#pragma once

#include <cstdint>
#include <string>

namespace kelvarin_ipc::server {

inline std::string request(std::uint64_t id, const std::string& method = "ping", int version = 1) {
  return R"({"request_id":)" + std::to_string(id) + R"(,"api_version":)" + std::to_string(version) +
         R"(,"method":")" + method + R"("})";
}

// A success reply carrying `value` as its ok value.
inline std::string ok_line(std::uint64_t id, const std::string& value = "null") {
  return R"({"request_id":)" + std::to_string(id) + R"(,"api_version":1,"result":{"ok":)" + value +
         "}}";
}

}  // namespace kelvarin_ipc::server
