#include "web/folder_listing.h"

namespace dorvane::web {

FolderListing::FolderListing(const ImageFolder& folder, QThreadPool& pool, QObject* parent)
    : QObject(parent), folder_(folder), pool_(pool) {}

void FolderListing::Get(HttpConnection& c, Answer answer) {
  if (last_ && lastVersion_ == version_ && lastBegan_.elapsed() < kFreshMs) {
    answer(c, *last_);
    return;
  }
  // A scan under way began after the last one: it is recent enough, unless
  // the server has changed the folder since it began, and then another
  // follows it.
  waiting_.push_back({&c, std::move(answer), version_});
  Scan();
}

void FolderListing::Changed() {
  ++version_;
  Scan();
}

void FolderListing::Scan() {
  if (scanning_) return;
  scanning_ = true;
  scanVersion_ = version_;
  scanBegan_.start();
  pool_.start([this] {
    std::vector<ImageEntry> entries = folder_.List();
    QMetaObject::invokeMethod(
        this, [this, entries = std::move(entries)]() mutable { Scanned(std::move(entries)); }, Qt::QueuedConnection);
  });
}

void FolderListing::Scanned(std::vector<ImageEntry> entries) {
  scanning_ = false;
  last_ = std::move(entries);
  lastVersion_ = scanVersion_;
  lastBegan_ = scanBegan_;
  // Each request is answered by the first scan that began after the
  // server's changes that came before it: changes that go on all the time
  // make no one wait for good.
  std::vector<Waiting> answered;
  std::vector<Waiting> still;
  for (Waiting& w : waiting_) (w.asked <= lastVersion_ ? answered : still).push_back(std::move(w));
  waiting_ = std::move(still);
  if (lastVersion_ != version_ && !waiting_.empty()) Scan();
  for (const Waiting& w : answered)
    if (w.connection) w.answer(*w.connection, *last_);
}

}  // namespace dorvane::web
