/*
 * Runs one client connection as a state machine on the event loop. A head is gathered in in_ and
 * handed to the handler in kWaiting; a body the handler accepts flows through TakeBody to the
 * reader, after which the connection waits again. An answer moves it to kWriting, where
 * bytesWritten signals pull further chunks until all is sent and Finished goes back to kHead or
 * lingers. A single timer serves the states in turn, and Close is the one way into kClosed.
 */
#include "web/http_connection.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <algorithm>

#include <sys/socket.h>

namespace dorvane::web {

namespace {

// What one pass reads of a body or a file, and how far a streamed answer may
// run ahead of the client.
constexpr qint64 kChunk = 64 * 1024;
constexpr qint64 kEventBacklog = 64 * 1024;

}  // namespace

HttpConnection::HttpConnection(QTcpSocket* socket, HttpHandler& handler,
                               const HttpTimeouts& timeouts, QObject* parent)
    : QObject(parent), socket_(socket), handler_(handler), timeouts_(timeouts) {
  socket_->setParent(this);
  // Qt stops reading from the system at this much, so a client that sends
  // while it is not being read pushes back on itself, not on our memory.
  socket_->setReadBufferSize(kChunk);
  deadline_.setSingleShot(true);
  connect(&deadline_, &QTimer::timeout, this, &HttpConnection::OnDeadline);
  connect(socket_, &QTcpSocket::readyRead, this, &HttpConnection::OnReadyRead);
  connect(socket_, &QTcpSocket::bytesWritten, this, &HttpConnection::OnBytesWritten);
  connect(socket_, &QTcpSocket::disconnected, this, &HttpConnection::Close);
  connect(socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) { Close(); });
  Enter(State::kHead, timeouts_.keepAliveMs);
  // Bytes that arrived before readyRead was connected raise no new signal, so a first read is
  // queued by hand.
  QMetaObject::invokeMethod(this, &HttpConnection::OnReadyRead, Qt::QueuedConnection);
}

HttpConnection::~HttpConnection() = default;

// A deadline of zero or less stops the timer, so that a state without one does not inherit what
// was left of the previous state's.
void HttpConnection::Enter(State state, int deadlineMs) {
  state_ = state;
  if (deadlineMs > 0)
    deadline_.start(deadlineMs);
  else
    deadline_.stop();
}

// Also called through the queue, by which time the state may have moved on; the switch makes such
// a late call harmless.
void HttpConnection::OnReadyRead() {
  switch (state_) {
    case State::kHead:
      TakeHead();
      break;
    case State::kBody:
      TakeBody();
      break;
    case State::kEvents:
    case State::kLinger:
      // Nothing more is wanted from this client.
      socket_->skip(socket_->bytesAvailable());
      break;
    case State::kWaiting:
    case State::kWriting:
    case State::kClosed:
      // Left in the socket until this answer is done.
      break;
  }
}

void HttpConnection::TakeHead() {
  // Reads up to one byte over the limit: that extra byte lets ParseHead tell a head that is too
  // large from one that is unfinished. With 16380 bytes held, at most 5 more are read. Bytes past
  // the head stay in in_, for TakeBody or the next request.
  if (in_.size() <= kMaxHeadBytes) in_ += socket_->read(kMaxHeadBytes + 1 - in_.size());
  if (in_.isEmpty()) return;
  // Started once a request, at its first bytes; later bytes do not restart it, so a head sent in
  // small drops still has to end in time.
  if (!headStarted_) {
    headStarted_ = true;
    deadline_.start(timeouts_.headMs);
  }
  const Result<HeadParse> parsed = ParseHead(in_, request_);
  if (!parsed.ok()) {
    // After a malformed head nobody can tell where the next request begins, so the connection is
    // not used again.
    request_.keepAlive = false;
    // The parse may have failed after the method was stored, and a HEAD request must get no body
    // even with an error.
    headOnly_ = request_.method == "HEAD";
    RespondError(400, QStringLiteral("Malformed request: %1").arg(QString::fromStdString(parsed.error())));
    return;
  }
  switch (*parsed) {
    case HeadParse::kNeedMore:
      return;
    case HeadParse::kTooLarge:
      request_.keepAlive = false;
      RespondError(431, QStringLiteral("The request head is over %1 bytes").arg(kMaxHeadBytes));
      return;
    case HeadParse::kDone:
      break;
  }
  headStarted_ = false;
  headOnly_ = request_.method == "HEAD";
  bodyLeft_ = request_.bodyLength();
  // A chunked body is not taken, so it counts as unread, and WriteHead then closes the connection
  // after the answer.
  bodyRead_ = bodyLeft_ == 0 && !request_.chunked;
  // Entered before the handler is called, because it may answer or accept the body from inside
  // HeadReceived, and AcceptBody, RespondStream and BeginEvents work in kWaiting only.
  Enter(State::kWaiting, 0);
  handler_.HeadReceived(*this);
}

void HttpConnection::AcceptBody(std::unique_ptr<BodyReader> reader) {
  if (state_ != State::kWaiting || request_.chunked) return;
  reader_ = std::move(reader);
  bodyPaused_ = false;
  // The go-ahead is pointless when the whole body came along with the head: with a length of 10
  // and 10 bytes in in_, none is sent.
  if (request_.expectContinue && bodyLeft_ > in_.size())
    socket_->write("HTTP/1.1 100 Continue\r\n\r\n");
  Enter(State::kBody, timeouts_.bodyIdleMs);
  // Body bytes already in in_ will cause no readyRead, so the first pass is made here. A body of
  // length zero goes straight to Finish.
  TakeBody();
}

void HttpConnection::TakeBody() {
  // The state is tested on each round because the reader may answer or abort from inside Take. For
  // a body of 100000 bytes with 300 in in_, the pieces are 300, then at most 65536, then the rest.
  while (state_ == State::kBody) {
    if (bodyLeft_ == 0) {
      bodyRead_ = true;
      // Back to kWaiting first, so that the reader can answer from inside Finish. It stays alive
      // until Finished or Close, and so may also answer later.
      Enter(State::kWaiting, 0);
      reader_->Finish(*this);
      return;
    }
    // Tested after the end of the body, so a reader that pauses on the last piece still gets its
    // Finish.
    if (bodyPaused_) return;
    QByteArray chunk;
    if (!in_.isEmpty()) {
      // No more than the body's own bytes are taken; what follows belongs to the next request.
      chunk = in_.left(std::min<qint64>(bodyLeft_, in_.size()));
      in_.remove(0, chunk.size());
    } else {
      chunk = socket_->read(std::min(bodyLeft_, kChunk));
      if (chunk.isEmpty()) return;
    }
    bodyLeft_ -= chunk.size();
    // Restarted before the reader is called: if it pauses from inside Take, PauseBody's stop must
    // come last.
    deadline_.start(timeouts_.bodyIdleMs);
    if (!reader_->Take(*this, chunk)) return;
  }
}

void HttpConnection::PauseBody() {
  if (state_ != State::kBody) return;
  bodyPaused_ = true;
  deadline_.stop();
}

void HttpConnection::ResumeBody() {
  if (state_ != State::kBody || !bodyPaused_) return;
  bodyPaused_ = false;
  deadline_.start(timeouts_.bodyIdleMs);
  // Not from inside the reader's own call.
  QMetaObject::invokeMethod(this, &HttpConnection::OnReadyRead, Qt::QueuedConnection);
}

QByteArray HttpConnection::ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Status";
  }
}

void HttpConnection::WriteHead(int status, const QByteArray& contentType,
                               std::optional<qint64> length, const HeaderList& extra) {
  QByteArray h = "HTTP/1.1 " + QByteArray::number(status) + ' ' + ReasonPhrase(status) + "\r\n";
  if (!contentType.isEmpty()) h += "Content-Type: " + contentType + "\r\n";
  if (length) h += "Content-Length: " + QByteArray::number(*length) + "\r\n";
  // No CORS headers, ever: other sites' pages may not read these answers.
  h += "Cache-Control: no-store\r\n"
       "X-Content-Type-Options: nosniff\r\n"
       "X-Frame-Options: DENY\r\n"
       "Referrer-Policy: no-referrer\r\n"
       "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
       "form-action 'none'\r\n";
  for (const auto& [name, value] : extra) h += name + ": " + value + "\r\n";
  // The connection can carry another request only if both sides agree, the whole body was taken
  // and the answer's length was given; without a length, closing is what marks its end. Clearing
  // keepAlive makes Finished act as the client was told.
  if (!request_.keepAlive || !bodyRead_ || !length) {
    request_.keepAlive = false;
    h += "Connection: close\r\n";
  }
  h += "\r\n";
  socket_->write(h);
}

void HttpConnection::Respond(int status, const QByteArray& contentType, const QByteArray& body,
                             const HeaderList& extra) {
  // An error may be sent while the head or body is still being read. In the other states the call
  // does nothing, so a second answer cannot mix with the first.
  if (state_ != State::kHead && state_ != State::kBody && state_ != State::kWaiting) return;
  WriteHead(status, contentType, body.size(), extra);
  if (!headOnly_) socket_->write(body);
  // Nothing is to be streamed, so OnBytesWritten ends the answer as soon as the socket's buffer is
  // empty.
  sourceLeft_ = 0;
  Enter(State::kWriting, timeouts_.writeIdleMs);
}

void HttpConnection::RespondError(int status, const QString& message, const HeaderList& extra) {
  const QJsonObject o{{QStringLiteral("error"), message}};
  Respond(status, "application/json", QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n', extra);
}

void HttpConnection::RespondStream(int status, const QByteArray& contentType, qint64 length,
                                   std::unique_ptr<StreamSource> source, const HeaderList& extra) {
  if (state_ != State::kWaiting) return;
  WriteHead(status, contentType, length, extra);
  // Set before Start, since the source may call StreamReady from inside it, and that is ignored
  // outside kWriting.
  Enter(State::kWriting, timeouts_.writeIdleMs);
  if (headOnly_) {
    sourceLeft_ = 0;
    return;
  }
  source_ = std::move(source);
  sourceLeft_ = length;
  source_->Start(*this);
  FeedStream();
}

void HttpConnection::StreamReady() {
  if (state_ == State::kWriting && source_) FeedStream();
}

void HttpConnection::FeedStream() {
  // One chunk a call, and none while a full chunk is still unsent, so less than 128 KiB waits in
  // the socket. A stream of 100000 bytes with all its data ready goes as 65536 and 34464.
  if (sourceLeft_ <= 0 || socket_->bytesToWrite() >= kChunk) return;
  const Result<QByteArray> chunk = source_->Take(std::min(sourceLeft_, kChunk));
  if (!chunk.ok()) {
    // The file shrank under us: the client must not take a short answer for
    // a whole one, and closing early is the only way left to say so.
    socket_->abort();
    Close();
    return;
  }
  if (chunk->isEmpty()) {
    // Waiting for our own disk, not for the client.
    if (socket_->bytesToWrite() == 0) deadline_.stop();
    return;
  }
  sourceLeft_ -= chunk->size();
  socket_->write(*chunk);
  // Runs again if it was stopped while the disk was behind. A running one is left alone: new data
  // from us is no progress by the client.
  if (!deadline_.isActive()) deadline_.start(timeouts_.writeIdleMs);
}

void HttpConnection::BeginEvents() {
  if (state_ != State::kWaiting) return;
  request_.keepAlive = false;
  WriteHead(200, "text/event-stream", std::nullopt, {});
  if (headOnly_) {
    sourceLeft_ = 0;
    Enter(State::kWriting, timeouts_.writeIdleMs);
    return;
  }
  // No deadline for a quiet stream; one runs only while the client leaves bytes untaken.
  Enter(State::kEvents, 0);
  socket_->skip(socket_->bytesAvailable());
}

void HttpConnection::SendEvent(const QByteArray& event) {
  if (state_ != State::kEvents) return;
  if (socket_->bytesToWrite() > kEventBacklog) {
    pendingEvent_ = event;
    // Not restarted when already running, or frequent events would keep putting off the end of a
    // client that takes nothing.
    if (!deadline_.isActive()) deadline_.start(timeouts_.writeIdleMs);
    return;
  }
  // An older event still kept must not go out after this newer one.
  pendingEvent_.clear();
  socket_->write(event);
}

void HttpConnection::SendComment() {
  if (state_ == State::kEvents && socket_->bytesToWrite() == 0) socket_->write(":\n\n");
}

void HttpConnection::OnBytesWritten() {
  switch (state_) {
    case State::kWriting:
      deadline_.start(timeouts_.writeIdleMs);
      FeedStream();
      // FeedStream may have closed the connection, so the state is tested again.
      if (state_ == State::kWriting && sourceLeft_ <= 0 && socket_->bytesToWrite() == 0) Finished();
      break;
    case State::kEvents:
      if (!pendingEvent_.isEmpty() && socket_->bytesToWrite() <= kEventBacklog) {
        socket_->write(pendingEvent_);
        pendingEvent_.clear();
      }
      if (socket_->bytesToWrite() > 0)
        deadline_.start(timeouts_.writeIdleMs);
      else
        deadline_.stop();
      break;
    default:
      break;
  }
}

// Reached from OnBytesWritten once the answer has left the socket's buffer. in_ is kept, as it may
// hold the start of the next request.
void HttpConnection::Finished() {
  reader_.reset();
  source_.reset();
  if (request_.keepAlive && bodyRead_) {
    request_ = HttpRequest{};
    headOnly_ = false;
    Enter(State::kHead, timeouts_.keepAliveMs);
    // A next request may already be here.
    QMetaObject::invokeMethod(this, &HttpConnection::OnReadyRead, Qt::QueuedConnection);
    return;
  }
  StartLinger();
}

// Closing at once while the client still sends would reset the connection,
// and the client could lose the answer it has not read yet: stop sending,
// then read and drop what still comes for a short while.
void HttpConnection::StartLinger() {
  // Dropping input does not restart this timer, so a client that goes on sending is cut off by
  // OnDeadline.
  Enter(State::kLinger, timeouts_.lingerMs);
  ::shutdown(static_cast<int>(socket_->socketDescriptor()), SHUT_WR);
  socket_->skip(socket_->bytesAvailable());
}

void HttpConnection::Abort() {
  if (state_ == State::kClosed) return;
  socket_->abort();
  Close();
}

void HttpConnection::OnDeadline() {
  socket_->abort();
  Close();
}

void HttpConnection::Close() {
  if (state_ == State::kClosed) return;
  // Set first, because aborting the socket or a slot on closed may call back into here, and the
  // second call must do nothing. The socket's signals are cut before its abort for the same
  // reason, and deletion is deferred because callers are still running inside this object.
  state_ = State::kClosed;
  deadline_.stop();
  reader_.reset();
  source_.reset();
  socket_->disconnect(this);
  socket_->abort();
  emit closed(this);
  deleteLater();
}

}  // namespace dorvane::web
