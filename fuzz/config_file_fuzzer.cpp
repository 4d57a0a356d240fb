// libFuzzer target: dorvane-serve's config file, as arbitrary bytes in a real
// file read through the real option parser. Beyond what the sanitizers catch:
// a refusal is one line that names the program, what is accepted holds only
// what serving can use, and writing the accepted options out as a config file
// and reading that back gives the same options.
#include <QFile>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>

#include "headless/serve_options.h"
#include "qt_fuzz_support.h"
#include "serial_port/qt_serial_port.h"

namespace {

using dorvane::fuzz::Broken;

// Quoted, so that blanks at the ends are kept; the reader takes off one pair
// of quotes, and a value holds no line end.
QByteArray Line(const QString& key, const QString& value) {
  return (key + QStringLiteral(" = \"") + value + QStringLiteral("\"\n")).toUtf8();
}

QString ListenText(const dorvane::web::ListenAddress& listen) {
  const QString address = listen.address.protocol() == QAbstractSocket::IPv6Protocol
                              ? QStringLiteral("[%1]").arg(listen.address.toString())
                              : listen.address.toString();
  return QStringLiteral("%1:%2").arg(address, QString::number(listen.port));
}

QByteArray Written(const dorvane::ServeOptions& o) {
  QByteArray text = "# written back\n";
  text += Line(QStringLiteral("port"), o.port);
  text += Line(QStringLiteral("baud"), QString::number(o.baudRate));
  for (int d = 0; d < dorvane::kDriveSlots; ++d)
    if (!o.drives[static_cast<std::size_t>(d)].isEmpty())
      text += Line(QStringLiteral("drive%1").arg(d), o.drives[static_cast<std::size_t>(d)]);
  text += Line(QStringLiteral("trace"), o.trace ? QStringLiteral("yes") : QStringLiteral("no"));
  if (o.listen) text += Line(QStringLiteral("listen"), ListenText(*o.listen));
  if (!o.tokenFile.isEmpty()) text += Line(QStringLiteral("token_file"), o.tokenFile);
  if (!o.imagesDir.isEmpty()) text += Line(QStringLiteral("images"), o.imagesDir);
  return text;
}

bool Same(const dorvane::ServeOptions& a, const dorvane::ServeOptions& b) {
  if (a.port != b.port || a.baudRate != b.baudRate || a.drives != b.drives || a.trace != b.trace ||
      a.tokenFile != b.tokenFile || a.imagesDir != b.imagesDir || a.listen.has_value() != b.listen.has_value())
    return false;
  return !a.listen || (a.listen->address == b.listen->address && a.listen->port == b.listen->port);
}

dorvane::Result<dorvane::ServeRequest> ParseFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
    Broken("cannot write the config file in the work folder");
  file.close();
  return dorvane::ParseServeOptions({QStringLiteral("dorvane-serve"), QStringLiteral("--config"), path});
}

void Check(const QByteArray& bytes) {
  const QString path = QString::fromStdString((dorvane::fuzz::WorkFolder() / "serve.conf").string());
  const dorvane::Result<dorvane::ServeRequest> parsed = ParseFile(path, bytes);
  if (!parsed.ok()) {
    const std::string& why = parsed.error();
    if (why.rfind("dorvane-serve: ", 0) != 0 || why.size() == 15) Broken("refusal without its reason: " + why);
    if (why.find('\n') != std::string::npos) Broken("refusal of more than one line: " + why);
    return;
  }
  if (parsed->action != dorvane::ServeRequest::Action::kServe) Broken("a config file asked for more than serving");
  const dorvane::ServeOptions& o = parsed->options;
  if (o.port.isEmpty()) Broken("accepted without a port");
  if (dorvane::BaudIndexForRate(o.baudRate) < 0) Broken("a rate outside the table");
  for (const QString& drive : o.drives)
    if (!drive.isEmpty() && !drive.startsWith(u'/')) Broken("an image path that is not absolute");
  if (o.listen) {
    if (o.listen->port == 0) Broken("listening on port 0");
    if (!o.listen->address.isLoopback() && o.tokenFile.isEmpty()) Broken("beyond loopback without a token");
    if (o.imagesDir.isEmpty()) Broken("the web page without its folder");
  }

  const QByteArray again = Written(o);
  const dorvane::Result<dorvane::ServeRequest> back = ParseFile(path, again);
  if (!back.ok()) Broken("written back, refused: " + back.error() + "\n" + again.toStdString());
  if (!Same(o, back->options)) Broken("written back, read otherwise:\n" + again.toStdString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Check(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  return 0;
}
