/*
 * Checks how a serial port is chosen and opened: the rate behind a table index, the device path
 * made from a port name, and OpenSerialPort run against a pseudo-terminal. A successful open
 * yields a Result owning a QSerialPort, and a failed one yields a message for the user. The device
 * stays claimed for as long as that port object lives, so a test must destroy it before the same
 * device can be opened again. The last tests pass bytes through the open port and then cut the
 * line from the far end.
 */
#include "serial_port/qt_serial_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSerialPort>
#include <filesystem>
#include <termios.h>

#include "line_settings.h"
#include "event_loop.h"
#include "pty_pair.h"
#include "temp_dir.h"
#include "wire_bytes.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::PtyPair;
using ::testing::HasSubstr;

TEST(BaudTable, OddOrderAndFallback) {
  // The rates follow no sorted order, so an index means something only through the table. Indexes
  // run from 0 to 7; -1 and 8 fall outside and get the rate of index 0, 403200.
  const std::vector<std::pair<int, qint32>> cases{
      {0, 403200}, {1, 460800}, {2, 230400}, {3, 76800}, {4, 57600},
      {5, 38400},  {6, 19200},  {7, 9600},   {-1, 403200}, {8, 403200}};
  for (const auto& [index, rate] : cases) EXPECT_EQ(BaudRateForIndex(index), rate) << index;
  EXPECT_STREQ(kBaudTable[0].text, "403.2K");
  EXPECT_STREQ(kBaudTable[7].text, "9.6K");
}

// What decides is a leading slash, not a slash anywhere: pts/3 still gets /dev/ in front.
TEST(DevicePath, NameBelowDevOrAnAbsolutePathAsItStands) {
  EXPECT_EQ(DevicePath("ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(DevicePath("pts/3"), "/dev/pts/3");
  EXPECT_EQ(DevicePath("/dev/serial/by-id/usb-FTDI-if00"), "/dev/serial/by-id/usb-FTDI-if00");
}

class PortOnPty : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use the pair
  // without checking it again.
  void SetUp() override { ASSERT_TRUE(pty.ok()); }
  PtyPair pty;
};

TEST_F(PortOnPty, OpensWithLineSettingsAtEveryRateOfTheTable) {
  for (const BaudChoice& choice : kBaudTable) {
    // Declared inside the loop so that each round closes its port; the next open of the same
    // device would otherwise find it in use.
    const Result<std::unique_ptr<QSerialPort>> opened = OpenSerialPort(pty.portName(), choice.rate);
    ASSERT_TRUE(opened.ok()) << choice.text << ": " << opened.error();
    EXPECT_TRUE((*opened)->isOpen());
    const testing::LineSettings t = testing::ReadLineSettings(pty.slavePath());
    EXPECT_EQ(t.speed, static_cast<unsigned>(choice.rate)) << choice.text;
    EXPECT_EQ(t.cflag & CSIZE, static_cast<unsigned>(CS8));
    EXPECT_EQ(t.cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // These flags would damage binary data: ISTRIP turns 0x91 into 0x11, and IXON takes 0x11 and
    // 0x13 as flow control instead of passing them on.
    EXPECT_EQ(t.iflag & (IXON | IXOFF | ISTRIP | INPCK), 0u);
  }
}

TEST_F(PortOnPty, OpenIsExclusiveAndReleasedAtOnce) {
  Result<std::unique_ptr<QSerialPort>> first = OpenSerialPort(pty.portName(), 460800);
  ASSERT_TRUE(first.ok());
  const Result<std::unique_ptr<QSerialPort>> second = OpenSerialPort(pty.portName(), 460800);
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.error(), (pty.portName() + " is in use by another program").toStdString());
  // Destroys the port inside the Result, which itself lives on; the next open must succeed without
  // any wait.
  first.value().reset();
  EXPECT_TRUE(OpenSerialPort(pty.portName(), 460800).ok());
}

// One device under two names is one device, for root too (whom TIOCEXCL does
// not bind): whichever name comes second finds it in use.
TEST_F(PortOnPty, DeviceInUseUnderAnotherName) {
  testing::TempDir dir;
  testing::PortLink link(dir.path() / "board");
  link.PointAt(pty);
  // Both orders are tried because the message has to carry the name used in the second attempt,
  // whichever that is.
  const std::vector<std::pair<QString, QString>> orders{{pty.portName(), link.portName()},
                                                        {link.portName(), pty.portName()}};
  for (const auto& [first, second] : orders) {
    Result<std::unique_ptr<QSerialPort>> held = OpenSerialPort(first, 460800);
    ASSERT_TRUE(held.ok()) << held.error();
    const Result<std::unique_ptr<QSerialPort>> again = OpenSerialPort(second, 460800);
    EXPECT_FALSE(again.ok()) << second.toStdString();
    // The EXPECT above does not stop the test, so the error text is read only if there is one.
    if (!again.ok()) {
      EXPECT_EQ(again.error(), (second + " is in use by another program").toStdString());
    }
    held.value().reset();
    EXPECT_TRUE(OpenSerialPort(second, 460800).ok()) << "released at once";
  }
}

// What exists and can never be a serial line is said to be none; what is
// absent may yet appear.
TEST_F(PortOnPty, WhatIsNoSerialPortIsSaidToBeNone) {
  testing::TempDir dir;
  const QString file = QString::fromStdString(dir.File("plain", testing::Bytes(4)));
  const QString folder = QString::fromStdString(dir.path().string());
  const std::vector<std::pair<QString, QString>> cases{
      {file, file + " is not a serial port but a regular file"},
      {folder, folder + " is not a serial port but a folder"},
      {"/dev/null", "/dev/null is not a serial port but a device that is no terminal"},
  };
  for (const auto& [name, text] : cases) {
    // The check alone and the open must give the same text; value_or supplies something printable
    // when the check finds nothing to object to.
    EXPECT_EQ(NotASerialPort(name).value_or("(nothing)"), text);
    const Result<std::unique_ptr<QSerialPort>> opened = OpenSerialPort(name, 460800);
    ASSERT_FALSE(opened.ok()) << name.toStdString();
    EXPECT_EQ(opened.error(), text.toStdString());
  }
  // No value means only that the name is not ruled out, which holds for a real terminal and for a
  // device that does not exist.
  EXPECT_EQ(NotASerialPort(pty.portName()), std::nullopt);
  EXPECT_EQ(NotASerialPort("pts/99999"), std::nullopt);
}

TEST_F(PortOnPty, FailuresGiveThePortsOwnTextAndNoPort) {
  const Result<std::unique_ptr<QSerialPort>> missing = OpenSerialPort("pts/99999", 403200);
  EXPECT_FALSE(missing.ok());
  // The wording for a missing device is left open here, while an empty name has a fixed text.
  EXPECT_FALSE(missing.error().empty());
  const Result<std::unique_ptr<QSerialPort>> none = OpenSerialPort("", 403200);
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No port chosen");
}

// A stable name for a device whose own name may change: a link such as
// /dev/serial/by-id makes, named by its absolute path.
TEST_F(PortOnPty, OpensByAnAbsolutePathThroughALink) {
  testing::TempDir dir;
  testing::PortLink link(dir.path() / "board");
  link.PointAt(pty);
  const Result<std::unique_ptr<QSerialPort>> opened = OpenSerialPort(link.portName(), 38400);
  ASSERT_TRUE(opened.ok()) << opened.error();
  // Reading the rate back through the slave's own path shows that the link led to this very
  // device.
  EXPECT_EQ(testing::ReadLineSettings(pty.slavePath()).speed, 38400u);
}

TEST_F(PortOnPty, BytesPassBothWaysUnchanged) {
  Result<std::unique_ptr<QSerialPort>> opened = OpenSerialPort(pty.portName(), 460800);
  ASSERT_TRUE(opened.ok());
  QSerialPort& port = **opened;
  pty.ReleaseSlave();
  // All 256 values are sent, among them 0x00, 0x0A, 0x0D and 0x7F, which a terminal left in its
  // usual line mode could alter or act upon.
  Bytes every(256);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i);

  port.write(reinterpret_cast<const char*>(every.data()), static_cast<qint64>(every.size()));
  // No event loop runs here, so this wait is what gets the buffered bytes written out.
  ASSERT_TRUE(port.waitForBytesWritten(2000));
  EXPECT_EQ(pty.Receive(every.size(), 2s), every);

  pty.Send(every);
  QByteArray got;
  QElapsedTimer clock;
  clock.start();
  // The bytes may arrive in several pieces. The loop ends at 256 bytes, after two seconds, or when
  // 100 ms pass with nothing new.
  while (got.size() < 256 && clock.elapsed() < 2000 && port.waitForReadyRead(100))
    got += port.readAll();
  EXPECT_EQ(Bytes(got.begin(), got.end()), every);
}

// What the serving session relies on to see a lost port: the far end's hang-up
// reaches it as an error in the event loop, and reading stops.
TEST_F(PortOnPty, HangUpOfTheFarEndShowsAsAnError) {
  Result<std::unique_ptr<QSerialPort>> opened = OpenSerialPort(pty.portName(), 460800);
  ASSERT_TRUE(opened.ok());
  std::vector<QSerialPort::SerialPortError> errors;
  // Connected before the master closes, so that no error can go by unrecorded.
  QObject::connect(opened->get(), &QSerialPort::errorOccurred,
                   [&](QSerialPort::SerialPortError e) { errors.push_back(e); });
  pty.ReleaseSlave();
  pty.CloseMaster();
  testing::RunUntil([&] { return !errors.empty(); }, 3000);
  // Either error counts as the loss of the line, and others may come with it. If the wait above
  // runs out, the list is empty and this check fails.
  EXPECT_THAT(errors, ::testing::Contains(::testing::AnyOf(QSerialPort::ResourceError,
                                                           QSerialPort::ReadError)));
}

}  // namespace
}  // namespace dorvane
