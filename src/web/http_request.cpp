/*
 * Turns the raw bytes at the front of a buffer into an HttpRequest, and a request's path into
 * decoded names. ParseHead finds the end of the head, cuts it from the buffer, checks the request
 * line and each field, and last reads the fields that decide the body's length and the
 * connection's life. PathSegments works on the resulting path, splitting before it decodes and
 * relying on IsUtf8 for the outcome. Whatever could be read in two ways is refused with a reason.
 */
#include "web/http_request.h"

#include <QString>
#include <QByteArrayList>
#include <cctype>

namespace dorvane::web {

namespace {

// Compared by range, not with isalpha, whose answer depends on the locale.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(const QByteArray& s) {
  if (s.isEmpty()) return false;
  for (char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// Field values may hold visible characters, blanks and bytes above 0x7F.
bool IsFieldValue(const QByteArray& s) {
  for (char c : s) {
    // Where char is signed, bytes above 0x7F are negative and would pass for control characters
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}

// Blanks, control characters and bytes outside ASCII are refused; a client has to percent-encode
// them.
bool IsTargetChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F;
}

std::optional<qint64> ParseLength(const QByteArray& s) {
  // Fifteen digits stay far below the limit of qint64, so the sum cannot overflow. "0042" gives
  // 42, while "", "+5" and "-1" are refused.
  if (s.isEmpty() || s.size() > 15) return std::nullopt;
  qint64 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Matches whole list items whatever their case: "keep-alive, Close" holds "close". The token
// itself must be given in lower case.
bool HasToken(const QByteArray& list, const QByteArray& lowerToken) {
  for (const QByteArray& part : list.split(','))
    if (part.trimmed().toLower() == lowerToken) return true;
  return false;
}

}  // namespace

// Names are stored in lower case and compared exactly, so the argument must be lower case too. An
// empty result can also mean a header with an empty value; has() tells the two apart.
QByteArray HttpRequest::header(const QByteArray& lowerName) const {
  for (const auto& [name, value] : headers)
    if (name == lowerName) return value;
  return {};
}

bool HttpRequest::has(const QByteArray& lowerName) const {
  for (const auto& h : headers)
    if (h.first == lowerName) return true;
  return false;
}

Result<HeadParse> ParseHead(QByteArray& buffer, HttpRequest& request) {
  // Blank lines before a request are allowed and skipped, but only as many
  // as a head may hold: a client that sends nothing else is told so at once.
  qsizetype start = 0;
  while (start < buffer.size() && (buffer[start] == '\r' || buffer[start] == '\n')) ++start;
  if (start > kMaxHeadBytes) return Status::Failure("too many blank lines before the request");
  if (start == buffer.size()) return HeadParse::kNeedMore;

  // The head ends at the first empty line; lines may end in CRLF or LF.
  qsizetype end = -1;
  qsizetype headLength = 0;
  // The earliest match wins, whichever form it has. In "A\\r\\n\\r\\n" the first form matches at 1
  // and the third at 2, so the head ends at 1 and 5 bytes are removed. A CRLF line followed by a
  // bare LF is found by the second form.
  for (const QByteArray& blank : {QByteArray("\r\n\r\n"), QByteArray("\n\n"), QByteArray("\n\r\n")}) {
    const qsizetype at = buffer.indexOf(blank, start);
    if (at >= 0 && (end < 0 || at < end)) {
      end = at;
      headLength = at + blank.size();
    }
  }
  // 16384 bytes without a blank line may still become a head; one more cannot.
  if (end < 0) return buffer.size() > kMaxHeadBytes ? HeadParse::kTooLarge : HeadParse::kNeedMore;
  if (headLength > kMaxHeadBytes) return HeadParse::kTooLarge;

  // Copied out before the removal below shifts the buffer.
  const QByteArray head = buffer.mid(start, end - start);
  // A CR belongs to a CRLF and nowhere else: a stray one before the line's
  // end would be taken into the blank line that ends the head.
  bool strayCr = false;
  for (qsizetype i = start; i < headLength; ++i)
    if (buffer[i] == '\r' && (i + 1 >= headLength || buffer[i + 1] != '\n')) strayCr = true;
  // Removed even if the head is then refused. After a good head the buffer starts with the body's
  // first byte.
  buffer.remove(0, headLength);
  if (strayCr) return Status::Failure("a CR that ends no line");

  QList<QByteArray> lines = head.split('\n');
  for (QByteArray& line : lines)
    if (line.endsWith('\r')) line.chop(1);

  request = HttpRequest{};
  const QList<QByteArray> parts = lines.front().split(' ');
  // Exactly two single spaces: "GET  / HTTP/1.1" splits into four parts and is refused.
  if (parts.size() != 3) return Status::Failure("malformed request line");
  request.method = parts[0];
  request.target = parts[1];
  if (!IsToken(request.method)) return Status::Failure("malformed method");
  if (request.target.isEmpty() || request.target[0] != '/')
    return Status::Failure("the target must be a path");
  for (char c : request.target)
    if (!IsTargetChar(c)) return Status::Failure("malformed target");
  if (parts[2] == "HTTP/1.1")
    request.minorVersion = 1;
  else if (parts[2] == "HTTP/1.0")
    request.minorVersion = 0;
  else
    return Status::Failure("unsupported HTTP version");
  const qsizetype query = request.target.indexOf('?');
  request.path = query < 0 ? request.target : request.target.left(query);

  // The first line is the request line and does not count as a field.
  if (lines.size() - 1 > kMaxHeaderFields) return Status::Failure("too many header fields");
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray& line = lines[i];
    if (line.startsWith(' ') || line.startsWith('\t'))
      return Status::Failure("folded header lines are not accepted");
    const qsizetype colon = line.indexOf(':');
    // Refuses both a missing colon (-1) and an empty name (0). A blank before the colon fails as
    // part of the name.
    if (colon <= 0) return Status::Failure("malformed header field");
    QByteArray name = line.left(colon);
    if (!IsToken(name)) return Status::Failure("malformed header name");
    // Split at the first colon only, so "Host: localhost:8080" keeps its port.
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (!IsFieldValue(value)) return Status::Failure("malformed header value");
    request.headers.emplace_back(name.toLower(), value);
  }

  for (const auto& [name, value] : request.headers) {
    if (name == "content-length") {
      const std::optional<qint64> length = ParseLength(value);
      if (!length) return Status::Failure("malformed Content-Length");
      // Repeating the same length is accepted; two different ones would leave the body's end in
      // doubt.
      if (request.contentLength && *request.contentLength != *length)
        return Status::Failure("conflicting Content-Length");
      request.contentLength = length;
    } else if (name == "transfer-encoding") {
      // Set whatever coding is named, since AcceptBody takes none of them.
      request.chunked = true;
    } else if (name == "connection") {
      if (HasToken(value, "close")) request.keepAlive = false;
    } else if (name == "expect") {
      if (value.toLower() != "100-continue") return Status::Failure("unsupported Expect");
      request.expectContinue = true;
    }
  }
  // Each gives its own end of the body, and choosing one would be a guess about where the next
  // request starts.
  if (request.chunked && request.contentLength)
    return Status::Failure("both Transfer-Encoding and Content-Length");
  if (request.minorVersion == 1 && !request.has("host")) return Status::Failure("no Host header");
  // HTTP/1.0 clients get one request a connection.
  if (request.minorVersion == 0) request.keepAlive = false;
  return HeadParse::kDone;
}

bool IsUtf8(QByteArrayView bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const qsizetype n = bytes.size();
  for (qsizetype i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the length, its bits and the least code point
    // that needs that length.
    int more = 0;
    char32_t cp = 0;
    char32_t least = 0;
    if ((b & 0xE0) == 0xC0) {
      more = 1;
      cp = b & 0x1F;
      least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      more = 2;
      cp = b & 0x0F;
      least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      more = 3;
      cp = b & 0x07;
      least = 0x10000;
    } else {
      return false;
    }
    // The sequence needs more + 1 bytes: a two-byte lead as the last byte leaves 1, which is not
    // enough.
    if (n - i <= more) return false;
    for (int k = 1; k <= more; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // C0 AF decodes to 0x2F, below the least 0x80 for two bytes, and is refused as overlong; E2 82
    // AC gives 0x20AC, above 0x800, and passes.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

Result<QString> DecodeSegment(const QByteArray& segment) {
  QByteArray raw;
  raw.reserve(segment.size());
  for (qsizetype i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      raw.append(segment[i]);
      continue;
    }
    // "%4" has size 2, so at i = 0 the test 2 >= 2 refuses it; "%41" passes.
    if (i + 2 >= segment.size()) return Status::Failure("a percent escape is cut short");
    bool ok = false;
    const int v = segment.mid(i + 1, 2).toInt(&ok, 16);
    // toInt alone would accept a sign, as in "%+5", so both characters are tested as hex digits.
    if (!ok || !std::isxdigit(static_cast<unsigned char>(segment[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(segment[i + 2])))
      return Status::Failure("a percent escape is not two hex digits");
    raw.append(static_cast<char>(v));
    i += 2;
  }
  // Checked once everything is decoded, because one character may be spread over several escapes,
  // as in "%C3%A9".
  if (!IsUtf8(raw)) return Status::Failure("a segment is not UTF-8");
  return QString::fromUtf8(raw);
}

// Splitting comes before decoding: "/api/a%2Fb" gives "api" and "a/b". Empty segments are kept, so
// "/a/" gives "a" and "". The path must start with '/', as ParseHead ensures, for the first part
// is dropped unseen.
Result<std::vector<QString>> PathSegments(const QByteArray& path) {
  std::vector<QString> out;
  QList<QByteArray> parts = path.split('/');
  // The leading '/' gives an empty first part.
  for (qsizetype i = 1; i < parts.size(); ++i) {
    Result<QString> s = DecodeSegment(parts[i]);
    if (!s.ok()) return s.status();
    out.push_back(std::move(s).value());
  }
  return out;
}

}  // namespace dorvane::web
