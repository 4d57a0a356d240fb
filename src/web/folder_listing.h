// The images folder's listing, scanned off the event loop and kept. A request
// is answered from the last scan at once when that scan began less than a
// second before and this server has changed nothing in the folder since;
// otherwise when the first scan ends that began after the server's last
// change before the request, so that others' changes show within a second of
// a request and the server's own in the next listing, and changes that never
// stop make no one wait for good. One scan at a time however many ask; a
// change by this server starts one; nothing runs while nobody asks.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "web/http_connection.h"
#include "web/image_folder.h"

namespace dorvane::web {

class FolderListing : public QObject {
  Q_OBJECT

 public:
  using Answer = std::function<void(HttpConnection&, const std::vector<ImageEntry>&)>;

  // folder and pool must outlive the scans: the owner waits for the pool
  // before they go.
  FolderListing(const ImageFolder& folder, QThreadPool& pool, QObject* parent = nullptr);

  // Calls answer with a recent listing, on the loop: at once, or after a
  // scan unless the connection has closed by then.
  void Get(HttpConnection& c, Answer answer);
  // The server has added, renamed or removed something in the folder.
  void Changed();

  // A scan is at most this old when a request is answered without waiting.
  static constexpr int kFreshMs = 1000;

 private:
  void Scan();
  void Scanned(std::vector<ImageEntry> entries);

  const ImageFolder& folder_;
  QThreadPool& pool_;
  int version_ = 0;  // of the folder as this server has changed it
  std::optional<std::vector<ImageEntry>> last_;
  int lastVersion_ = 0;
  QElapsedTimer lastBegan_;
  bool scanning_ = false;
  int scanVersion_ = 0;
  QElapsedTimer scanBegan_;
  struct Waiting {
    QPointer<HttpConnection> connection;
    Answer answer;
    int asked = 0;  // the folder's version when the request came
  };
  std::vector<Waiting> waiting_;
};

}  // namespace dorvane::web
