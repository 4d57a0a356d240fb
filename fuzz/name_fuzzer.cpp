// libFuzzer target: the path and name decoder, from the bytes a client puts
// in a URL or a JSON body to the file a name resolves to. The input is taken
// both ways: as a percent-encoded path segment (as in /api/images/NAME), and
// as the inside of a JSON string ({"name": "..."}). Beyond what the
// sanitizers catch, it checks that:
// - a segment decodes exactly when its escapes are whole and its bytes are
//   UTF-8 (by a table of its own, not the program's), to those bytes;
// - the path splits at its slashes only, never at encoded ones;
// - a name that is accepted is a plain file name: not empty, no '/', '\',
//   NUL or control character, not hidden (so never "." or ".."), at most
//   255 bytes of UTF-8 that decode back to the very same name, and it
//   resolves to that file directly inside the folder, never elsewhere.
//
// The folder lives on a tmpfs (/dev/shm, or the folder in DORVANE_FUZZ_DIR),
// with an image, a link to it, a link out of it and a subfolder.
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>

#include "temp_dir.h"
#include "web/http_request.h"
#include "web/image_folder.h"

namespace dorvane::fuzz {
namespace {

[[noreturn]] void Violation(std::string_view invariant, const QByteArray& detail) {
  std::fprintf(stderr, "\n*** dorvane invariant violated: %.*s\n*** %s\n",
               static_cast<int>(invariant.size()), invariant.data(), detail.toPercentEncoding().constData());
  std::abort();
}

void Expect(bool holds, std::string_view invariant, const QByteArray& detail) {
  if (!holds) Violation(invariant, detail);
}

// Well-formed UTF-8 as the Unicode standard tables it: each lead byte and
// the range its second byte must fall in.
bool WellFormedUtf8(const QByteArray& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
  const qsizetype n = bytes.size();
  const auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
  for (qsizetype i = 0; i < n;) {
    const unsigned char b = p[i];
    // The sequence's length, and the range of its second byte.
    struct Lead {
      unsigned char from, to;
      int length;
      unsigned char lo, hi;
    };
    static constexpr Lead kLeads[] = {
        {0x00, 0x7F, 1, 0x80, 0xBF}, {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF},
        {0xE1, 0xEC, 3, 0x80, 0xBF}, {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF},
        {0xF0, 0xF0, 4, 0x90, 0xBF}, {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
    };
    const Lead* lead = nullptr;
    for (const Lead& l : kLeads)
      if (in(b, l.from, l.to)) lead = &l;
    if (!lead) return false;
    const int length = lead->length;
    const unsigned char lo = lead->lo;
    const unsigned char hi = lead->hi;
    if (n - i < length) return false;
    if (length > 1 && !in(p[i + 1], lo, hi)) return false;
    for (int k = 2; k < length; ++k)
      if (!in(p[i + k], 0x80, 0xBF)) return false;
    i += length;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The segment's bytes, or nothing when an escape is broken.
std::optional<QByteArray> PercentDecoded(const QByteArray& segment) {
  QByteArray out;
  for (qsizetype i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    if (i + 2 >= segment.size()) return std::nullopt;
    const int hi = HexValue(segment[i + 1]);
    const int lo = HexValue(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

struct Folder {
  testing::TempDir dir{[] {
    if (const char* at = std::getenv("DORVANE_FUZZ_DIR")) return std::filesystem::path(at);
    if (std::filesystem::is_directory("/dev/shm")) return std::filesystem::path("/dev/shm");
    return std::filesystem::temp_directory_path();
  }()};
  std::unique_ptr<web::ImageFolder> folder;

  Folder() {
    std::ofstream(dir.path() / "a.dsk") << "image";
    std::filesystem::create_symlink("a.dsk", dir.path() / "in-link");
    std::filesystem::create_symlink("/etc/passwd", dir.path() / "out-link");
    std::filesystem::create_directory(dir.path() / "sub");
    folder = std::make_unique<web::ImageFolder>(QString::fromStdString(dir.path().string()));
    if (!folder->status().ok()) Violation("the folder is usable", QByteArray::fromStdString(dir.path().string()));
  }
};

Folder& TheFolder() {
  static Folder f;
  return f;
}

void CheckName(const QString& name, const char* from) {
  if (!web::CheckImageName(name).ok()) {
    // Refused names resolve to nothing.
    Expect(TheFolder().folder->Free(name).lookup == web::Lookup::kBadName, "a refused name is refused by Free",
           name.toUtf8());
    Expect(TheFolder().folder->Existing(name).lookup == web::Lookup::kBadName,
           "a refused name is refused by Existing", name.toUtf8());
    return;
  }
  const QByteArray utf8 = name.toUtf8();
  const QByteArray detail = QByteArray(from) + ": " + utf8;
  Expect(!name.isEmpty(), "an accepted name is not empty", detail);
  Expect(!name.startsWith(u'.'), "an accepted name is not hidden, nor . or ..", detail);
  for (QChar c : name) {
    Expect(c != u'/' && c != u'\\', "an accepted name has no slash", detail);
    Expect(c.unicode() >= 0x20 && c.unicode() != 0x7F, "an accepted name has no control character or NUL", detail);
  }
  Expect(WellFormedUtf8(utf8), "an accepted name is UTF-8", detail);
  Expect(QString::fromUtf8(utf8) == name, "an accepted name is stored under itself", detail);
  Expect(utf8.size() <= 255, "an accepted name is at most 255 bytes", detail);

  const QString& folder = TheFolder().folder->path();
  const web::Resolved free = TheFolder().folder->Free(name);
  Expect(free.lookup == web::Lookup::kFound || free.lookup == web::Lookup::kTaken, "Free takes an accepted name",
         detail);
  if (free.lookup == web::Lookup::kFound) {
    Expect(QFile::encodeName(free.path) == QFile::encodeName(folder) + '/' + utf8,
           "a new image goes directly into the folder under its name", detail);
    Expect(QFileInfo(free.path).absolutePath() == folder, "a new image's folder is the folder", detail);
  }
  const web::Resolved existing = TheFolder().folder->Existing(name);
  if (existing.lookup == web::Lookup::kFound) {
    Expect(existing.path.startsWith(folder + u'/') && !existing.path.mid(folder.size() + 1).contains(u'/'),
           "an image found is directly inside the folder", detail + " -> " + existing.path.toUtf8());
  }
}

void CheckSegment(const QByteArray& segment) {
  const Result<QString> decoded = web::DecodeSegment(segment);
  const std::optional<QByteArray> bytes = PercentDecoded(segment);
  const bool wellFormed = bytes && WellFormedUtf8(*bytes);
  Expect(decoded.ok() == wellFormed, "a segment decodes exactly when it is well formed", segment);
  if (!decoded.ok()) return;
  Expect(decoded->toUtf8() == *bytes, "a segment decodes to its bytes", segment);
  CheckName(*decoded, "path");
}

void CheckPath(const QByteArray& input) {
  const QByteArray path = "/api/images/" + input;
  const Result<std::vector<QString>> segments = web::PathSegments(path);
  const QList<QByteArray> parts = path.split('/');
  bool all = true;
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const std::optional<QByteArray> bytes = PercentDecoded(parts[i]);
    all = all && bytes && WellFormedUtf8(*bytes);
  }
  Expect(segments.ok() == all, "a path decodes exactly when each segment does", input);
  if (segments.ok())
    Expect(static_cast<qsizetype>(segments->size()) == parts.size() - 1, "a path splits at its slashes only",
           input);
}

void CheckJson(const QByteArray& input) {
  const QByteArray body = "{\"name\":\"" + input + "\"}";
  // As the server: a body that is not UTF-8 is refused before it is read.
  Expect(web::IsUtf8(body) == WellFormedUtf8(body), "the body's UTF-8 check is right", input);
  if (!web::IsUtf8(body)) return;
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  if (!doc.isObject()) return;
  const QJsonValue name = doc.object().value(QStringLiteral("name"));
  if (name.isString()) CheckName(name.toString(), "json");
}

}  // namespace
}  // namespace dorvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dorvane::fuzz;
  if (size > 4096) return 0;
  const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  if (!input.contains('/')) CheckSegment(input);
  CheckPath(input);
  CheckJson(input);
  return 0;
}
