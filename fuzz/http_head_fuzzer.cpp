// libFuzzer target: the HTTP request head parser, which every byte a client
// sends meets before any token is asked for. An input is one byte that
// chooses how the rest arrives, then the bytes of a connection. They are
// parsed as the connection does (never more than the head limit held, every
// head taken off the front in turn), once all at once and once in pieces.
// Beyond what the sanitizers catch, it checks that:
// - the outcome does not depend on how the bytes arrived;
// - "need more" leaves the buffer as it was, within the limit;
// - a head is taken only when well formed, whole and within the limit, and
//   what was taken stands in the bytes as sent;
// - a parsed request written out again parses to the same request.
#include <QByteArray>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_request.h"

namespace dorvane::fuzz {
namespace {

using web::HeadParse;
using web::HttpRequest;
using web::kMaxHeadBytes;

[[noreturn]] void Violation(std::string_view invariant, const QByteArray& detail) {
  std::fprintf(stderr, "\n*** dorvane invariant violated: %.*s\n*** %s\n",
               static_cast<int>(invariant.size()), invariant.data(), detail.toPercentEncoding(" :/").constData());
  std::abort();
}

void Expect(bool holds, std::string_view invariant, const QByteArray& detail = {}) {
  if (!holds) Violation(invariant, detail);
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(const QByteArray& s) {
  if (s.isEmpty()) return false;
  for (char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// What one parse came to, comparable between the two ways of arriving.
struct Outcome {
  enum Kind { kRequest, kRefused, kTooLarge } kind = kRefused;
  HttpRequest request;
  qsizetype consumed = 0;  // bytes of the stream taken by this head

  bool operator==(const Outcome& o) const {
    if (kind != o.kind || consumed != o.consumed) return false;
    if (kind != kRequest) return true;
    const HttpRequest& a = request;
    const HttpRequest& b = o.request;
    return a.method == b.method && a.target == b.target && a.path == b.path &&
           a.minorVersion == b.minorVersion && a.headers == b.headers &&
           a.contentLength == b.contentLength && a.keepAlive == b.keepAlive &&
           a.expectContinue == b.expectContinue && a.chunked == b.chunked;
  }
};

void CheckRequest(const HttpRequest& r, const QByteArray& taken) {
  Expect(IsToken(r.method), "the method is a token", r.method);
  Expect(!r.target.isEmpty() && r.target[0] == '/', "the target is a path", r.target);
  for (char c : r.target) {
    const auto u = static_cast<unsigned char>(c);
    Expect(u > 0x20 && u < 0x7F, "the target is visible ASCII", r.target);
  }
  const qsizetype query = r.target.indexOf('?');
  Expect(r.path == (query < 0 ? r.target : r.target.left(query)), "the path is the target before '?'", r.target);
  Expect(r.minorVersion == 0 || r.minorVersion == 1, "HTTP/1.0 or HTTP/1.1");
  if (r.minorVersion == 0) Expect(!r.keepAlive, "HTTP/1.0 gets one request a connection");
  if (r.minorVersion == 1) Expect(r.has("host"), "HTTP/1.1 names its Host");
  Expect(static_cast<int>(r.headers.size()) <= web::kMaxHeaderFields, "at most the header limit");
  for (const auto& [name, value] : r.headers) {
    Expect(IsToken(name) && name == name.toLower(), "a header name is a lower-case token", name);
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      Expect((u >= 0x20 || u == '\t') && u != 0x7F, "a header value holds no control characters", value);
    }
    Expect(value == value.trimmed(), "a header value has no surrounding blanks", value);
  }
  if (r.contentLength) Expect(*r.contentLength >= 0, "a length is not negative");
  Expect(!(r.chunked && r.contentLength), "never both a length and a transfer coding");
  // The request line stands at the front of what was taken, after the blank
  // lines that may come first.
  qsizetype start = 0;
  while (start < taken.size() && (taken[start] == '\r' || taken[start] == '\n')) ++start;
  const QByteArray line = r.method + ' ' + r.target + " HTTP/1." + QByteArray::number(r.minorVersion);
  Expect(taken.mid(start).startsWith(line + '\n') || taken.mid(start).startsWith(line + "\r\n"),
         "the request line is the one sent", taken.left(200));
  Expect(taken.endsWith("\n\n") || taken.endsWith("\n\r\n"), "a head ends with an empty line", taken.right(8));
}

// The request written out plainly; it must parse to itself.
void CheckRoundTrip(const HttpRequest& r) {
  QByteArray again = r.method + ' ' + r.target + " HTTP/1." + QByteArray::number(r.minorVersion) + "\r\n";
  for (const auto& [name, value] : r.headers) again += name + ": " + value + "\r\n";
  again += "\r\n";
  if (again.size() > kMaxHeadBytes) return;
  HttpRequest parsed;
  const Result<HeadParse> result = web::ParseHead(again, parsed);
  Expect(result.ok() && *result == HeadParse::kDone && again.isEmpty(), "a request written out parses again");
  Outcome a{Outcome::kRequest, r, 0};
  Outcome b{Outcome::kRequest, parsed, 0};
  Expect(a == b, "a request written out parses to itself", r.target);
}

// Parses the stream as a connection does, pieces arriving as sizes says
// (an empty sizes: everything at once), until a refusal or the end.
std::vector<Outcome> ParseStream(const QByteArray& stream, const std::vector<qsizetype>& sizes) {
  std::vector<Outcome> out;
  QByteArray in;
  qsizetype arrived = 0;   // of the stream, in the socket
  qsizetype read = 0;      // of the stream, taken into in
  qsizetype consumed = 0;  // of the stream, taken off as heads
  std::size_t piece = 0;
  for (;;) {
    if (sizes.empty()) {
      arrived = stream.size();
    } else if (piece < sizes.size() && read == arrived) {
      arrived = std::min(stream.size(), arrived + sizes[piece++]);
    } else if (read == arrived) {
      arrived = stream.size();
    }
    // As the connection reads: never past the head limit.
    if (in.size() <= kMaxHeadBytes) {
      const qsizetype take = std::min(arrived - read, kMaxHeadBytes + 1 - in.size());
      in += stream.mid(read, take);
      read += take;
    }
    if (in.isEmpty() && read == stream.size()) return out;
    const QByteArray before = in;
    HttpRequest request;
    const Result<HeadParse> result = web::ParseHead(in, request);
    if (!result.ok()) {
      Expect(!result.error().empty(), "a refusal says why");
      out.push_back(Outcome{Outcome::kRefused, {}, 0});
      return out;
    }
    switch (*result) {
      case HeadParse::kNeedMore:
        Expect(in == before, "waiting for more leaves the buffer alone");
        Expect(in.size() <= kMaxHeadBytes, "waiting for more only within the limit");
        if (read == stream.size()) return out;
        continue;
      case HeadParse::kTooLarge:
        out.push_back(Outcome{Outcome::kTooLarge, {}, 0});
        return out;
      case HeadParse::kDone: {
        const qsizetype taken = before.size() - in.size();
        Expect(before.mid(taken) == in, "a head is taken off the front");
        // Counted in the stream, from the end of the head before: blank
        // lines dropped by earlier calls count too.
        const qsizetype end = read - in.size();
        Expect(taken > 0 && end - consumed <= kMaxHeadBytes, "a head is taken whole and within the limit");
        CheckRequest(request, stream.mid(consumed, end - consumed));
        CheckRoundTrip(request);
        consumed = end;
        out.push_back(Outcome{Outcome::kRequest, std::move(request), consumed});
        break;
      }
    }
  }
}

}  // namespace
}  // namespace dorvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dorvane::fuzz;
  if (size < 1) return 0;
  const QByteArray stream(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  // Pieces of a few bytes (some dozens for a long stream, so that an input
  // stays quick), or of thousands, drawn from the first byte.
  std::vector<qsizetype> sizes;
  unsigned seed = data[0];
  const qsizetype span = (data[0] & 0x80) ? 4096 : std::max<qsizetype>(64, stream.size() / 16);
  for (qsizetype total = 0; total < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    const qsizetype n = 1 + static_cast<qsizetype>((seed >> 8) % static_cast<unsigned>(span));
    sizes.push_back(n);
    total += n;
  }
  const std::vector<Outcome> whole = ParseStream(stream, {});
  const std::vector<Outcome> pieces = ParseStream(stream, sizes);
  Expect(whole == pieces, "the outcome does not depend on how the bytes arrive",
         "heads " + QByteArray::number(static_cast<qsizetype>(whole.size())) + " and " +
             QByteArray::number(static_cast<qsizetype>(pieces.size())));
  return 0;
}
