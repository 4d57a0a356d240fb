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
  waiting_.emplace_back(&c, std::move(answer));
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
  if (lastVersion_ != version_) {
    Scan();
    return;
  }
  const auto waiting = std::move(waiting_);
  waiting_.clear();
  for (const auto& [c, answer] : waiting)
    if (c) answer(*c, *last_);
}

}  // namespace dorvane::web
