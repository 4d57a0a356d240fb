// The adapter behind a port as the system tells it: nothing but a plain note
// for a pseudo-terminal, and an FTDI adapter's driver and latency timer read
// from a sysfs tree laid out as Linux lays it out.
#include "serial_port/adapter_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pty_pair.h"
#include "temp_dir.h"

namespace dorvane {
namespace {

namespace fs = std::filesystem;

TEST(AdapterInfo, APseudoTerminalHasNoAdapterAndSaysSo) {
  testing::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const AdapterInfo info = DescribeAdapter(pty.portName());
  EXPECT_FALSE(info.vendorId);
  EXPECT_FALSE(info.latencyTimerMs);
  EXPECT_EQ(AdapterText(info), pty.portName() + " is a pseudo-terminal: there is no adapter behind it");
}

// /sys/class/tty/ttyUSB7/device is the usb-serial port: its driver link and,
// for ftdi_sio, its latency_timer.
void FtdiTree(const fs::path& root, const char* latency) {
  const fs::path port = root / "devices/usb1/1-1/1-1:1.0/ttyUSB7";
  fs::create_directories(port);
  fs::create_directories(root / "bus/usb-serial/drivers/ftdi_sio");
  fs::create_directories(root / "class/tty/ttyUSB7");
  fs::create_directory_symlink(port, root / "class/tty/ttyUSB7/device");
  fs::create_directory_symlink(root / "bus/usb-serial/drivers/ftdi_sio", port / "driver");
  std::ofstream(port / "latency_timer") << latency;
}

TEST(AdapterInfo, TellsAnFtdiAdaptersDriverAndWhetherItsLatencyTimerIsAtOneMs) {
  const struct {
    const char* latency;
    int ms;
    const char* says;
  } cases[] = {
      {"16\n", 16, "adapter (driver ftdi_sio, latency timer 16 ms, not 1 ms)"},
      {"1\n", 1, "adapter (driver ftdi_sio, latency timer 1 ms)"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    FtdiTree(dir.path(), c.latency);
    const AdapterInfo info = DescribeAdapter(QStringLiteral("ttyUSB7"), QString::fromStdString(dir.path()));
    EXPECT_EQ(info.driver, "ftdi_sio");
    EXPECT_EQ(info.latencyTimerMs, c.ms);
    EXPECT_EQ(AdapterText(info), c.says);
  }
}

TEST(AdapterInfo, APortTheSystemTellsNothingOfIsSaidToBeSo) {
  testing::TempDir dir;
  EXPECT_EQ(AdapterText(DescribeAdapter(QStringLiteral("ttyS47"), QString::fromStdString(dir.path()))),
            "the system tells nothing of the adapter behind ttyS47");
}

}  // namespace
}  // namespace dorvane
