/*
 * Parses and checks the text that decides who reaches the web server: the listen address, the
 * token file, and the Authorization, Host and Origin headers. The functions share no state and
 * need no order of calls. The two that read settings return a value or a failure with a message
 * for the user, while the header checks answer without giving a reason. Host and Origin are
 * compared in lower case; a token keeps its case.
 */
#include "web/access.h"

#include <QCryptographicHash>
#include <QFile>

namespace dorvane::web {

Result<ListenAddress> ParseListen(const QString& text) {
  const Status bad =
      Status::Failure(QStringLiteral("cannot listen on \"%1\": expected [ADDR:]PORT").arg(text));
  ListenAddress out;
  QString portText = text;
  if (text.startsWith(u'[')) {
    const qsizetype close = text.indexOf(u']');
    // "[::1]:8080" has close at 4, so the address is "::1" and the port text starts at close + 2.
    // The size test comes first because text[close + 1] must exist.
    if (close < 0 || close + 1 >= text.size() || text[close + 1] != u':') return bad;
    if (!out.address.setAddress(text.mid(1, close - 1)) ||
        out.address.protocol() != QAbstractSocket::IPv6Protocol)
      return bad;
    portText = text.mid(close + 2);
  } else if (const qsizetype colon = text.lastIndexOf(u':'); colon >= 0) {
    const QString host = text.left(colon);
    if (host.contains(u':')) return bad;  // IPv6 needs brackets
    if (host == QLatin1String("localhost"))
      out.address = QHostAddress(QHostAddress::LocalHost);
    else if (!out.address.setAddress(host) ||
             out.address.protocol() != QAbstractSocket::IPv4Protocol)
      return bad;
    portText = text.mid(colon + 1);
  }
  bool ok = false;
  const uint port = portText.toUInt(&ok);
  // toUInt also takes a sign or surrounding blanks, so "+80" would pass as 80 without this check.
  // An empty port has already failed in toUInt.
  for (QChar c : portText)
    if (!c.isDigit()) ok = false;
  if (!ok || port == 0 || port > 65535)
    return Status::Failure(
        QStringLiteral("cannot listen on \"%1\": the port must be 1 to 65535").arg(text));
  out.port = static_cast<quint16>(port);
  return out;
}

Result<QByteArray> ReadTokenFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return Status::Failure(
        QStringLiteral("cannot read the token file %1: %2").arg(path, file.errorString()));
  QByteArray token = file.readLine(4096).trimmed();
  if (token.size() < kMinTokenLength)
    return Status::Failure(QStringLiteral("the token in %1 is shorter than %2 characters")
                       .arg(path, QString::number(kMinTokenLength)));
  for (char c : token)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E)
      return Status::Failure(
          QStringLiteral("the token in %1 must be printable ASCII without blanks").arg(path));
  return token;
}

bool TokenMatches(const QByteArray& given, const QByteArray& expected) {
  // Digests of equal length, compared without an early exit: neither the
  // length nor the first differing byte shows in the time taken.
  const QByteArray a = QCryptographicHash::hash(given, QCryptographicHash::Sha256);
  const QByteArray b = QCryptographicHash::hash(expected, QCryptographicHash::Sha256);
  // Both digests are 32 bytes, so a's size bounds b too. Any differing bit stays set in diff to
  // the end.
  unsigned diff = 0;
  for (qsizetype i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

std::optional<QByteArray> BearerToken(const QByteArray& authorization) {
  const QByteArray scheme = "bearer ";
  // The scheme matches in any case, and something must follow it. Only the prefix is lowered, so
  // the token comes back as sent.
  if (authorization.size() <= scheme.size() ||
      authorization.left(scheme.size()).toLower() != scheme)
    return std::nullopt;
  return authorization.mid(scheme.size()).trimmed();
}

namespace {

// The host part of a Host header, without the port; IPv6 keeps no brackets.
std::optional<QString> HostPart(const QByteArray& host) {
  const QString h = QString::fromLatin1(host).trimmed().toLower();
  if (h.isEmpty()) return std::nullopt;
  if (h.startsWith(u'[')) {
    const qsizetype close = h.indexOf(u']');
    if (close < 0) return std::nullopt;
    const QString rest = h.mid(close + 1);
    if (!rest.isEmpty() && !rest.startsWith(u':')) return std::nullopt;
    return h.mid(1, close - 1);
  }
  // "localhost:8080" gives "localhost". IPv6 without brackets is cut at its first colon: "::1"
  // gives an empty name, which IsLoopbackHost refuses.
  const qsizetype colon = h.indexOf(u':');
  return colon < 0 ? h : h.left(colon);
}

}  // namespace

bool IsLoopbackHost(const QByteArray& host) {
  const std::optional<QString> name = HostPart(host);
  if (!name) return false;
  if (*name == QLatin1String("localhost")) return true;
  QHostAddress address;
  // Only a literal address counts: "127.0.0.1.evil.example" is a name.
  if (!address.setAddress(*name)) return false;
  return address.isLoopback();
}

bool OriginMatchesHost(const QByteArray& origin, const QByteArray& host) {
  if (origin.isEmpty()) return true;
  // The host keeps its port, so a page on another port of the same machine does not match. An
  // Origin of "null" fails as well.
  const QByteArray h = host.trimmed().toLower();
  const QByteArray o = origin.trimmed().toLower();
  return !h.isEmpty() && (o == "http://" + h || o == "https://" + h);
}

}  // namespace dorvane::web
