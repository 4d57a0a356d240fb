// Who may use the web page and its API: where it listens, the access token,
// and the checks against other sites acting through a visitor's browser.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <optional>

#include "drive_service/outcome.h"

namespace dorvane::web {

struct ListenAddress {
  QHostAddress address{QHostAddress::LocalHost};
  quint16 port = 0;
};

// "[ADDR:]PORT": PORT alone listens on 127.0.0.1; ADDR is an IPv4 address,
// an IPv6 address in brackets, or "localhost"; anything else fails, saying
// so.
[[nodiscard]] Result<ListenAddress> ParseListen(const QString& text);

// A token shorter than this is refused: it stands between the network and
// the drives.
inline constexpr int kMinTokenLength = 16;

// The token is the file's first line, without surrounding blanks. Fails when
// the file cannot be read or the token is too short or not printable.
[[nodiscard]] Result<QByteArray> ReadTokenFile(const QString& path);

// Compares in a time that depends on neither the contents nor the lengths.
bool TokenMatches(const QByteArray& given, const QByteArray& expected);

// The token as sent: "Authorization: Bearer <token>". Nothing when the header
// is absent or of another scheme.
std::optional<QByteArray> BearerToken(const QByteArray& authorization);

// Whether a Host header names this machine's loopback: "localhost",
// 127.0.0.0/8 or [::1], with or without a port. A server on loopback that
// asks no token answers no other name, so that a site whose name is made to
// point at 127.0.0.1 cannot read or drive it.
bool IsLoopbackHost(const QByteArray& host);

// Whether an Origin header, when there is one, is the server's own (the
// scheme and the Host the request was sent to). Browsers send Origin with
// every cross-site POST and fetch.
bool OriginMatchesHost(const QByteArray& origin, const QByteArray& host);

}  // namespace dorvane::web
