// The reference documents stay true to the code: every key the configuration
// reader knows is a row of its table in docs/CONFIG.md, every management
// method has its section in docs/API.md with its access and its parameters,
// and the BLE service's UUIDs, limits and error codes are those of the code.
// The lists come from the reader's and the dispatcher's own tables, so a new
// key or method without its documentation fails here.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kelvarin_ble/agent.h"
#include "kelvarin_ble/ble_server.h"
#include "kelvarin_ble/framing.h"
#include "kelvarin_ble/outbox.h"
#include "kelvarin_ble/protocol.h"
#include "kelvarin_config/config.h"
#include "kelvarin_config/schema.h"
#include "kelvarin_management/dispatch.h"
#include "kelvarin_testsupport/example_config.h"
#include "kelvarin_testsupport/files.h"
#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_util/paths.h"

namespace kelvarind_docs {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines from the heading that begins with `heading` up to the next
// heading; none when there is no such heading.
std::optional<std::vector<std::string>> section(const std::vector<std::string>& lines,
                                                const std::string& heading) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(heading)) continue;
    std::vector<std::string> body;
    for (std::size_t j = i + 1; j < lines.size() && !lines[j].starts_with("#"); ++j)
      body.push_back(lines[j]);
    return body;
  }
  return std::nullopt;
}

bool has_row(const std::vector<std::string>& body, const std::string& key) {
  for (const auto& line : body)
    if (line.starts_with("| `" + key + "` |")) return true;
  return false;
}

std::string joined(const std::vector<std::string>& body) {
  std::string text;
  for (const auto& line : body) text += line + "\n";
  return text;
}

TEST(Docs, ConfigReferenceHasEveryKeyTheReaderKnows) {
  const auto doc = lines_of(kelvarin_testsupport::read_file(KELVARIN_SOURCE_DIR "/docs/CONFIG.md"));
  ASSERT_FALSE(doc.empty());
  // Where each record is described; the entry kinds by their `type` word.
  const std::map<std::string, std::string> sections = {
      {"struct RawConfig", "## Top level"},
      {"struct RawServiceConfig", "## `[service]`"},
      {"struct RawWarningThreshold", "### Warning tables"},
      {"struct RawVolumeConfig", "### `[service.volume]`"},
      {"struct RawBrightnessConfig", "### `[service.brightness]`"},
      {"struct RawAutoBrightnessConfig", "### `[service.brightness.auto]`"},
      {"struct RawInternetConfig", "### `[service.internet]`"},
      {"struct RawSteamConfig", "### `[service.steam]`"},
      {"struct RawManagementApiConfig", "### `[service.management_api]`"},
      {"struct RawBleManagementConfig", "### `[service.ble_management]`"},
      {"struct RawDisplayConfig", "### `[service.display]`"},
      {"struct RawGroup", "## `[[groups]]`"},
      {"struct RawEntry", "## `[[entries]]`"},
      {"struct RawAvailability", "### Availability"},
      {"struct RawTimeWindow", "### Availability"},
      {"struct RawLimits", "### Limits"},
      {"struct RawTokens", "### Tokens"},
      {"struct RawEntryInternet", "### Internet"},
      {"struct RawFirewallConfig", "### Firewall"},
      {"struct RawBrowserConfig", "### Browser"},
      {"struct RawInputCompatOptions", "### `input_compat_options`"},
  };
  const auto records = kelvarin_config::schema::known_records();
  ASSERT_GT(records.size(), 20u);
  for (const auto& record : records) {
    std::string heading;
    if (!record.kind.empty()) {
      heading = "#### `type = \"" + record.kind + "\"`";
    } else if (auto found = sections.find(record.record); found != sections.end()) {
      heading = found->second;
    } else {
      ADD_FAILURE() << record.record << " is read but has no section in docs/CONFIG.md";
      continue;
    }
    const auto body = section(doc, heading);
    ASSERT_TRUE(body.has_value()) << "no heading " << heading << " in docs/CONFIG.md";
    for (const auto& key : record.keys) {
      EXPECT_TRUE(has_row(*body, key)) << "docs/CONFIG.md, " << heading << ": no row for `" << key
                                       << "` (" << record.record << ")";
    }
  }
}

TEST(Docs, ApiReferenceHasEveryMethodWithItsAccessAndParameters) {
  const auto doc = lines_of(kelvarin_testsupport::read_file(KELVARIN_SOURCE_DIR "/docs/API.md"));
  ASSERT_FALSE(doc.empty());
  const auto methods = kelvarin_management::dispatch::method_table();
  ASSERT_GT(methods.size(), 30u);
  for (const auto& method : methods) {
    const char* access = method.access == kelvarin_api::roles::Access::Read    ? "read"
                         : method.access == kelvarin_api::roles::Access::Shell ? "shell"
                                                                               : "admin";
    const std::string heading = "### `" + std::string(method.name) + "` (" + access + ")";
    const auto body = section(doc, heading);
    ASSERT_TRUE(body.has_value()) << "docs/API.md has no heading " << heading;
    const auto text = joined(*body);
    EXPECT_NE(text.find("Params: "), std::string::npos) << heading;
    if (method.params.empty()) {
      EXPECT_NE(text.find("Params: none."), std::string::npos) << heading;
    }
    for (const auto& field : method.params) {
      EXPECT_NE(text.find("`" + std::string(field.name) + "`"), std::string::npos)
          << heading << ": parameter `" << field.name << "` is not described";
    }
  }
}

// What a phone program is written from: the characteristics, the frame and
// outbox limits, the advertised name's length, the passkey's time on screen
// and the error codes are the code's own.
TEST(Docs, ApiReferenceDescribesTheBleServiceAsBuilt) {
  const auto doc = lines_of(kelvarin_testsupport::read_file(KELVARIN_SOURCE_DIR "/docs/API.md"));
  // The whole BLE part, its sub-sections included, its lines joined by blanks.
  std::string text;
  bool in = false;
  for (const auto& line : doc) {
    if (line.starts_with("## ")) in = line == "## The Bluetooth LE service";
    if (in) text += line + " ";
  }
  ASSERT_FALSE(text.empty()) << "docs/API.md has no heading ## The Bluetooth LE service";
  namespace server = kelvarin_ble::server;
  for (const char* uuid : {server::kServiceUuid, server::kDeviceInfoUuid, server::kRequestUuid,
                           server::kResponseUuid, server::kEventsUuid}) {
    EXPECT_NE(text.find(std::string("`") + uuid + "`"), std::string::npos) << uuid;
  }
  const auto mentions = [&](const std::string& what) {
    EXPECT_NE(text.find(what), std::string::npos) << what;
  };
  mentions("(requests) | " + std::to_string(kelvarin_ble::framing::kMaxInboundPayload) +
           " bytes |");
  mentions("(replies, events) | " + std::to_string(kelvarin_ble::framing::kMaxFramePayload) +
           " bytes |");
  mentions(std::to_string(kelvarin_ble::outbox::kResponseCapacity / 1024) + " KiB");
  mentions(std::to_string(kelvarin_ble::outbox::kEventsCapacity / 1024) + " KiB");
  mentions("longer than " + std::to_string(server::kMaxAdvertisedNameBytes) + " bytes");
  mentions("at most " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                              kelvarin_ble::agent::kHideLimit)
                              .count()) +
           " s");
  mentions(std::string("`") + kelvarin_ble::agent::kCapability + "`");
  const auto errors = section(doc, "### Errors over BLE");
  ASSERT_TRUE(errors.has_value());
  const auto error_text = joined(*errors);
  for (const auto code : kelvarin_ble::protocol::kRpcErrorCodeTexts) {
    EXPECT_NE(error_text.find("`" + std::string(code) + "`"), std::string::npos) << code;
  }
}

// The example configurations the documents start from load as they are; the device's leaves
// every path to the defaults (the development example's paths are relative to the working
// directory), keeps the HTTP API off or behind a token, and loads without a warning.
TEST(Docs, ExampleConfigurationsLoad) {
  for (const char* name : {"full.toml", "device.toml"}) {
    SCOPED_TRACE(name);
    const auto text =
        kelvarin_testsupport::read_file(std::string(KELVARIN_SOURCE_DIR "/examples/") + name);
    ASSERT_FALSE(text.empty());
    kelvarin_testsupport::LogCapture log(spdlog::level::warn);
    const auto policy = kelvarin_config::parse_config(text);
    ASSERT_TRUE(policy.has_value()) << policy.error().message();
    EXPECT_GT(policy->entries.size(), 2u);
    if (std::string(name) != "device.toml") continue;
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    const auto& service = policy->service;
    EXPECT_EQ(service.socket_path, kelvarin_util::paths::socket_path_without_env());
    EXPECT_EQ(service.data_dir, kelvarin_util::paths::default_data_dir());
    EXPECT_EQ(service.log_dir, kelvarin_util::paths::default_log_dir());
    EXPECT_FALSE(service.ble_management.has_value());
    if (service.management_api) {
      EXPECT_TRUE(service.management_api->auth_token.has_value());
    }
  }
}

}  // namespace
}  // namespace kelvarind_docs

namespace kelvarind_docs {
namespace {

// The examples edited as their comments say: every commented-out setting uncommented gives a
// file that loads (no key given twice), and the device's turns the console on behind its token.
// The daemon serving the console from it is checked in the install tests.
TEST(Docs, ExampleConfigurationsLoadWithTheirCommentedSettingsInUse) {
  for (const char* name : {"full.toml", "device.toml"}) {
    SCOPED_TRACE(name);
    const auto edited = kelvarin_testsupport::example_config::uncomment_settings(
        kelvarin_testsupport::read_file(std::string(KELVARIN_SOURCE_DIR "/examples/") + name));
    EXPECT_GT(edited.lines, 0u) << "no commented-out setting in " << name;
    const auto policy = kelvarin_config::parse_config(edited.text);
    ASSERT_TRUE(policy.has_value()) << policy.error().message() << "\n" << edited.text;
    ASSERT_TRUE(policy->service.management_api.has_value()) << "the HTTP API is still off";
    EXPECT_TRUE(policy->service.management_api->auth_token.has_value());
  }
}

}  // namespace
}  // namespace kelvarind_docs
