/*
 * Gathers what the system knows of a port's adapter and words it for display. The port name is
 * resolved to a tty, the first matching entry of Qt's port list gives the USB identity, and on
 * Linux sysfs adds the driver and latency timer. A pseudo-terminal, or a port with nothing to
 * identify its adapter, gets a note instead, which the text then shows alone.
 */
#include "serial_port/adapter_info.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QStringList>

#include "serial_port/qt_serial_port.h"

namespace dorvane {

namespace {

// An unreadable file gives an empty string, which the caller's toInt rejects, so a missing timer
// stays unset instead of reading as 0.
QString ReadSysText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.read(256)).trimmed();
}

// Linux: the tty's device, its driver, and the latency timer an FTDI
// adapter keeps beside its port.
void AddSysfs(AdapterInfo& info, const QString& sysRoot, const QString& ttyName) {
  const QString device = sysRoot + QStringLiteral("/class/tty/") + ttyName + QStringLiteral("/device");
  if (!QFileInfo::exists(device)) return;
  // The driver entry is a link whose target ends in the driver's name: .../drivers/ftdi_sio gives
  // ftdi_sio.
  const QString driver = QFileInfo(device + QStringLiteral("/driver")).symLinkTarget();
  if (!driver.isEmpty() && info.driver.isEmpty()) info.driver = QFileInfo(driver).fileName();
  bool ok = false;
  const int latency = ReadSysText(device + QStringLiteral("/latency_timer")).toInt(&ok);
  if (ok) info.latencyTimerMs = latency;
}

}  // namespace

AdapterInfo DescribeAdapter(const QString& portName, const QString& sysRoot) {
  AdapterInfo info;
  const QString device = DevicePath(portName);
  // A link such as /dev/serial/by-id/... names the tty it points to.
  const QString canonical = QFileInfo(device).canonicalFilePath();
  // The canonical path is empty when the device does not exist; the unresolved path then still
  // gives a name to look up.
  const QString resolved = canonical.isEmpty() ? device : canonical;
  const QString ttyName = QFileInfo(resolved).fileName();
  const bool pseudo = resolved.startsWith(QStringLiteral("/dev/pts/"));
  for (const QSerialPortInfo& port : QSerialPortInfo::availablePorts()) {
    // Either match is enough: a by-id link differs from the listed location, but its resolved
    // name, such as ttyUSB0, still matches.
    if (port.systemLocation() != device && port.portName() != ttyName) continue;
    info.description = port.description();
    info.manufacturer = port.manufacturer();
    if (port.hasVendorIdentifier()) info.vendorId = port.vendorIdentifier();
    if (port.hasProductIdentifier()) info.productId = port.productIdentifier();
    info.serialNumber = port.serialNumber();
    break;
  }
#ifdef Q_OS_LINUX
  if (!pseudo && !ttyName.isEmpty()) AddSysfs(info, sysRoot, ttyName);
#else
  Q_UNUSED(sysRoot);
#endif
  // A serial number or latency timer alone does not count as known, so the note hides them.
  const bool known = !info.description.isEmpty() || !info.manufacturer.isEmpty() ||
                     info.vendorId || !info.driver.isEmpty();
  if (pseudo)
    info.note = portName + QStringLiteral(" is a pseudo-terminal: there is no adapter behind it");
  else if (!known)
    info.note = QStringLiteral("the system tells nothing of the adapter behind ") + portName;
  return info;
}

QString AdapterText(const AdapterInfo& a) {
  if (!a.note.isEmpty()) return a.note;
  QStringList name;
  if (!a.manufacturer.isEmpty()) name << a.manufacturer;
  if (!a.description.isEmpty() && a.description != a.manufacturer) name << a.description;
  QStringList facts;
  // Pads to four hex digits, as USB ids are usually written: 1027 becomes 0403.
  auto hex = [](quint16 v) { return QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0')); };
  if (a.vendorId && a.productId) facts << hex(*a.vendorId) + QLatin1Char(':') + hex(*a.productId);
  if (!a.serialNumber.isEmpty()) facts << QStringLiteral("serial ") + a.serialNumber;
  if (!a.driver.isEmpty()) facts << QStringLiteral("driver ") + a.driver;
  if (a.latencyTimerMs)
    facts << (*a.latencyTimerMs == 1 ? QStringLiteral("latency timer 1 ms")
                                     : QStringLiteral("latency timer %1 ms, not 1 ms").arg(*a.latencyTimerMs));
  QString text = name.isEmpty() ? QStringLiteral("adapter") : name.join(QLatin1Char(' '));
  if (!facts.isEmpty()) text += QStringLiteral(" (") + facts.join(QStringLiteral(", ")) + QLatin1Char(')');
  return text;
}

}  // namespace dorvane
