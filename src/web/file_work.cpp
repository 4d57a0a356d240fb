/*
 * Moves file reads and writes to a thread pool and brings their results back to the event loop.
 * OrderedWork is the base of both transfers: it runs one step at a time and queues each report to
 * the loop, so the transfers' own counters are touched only there and need no lock.
 * ReadAheadStream refills its chunks as they are taken, and WriteBehindBody pauses the body when
 * too many bytes wait.
 */
#include "web/file_work.h"

#include <algorithm>
#include <span>

#include "drive_service/write_gate.h"
#include "web/image_folder.h"

namespace dorvane::web {

OrderedWork::OrderedWork(QThreadPool& pool, QObject& loop)
    : queue_(std::make_shared<Queue>(pool)), loop_(loop) {}

// A step already running finishes, but its report sees ended and is skipped. The steps share
// ownership of the queue, so it outlives this object.
OrderedWork::~OrderedWork() { queue_->ended = true; }

void OrderedWork::Push(std::function<void()> step) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->steps.push_back(std::move(step));
    if (queue_->scheduled) return;
    queue_->scheduled = true;
  }
  queue_->pool.start([queue = queue_] { RunNext(queue); });
}

void OrderedWork::RunNext(const std::shared_ptr<Queue>& queue) {
  std::deque<std::function<void()>> dropped;
  std::function<void()> step;
  {
    std::lock_guard lock(queue->mutex);
    if (queue->ended) {
      // What the steps hold goes here, on the pool, not on the loop.
      dropped.swap(queue->steps);
      queue->scheduled = false;
      return;
    }
    // There is a step here: a job is started only after a push or when steps remain, and scheduled
    // keeps a second job from taking it.
    step = std::move(queue->steps.front());
    queue->steps.pop_front();
  }
  step();
  // Releases what the step captured while still on the pool, before the next step can start.
  step = nullptr;
  {
    // Finding the queue empty and clearing scheduled happen under one lock, so a concurrent Push
    // either leaves its step for this job to see or starts a job itself.
    std::lock_guard lock(queue->mutex);
    if (queue->steps.empty()) {
      queue->scheduled = false;
      return;
    }
  }
  queue->pool.start([queue] { RunNext(queue); });
}

ReadAheadStream::ReadAheadStream(std::shared_ptr<ConsistentImageReader> reader, QThreadPool& pool,
                                 QObject& loop)
    : reader_(std::move(reader)), size_(reader_->size()), work_(pool, loop) {}

void ReadAheadStream::Start(HttpConnection& connection) {
  connection_ = &connection;
  ReadAhead();
}

Result<QByteArray> ReadAheadStream::Take(qint64 max) {
  if (!failure_.ok()) return failure_;
  // Empty means nothing has arrived yet; the report of a read calls StreamReady.
  if (ready_.empty()) return QByteArray();
  QByteArray chunk;
  if (ready_.front().size() <= max) {
    chunk = std::move(ready_.front());
    ready_.pop_front();
  } else {
    chunk = ready_.front().left(max);
    ready_.front().remove(0, max);
  }
  ReadAhead();
  return chunk;
}

void ReadAheadStream::ReadAhead() {
  // With 150000 bytes, Start asks for two chunks of 65536. The last, of 18928, is asked for once a
  // whole chunk has been taken; a chunk taken in part still counts.
  while (failure_.ok() && asked_ < size_ &&
         static_cast<int>(ready_.size()) + reading_ < kReadAheadChunks) {
    const qint64 n = std::min(kFileChunk, size_ - asked_);
    asked_ += n;
    ++reading_;
    work_.Run(
        [reader = reader_, n]() -> Result<QByteArray> {
          QByteArray chunk(n, Qt::Uninitialized);
          const std::span<std::uint8_t> into(reinterpret_cast<std::uint8_t*>(chunk.data()),
                                             static_cast<std::size_t>(n));
          const Result<std::size_t> got = reader->ReadNext(into);
          if (!got.ok()) return got.status();
          if (*got != into.size()) return Status::Failure("the file shrank while it was read");
          return chunk;
        },
        [this](const Result<QByteArray>& chunk) {
          --reading_;
          if (chunk.ok())
            ready_.push_back(*chunk);
          else
            failure_ = chunk.status();
          connection_->StreamReady();
        });
  }
}

WriteBehindBody::WriteBehindBody(std::shared_ptr<NewImage> image, qint64 maxBehind, QThreadPool& pool,
                                 QObject& loop, Finished finished)
    : image_(std::move(image)), maxBehind_(maxBehind), finished_(std::move(finished)), work_(pool, loop) {}

bool WriteBehindBody::Take(HttpConnection& c, QByteArrayView bytes) {
  if (failed_) return false;
  const qint64 n = bytes.size();
  behind_ += n;
  // The write runs after this call returns, so the step gets its own copy of the bytes.
  work_.Run(
      // Once a write has failed the upload is refused, and the image writes
      // none of the rest.
      [image = image_, chunk = bytes.toByteArray()] {
        return image->Write(chunk.constData(), chunk.size());
      },
      [this, &c, n](const Status& written) { Written(c, n, written); });
  if (behind_ > maxBehind_) c.PauseBody();
  return true;
}

void WriteBehindBody::Finish(HttpConnection& c) {
  bodyIn_ = true;
  // With writes still waiting, Written calls finished_ after the last one instead. An empty body
  // finishes here at once.
  if (behind_ == 0 && !failed_) finished_(c, image_);
}

void WriteBehindBody::Written(HttpConnection& c, qint64 bytes, const Status& written) {
  behind_ -= bytes;
  // Later reports only lower the count, so the 507 is sent once.
  if (failed_) return;
  if (!written.ok()) {
    failed_ = true;
    c.RespondError(507,
                   QStringLiteral("Cannot write the image: %1").arg(QString::fromStdString(written.error())));
    return;
  }
  if (bodyIn_) {
    if (behind_ == 0) finished_(c, image_);
    return;
  }
  if (behind_ <= maxBehind_) c.ResumeBody();
}

}  // namespace dorvane::web
