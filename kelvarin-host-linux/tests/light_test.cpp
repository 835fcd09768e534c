/*
 * Tests reading ambient light from a fake IIO sysfs tree: `read_f32` parses a file's text,
 * `lux_of` turns raw, offset and scale into lux, `IlluminanceDevice::detect` picks a device, and
 * `LinuxLightSensor` combines them. `IioTree` supplies the tree, putting real directories under
 * `devices/` with symlinks in `bus/iio/devices`. The sensor re-reads the raw file on every call,
 * while `create` reads scale and offset only once.
 */
#include "kelvarin_host_linux/light.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "kelvarin_testsupport/log_capture.h"
#include "kelvarin_testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace light = kelvarin_host_linux::light;
using kelvarin_testsupport::LogCapture;
using kelvarin_testsupport::TempDir;
using light::IlluminanceDevice;
using light::LinuxLightSensor;

// A sysfs-like tree: devices under devices/, linked into bus/iio/devices.
class IioTree {
 public:
  // `detect` scans this directory, so the path it reports runs through the symlink, for example
  // `devices_dir()/iio:device1`, not through `devices/`.
  fs::path devices_dir() const { return dir.path() / "bus" / "iio" / "devices"; }

  // `files`: name -> content of the device's files.
  fs::path add(const std::string& entry, std::map<std::string, std::string> files) const {
    const fs::path device = dir.path() / "devices" / entry;
    fs::create_directories(device);
    for (const auto& [name, content] : files)
      dir.write(fs::path("devices") / entry / name, content);
    fs::create_directories(devices_dir());
    // The symlink call throws if the entry already exists, so each entry name can be added only
    // once per tree.
    fs::create_directory_symlink(device, devices_dir() / entry);
    return device;
  }
  void set_raw(const std::string& entry, const std::string& text) const {
    // Writes through the real directory; the sensor reads the same file through the symlink and
    // sees the new text.
    dir.write(fs::path("devices") / entry / "in_illuminance_raw", text);
  }

  TempDir dir;
};

TEST(LightReadF32, ParsesDecimalNumbersAndRejectsTheRest) {
  TempDir dir;
  struct Case {
    std::string text;
    std::optional<float> expected;
  } cases[] = {
      {" 12\n", 12.0f},
      {"0.1", 0.1f},
      {"-2.5", -2.5f},
      {"+3", 3.0f},
      {"1e3", 1000.0f},
      {"inf", std::numeric_limits<float>::infinity()},
      {"1e50", std::numeric_limits<float>::infinity()},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"12 lux", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = light::read_f32(dir.write("v", c.text));
    EXPECT_EQ(read, c.expected) << "text '" << c.text << "'";
  }
  // NaN is checked apart from the table because NaN never compares equal, so `EXPECT_EQ` would
  // fail even on a correct parse.
  auto nan = light::read_f32(dir.write("v", "NaN"));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  // A missing file gives `nullopt`, the same result as unparseable text.
  EXPECT_EQ(light::read_f32(dir.path() / "absent"), std::nullopt);
}

TEST(LightLux, AppliesOffsetAndScaleAndNeverGoesNegative) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float raw, offset, scale, lux;
  } cases[] = {
      {1234, 0, 0.1f, 123.4f}, {10, 5, 2, 30},      {-5, 0, 1, 0}, {nan, 0, 1, 0}, {3, 0, 0, 0},
      {inf, 0, 0, 0},  // inf x 0 is NaN, which reads as 0
      {inf, 0, 1, inf},        {3e38f, 0, 10, inf},
  };
  // Lux is (raw + offset) × scale, for example (10 + 5) × 2 = 30; a negative or NaN result reads
  // as 0, while an overflow such as 3e38 × 10 stays infinite.
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(light::lux_of(c.raw, c.offset, c.scale), c.lux)
        << c.raw << " + " << c.offset << " x " << c.scale;
}

TEST(IlluminanceDetect, PrefersTheDeviceNamedAlsElseTheFirstInPathOrder) {
  {
    IioTree tree;
    tree.add("iio:device0", {{"name", "accel\n"}, {"in_illuminance_raw", "1"}});
    // The name `als` wins over device0 even though device0 comes first; device2 has no
    // `in_illuminance_raw` file, so it is never a candidate.
    tree.add("iio:device1", {{"name", "als\n"}, {"in_illuminance_raw", "1"}});
    tree.add("iio:device2", {{"name", "accel"}});  // no illuminance channel
    auto device = IlluminanceDevice::detect(tree.devices_dir());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name, "als");
    EXPECT_EQ(device->path, tree.devices_dir() / "iio:device1");
  }
  {
    IioTree tree;
    tree.add("iio:device1", {{"name", "cm32181"}, {"in_illuminance_raw", "1"}});
    // device1 is added first, yet device0 is picked, so "first" means path order, not creation
    // order.
    tree.add("iio:device0", {{"in_illuminance_raw", "1"},
                             {"in_illuminance_scale", "0.5"},
                             {"in_illuminance_offset", "2"}});
    auto device = IlluminanceDevice::detect(tree.devices_dir());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name, "iio:device0");  // no name file: the directory's name
    EXPECT_FLOAT_EQ(device->scale, 0.5f);
    EXPECT_FLOAT_EQ(device->offset, 2.0f);
  }
  {
    IioTree tree;
    tree.add("iio:device0", {{"name", "gyro"}, {"in_anglvel_x_raw", "1"}});
    EXPECT_FALSE(IlluminanceDevice::detect(tree.devices_dir()));
    // A devices directory that does not exist yields no device and raises no error.
    EXPECT_FALSE(IlluminanceDevice::detect(tree.dir.path() / "absent"));
  }
}

TEST(LinuxLightSensorTest, ReadsLuxAfreshWithTheCalibrationReadOnce) {
  IioTree tree;
  tree.add("iio:device0", {{"name", "als"},
                           {"in_illuminance_raw", "1234"},
                           {"in_illuminance_scale", "0.1"},
                           {"in_illuminance_offset", "junk"}});
  LogCapture log;
  auto sensor = LinuxLightSensor::create(tree.devices_dir());
  EXPECT_EQ(sensor->capabilities(), (light::LightSensorCapabilities{"als", true}));
  // The unparseable offset `junk` falls back to 0, as this log line shows.
  EXPECT_TRUE(log.contains("Ambient light sensor initialized device=als scale=0.1 offset=0"));

  auto lux = sensor->read_lux();
  ASSERT_TRUE(lux);
  EXPECT_NEAR(*lux, 123.4f, 0.01f);

  tree.set_raw("iio:device0", "-5\n");
  EXPECT_EQ(sensor->read_lux(), 0.0f);
  tree.set_raw("iio:device0", "nan");
  EXPECT_EQ(sensor->read_lux(), 0.0f);
  EXPECT_FALSE(log.contains("non-finite"));

  // The scale is not read again.
  tree.dir.write("devices/iio:device0/in_illuminance_scale", "100");
  tree.set_raw("iio:device0", "10");
  // The result is still 10 × 0.1 = 1, not 10 × 100, which shows the scale was cached by `create`.
  EXPECT_NEAR(sensor->read_lux().value_or(-1), 1.0f, 0.001f);

  const std::string raw_path = (tree.devices_dir() / "iio:device0" / "in_illuminance_raw").string();
  tree.set_raw("iio:device0", "bright");
  EXPECT_EQ(sensor->read_lux().error().message(), "Backend error: failed to read " + raw_path);
  fs::remove(tree.dir.path() / "devices/iio:device0/in_illuminance_raw");
  // Unparseable text and a missing raw file give the same error.
  EXPECT_EQ(sensor->read_lux().error().message(), "Backend error: failed to read " + raw_path);

  tree.set_raw("iio:device0", "inf");
  EXPECT_EQ(sensor->read_lux().error().message(), "Backend error: non-finite lux reading");
  EXPECT_TRUE(log.contains("Ambient light sensor returned a non-finite reading lux=inf"));
}

TEST(LinuxLightSensorTest, WithoutASensorReadingIsNotAvailable) {
  IioTree tree;
  LogCapture log;
  // The tree is empty, so not even `devices_dir()` exists.
  auto sensor = LinuxLightSensor::create(tree.devices_dir());
  EXPECT_EQ(sensor->capabilities(), (light::LightSensorCapabilities{std::nullopt, false}));
  EXPECT_TRUE(log.contains("No ambient light sensor (IIO illuminance channel) detected"));
  EXPECT_EQ(sensor->read_lux().error().message(),
            "Ambient light sensor not available: No ambient light sensor");
}

}  // namespace
