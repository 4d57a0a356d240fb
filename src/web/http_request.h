// The head of an HTTP/1.1 request, parsed strictly: what the program's own
// small server needs and nothing it would have to guess at.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "drive_service/outcome.h"

namespace dorvane::web {

// A head larger than this is refused before it is parsed; blank lines
// before a request count towards it.
inline constexpr qsizetype kMaxHeadBytes = 16 * 1024;
inline constexpr int kMaxHeaderFields = 64;

struct HttpRequest {
  QByteArray method;  // "GET", "POST", ...
  QByteArray target;  // as sent: "/api/images/a%20b.dsk?x"
  QByteArray path;    // the target without its query, still percent-encoded
  int minorVersion = 1;
  // Names in lower case, values without surrounding blanks, in order.
  std::vector<std::pair<QByteArray, QByteArray>> headers;
  std::optional<qint64> contentLength;
  bool keepAlive = true;
  bool expectContinue = false;
  bool chunked = false;  // a Transfer-Encoding was given; the body is not taken
  QByteArray body;       // when the body is kept in memory

  // The first value of the header, empty when there is none.
  [[nodiscard]] QByteArray header(const QByteArray& lowerName) const;
  [[nodiscard]] bool has(const QByteArray& lowerName) const;
  [[nodiscard]] qint64 bodyLength() const { return contentLength.value_or(0); }
};

enum class HeadParse {
  kNeedMore,  // no blank line yet, and the buffer is within the limit; it is
              // left as it is
  kDone,      // the head is parsed and removed from the buffer
  kTooLarge,  // no end of the head within kMaxHeadBytes
};

// Takes a request head from the front of buffer: how far it has come, or,
// for a head that is not well formed, what was wrong with it.
[[nodiscard]] Result<HeadParse> ParseHead(QByteArray& buffer, HttpRequest& request);

// Whether bytes are well-formed UTF-8: no overlong forms, no surrogates, no
// code point above U+10FFFF.
[[nodiscard]] bool IsUtf8(QByteArrayView bytes);

// Percent-decodes one path segment. Fails when an escape is broken or the
// result is not valid UTF-8.
[[nodiscard]] Result<QString> DecodeSegment(const QByteArray& segment);

// The path split at '/', each segment percent-decoded; an encoded slash stays
// inside its segment, so a name can never become a path. Fails when a
// segment does not decode.
[[nodiscard]] Result<std::vector<QString>> PathSegments(const QByteArray& path);

}  // namespace dorvane::web
