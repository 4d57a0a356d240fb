// The yardstick: the least an event-driven QSerialPort program does to answer
// "STAT" and "READ" from image files. It takes each run of 10 bytes as a
// block and checks nothing else: "R" is a READ (the track pread from the
// drive's file, summed and sent), anything else a STAT (a fixed answer).
// Nothing the product could not do as well: no busy wait, no blocking call on
// the port, the bytes read as Qt reports them.
#include <QCoreApplication>
#include <QSerialPort>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "contenders.h"

namespace dorvane::bench {

int RunYardstick(const ServeOptions& options) {
  int argc = 1;
  QCoreApplication app(argc, options.argv);
  std::array<int, 4> files{};
  for (int d = 0; d < 4; ++d)
    files[d] = ::open(ImagePath(options.images, d).c_str(), O_RDONLY | O_CLOEXEC);

  QSerialPort port(options.devicePath);
  port.setBaudRate(options.rate);
  port.setDataBits(QSerialPort::Data8);
  port.setParity(QSerialPort::NoParity);
  port.setStopBits(QSerialPort::OneStop);
  port.setFlowControl(QSerialPort::NoFlowControl);
  if (!port.open(QIODevice::ReadWrite)) return ExitCannotServe(port.errorString());

  // "STAT", param1 0, param2 0x000F (drives 0 to 3 loaded), and its sum.
  const std::array<char, 10> stat = {'S', 'T', 'A', 'T', 0, 0, 0x0F, 0, 0x4B, 0x01};
  std::array<unsigned char, 4386> frame{};
  QByteArray pending;
  QObject::connect(&port, &QSerialPort::readyRead, [&] {
    pending += port.readAll();
    qsizetype at = 0;
    for (; pending.size() - at >= 10; at += 10) {
      const auto* b = reinterpret_cast<const unsigned char*>(pending.constData() + at);
      if (b[0] != 'R') {
        port.write(stat.data(), stat.size());
        continue;
      }
      const unsigned p1 = b[4] | (b[5] << 8);
      const unsigned length = std::min<unsigned>(b[6] | (b[7] << 8), 4384);
      const off_t offset = static_cast<off_t>(p1 & 0x0FFF) * length;
      if (::pread(files[(p1 >> 12) & 3], frame.data(), length, offset) != length) continue;
      unsigned sum = 0;
      for (unsigned i = 0; i < length; ++i) sum += frame[i];
      frame[length] = static_cast<unsigned char>(sum & 0xFF);
      frame[length + 1] = static_cast<unsigned char>((sum >> 8) & 0xFF);
      port.write(reinterpret_cast<const char*>(frame.data()), length + 2);
    }
    pending.remove(0, at);
    port.flush();
  });

  ParentChannel parent(app);
  parent.Ready();
  return app.exec();
}

}  // namespace dorvane::bench
