// The file side of downloads and uploads, off the event loop: nothing the
// loop runs waits for a disk, so a slow disk slows only the client whose file
// it is. Each transfer's file work runs on the server's thread pool a step at
// a time, in order, and reports back on the loop; what it holds is bounded.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "web/http_connection.h"

namespace dorvane {
class ConsistentImageReader;
}

namespace dorvane::web {

class NewImage;

// What a download reads at a time, and how many such chunks it reads ahead.
inline constexpr qint64 kFileChunk = 64 * 1024;
inline constexpr int kReadAheadChunks = 2;

// Shares object and deletes it on pool when its last holder lets go, which
// may be on the loop: closing a file, or removing one, may wait for the disk.
// The pool must outlive every holder.
template <typename T>
std::shared_ptr<T> DeletedOnPool(std::unique_ptr<T> object, QThreadPool& pool) {
  return std::shared_ptr<T>(object.release(), [&pool](T* p) { pool.start([p] { delete p; }); });
}

// The steps of one transfer's file work: each runs on the pool after the
// one before has ended, then its report runs on the loop (in loop's thread).
// One step per pool job, so that transfers take turns. Destroyed, it drops
// the steps not yet begun and every report not yet made; loop must outlive
// the pool's work.
class OrderedWork {
 public:
  OrderedWork(QThreadPool& pool, QObject& loop);
  ~OrderedWork();
  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  // Runs report(step()) : step on the pool, report on the loop.
  template <typename Step, typename Report>
  void Run(Step step, Report report) {
    Push([queue = queue_, loop = &loop_, step = std::move(step), report = std::move(report)] {
      auto result = step();
      QMetaObject::invokeMethod(
          loop,
          [queue, report, result = std::move(result)] {
            if (!queue->ended) report(result);
          },
          Qt::QueuedConnection);
    });
  }

 private:
  struct Queue {
    explicit Queue(QThreadPool& p) : pool(p) {}
    QThreadPool& pool;
    std::mutex mutex;
    std::deque<std::function<void()>> steps;
    bool scheduled = false;  // a pool job is queued or running for the steps
    std::atomic<bool> ended{false};
  };

  void Push(std::function<void()> step);
  static void RunNext(const std::shared_ptr<Queue>& queue);

  std::shared_ptr<Queue> queue_;
  QObject& loop_;
};

// A download's bytes: read in order by a consistent reader on the pool,
// at most kReadAheadChunks chunks ahead of what the client has taken.
class ReadAheadStream : public StreamSource {
 public:
  // reader is held only by this and its steps, and deleted on the pool.
  ReadAheadStream(std::shared_ptr<ConsistentImageReader> reader, QThreadPool& pool, QObject& loop);

  void Start(HttpConnection& connection) override;
  Result<QByteArray> Take(qint64 max) override;

 private:
  void ReadAhead();

  std::shared_ptr<ConsistentImageReader> reader_;
  const qint64 size_;
  HttpConnection* connection_ = nullptr;
  std::deque<QByteArray> ready_;
  int reading_ = 0;        // chunks asked of the pool, not yet here
  qint64 asked_ = 0;       // bytes asked of the pool so far
  Status failure_;         // of a read; no more are asked for after one
  OrderedWork work_;  // declared last, so that it goes first, and its reports with it
};

// An upload's body, written to its new image on the pool in order. While
// more than maxBehind bytes wait to be written the body is not read; a write
// that fails answers 507 at once. When all is written, finished is called
// with the image to put in place.
class WriteBehindBody : public BodyReader {
 public:
  using Finished = std::function<void(HttpConnection&, const std::shared_ptr<NewImage>&)>;
  // image is held only by this and its steps, and deleted on the pool.
  WriteBehindBody(std::shared_ptr<NewImage> image, qint64 maxBehind, QThreadPool& pool, QObject& loop,
                  Finished finished);

  bool Take(HttpConnection& connection, QByteArrayView bytes) override;
  void Finish(HttpConnection& connection) override;

 private:
  void Written(HttpConnection& connection, qint64 bytes, const Status& written);

  std::shared_ptr<NewImage> image_;
  const qint64 maxBehind_;
  Finished finished_;
  qint64 behind_ = 0;  // bytes taken, not yet written
  bool bodyIn_ = false;
  bool failed_ = false;
  OrderedWork work_;  // declared last, so that it goes first, and its reports with it
};

}  // namespace dorvane::web
