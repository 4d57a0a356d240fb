// One client's connection to the web server: HTTP/1.1 requests one after
// another, each read, handed to the handler and answered before the next is
// read. Everything is bounded: the head's size and the time it may take, a
// body's pace, an answer's pace, and what is held in memory (a body goes to
// its reader as it comes, and is not read while the reader is behind; a
// streamed answer is taken from its source a chunk at a time as the client
// takes it; an event stream keeps only its latest unsent event). Deadlines
// measure the client only: while the server's own side is behind, they wait.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "web/http_request.h"

class QTcpSocket;

namespace dorvane::web {

class HttpConnection;

using HeaderList = std::vector<std::pair<QByteArray, QByteArray>>;

struct HttpTimeouts {
  int headMs = 10000;      // from the first byte of a request to its blank line
  int keepAliveMs = 10000; // an idle connection between requests
  int bodyIdleMs = 10000;  // a body that stops coming
  int writeIdleMs = 30000; // an answer the client stops taking
  int lingerMs = 2000;     // reading what a client still sends after a refusal
};

// Takes a request's body as it arrives.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // A piece of the body. False when the reader has given up; it has then
  // answered the request, and the rest of the body is not read.
  virtual bool Take(HttpConnection& connection, QByteArrayView bytes) = 0;
  // The whole body is in: answer now or later.
  virtual void Finish(HttpConnection& connection) = 0;
};

// Gives a streamed answer's bytes, which may become ready later than they
// are asked for (read off the event loop).
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // The answer's head has gone; from now on the source calls
  // connection.StreamReady() whenever bytes become ready after Take found
  // none.
  virtual void Start(HttpConnection& connection) = 0;
  // At most max bytes, in order: empty when none are ready yet. Fails when
  // no more will come (the file shrank or could not be read).
  virtual Result<QByteArray> Take(qint64 max) = 0;
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // A request's head is in. Answer it, or accept its body with AcceptBody.
  virtual void HeadReceived(HttpConnection& connection) = 0;
};

class HttpConnection : public QObject {
  Q_OBJECT

 public:
  // Takes the socket.
  HttpConnection(QTcpSocket* socket, HttpHandler& handler, const HttpTimeouts& timeouts,
                 QObject* parent = nullptr);
  ~HttpConnection() override;

  [[nodiscard]] const HttpRequest& request() const { return request_; }

  // Reads the body into the reader (once the handler has checked its size).
  void AcceptBody(std::unique_ptr<BodyReader> reader);
  // The reader is behind: no more of the body is read until ResumeBody, and
  // the client, held back by TCP meanwhile, is given no deadline.
  void PauseBody();
  void ResumeBody();

  void Respond(int status, const QByteArray& contentType, const QByteArray& body,
               const HeaderList& extra = {});
  // An answer of length bytes taken from source as the client takes them.
  void RespondStream(int status, const QByteArray& contentType, qint64 length,
                     std::unique_ptr<StreamSource> source, const HeaderList& extra = {});
  // The stream's source has bytes ready.
  void StreamReady();
  // A server-sent event stream; the connection stays in it until it closes.
  void BeginEvents();
  // Sends one event, or keeps it while the client is behind: a newer one
  // replaces it, so a slow client gets the latest, not a backlog.
  void SendEvent(const QByteArray& event);
  // A keep-alive comment, only when nothing waits to be sent.
  void SendComment();
  [[nodiscard]] bool inEvents() const { return state_ == State::kEvents; }
  // Between requests: waiting for a head, reading one, or lingering after
  // the last answer. Nothing of the server's is under way.
  [[nodiscard]] bool betweenRequests() const {
    return state_ == State::kHead || state_ == State::kLinger;
  }
  // Closes the connection at once, whatever it was doing.
  void Abort();

  // {"error": message}, the form of every refusal.
  void RespondError(int status, const QString& message, const HeaderList& extra = {});

  static QByteArray ReasonPhrase(int status);

 signals:
  void closed(dorvane::web::HttpConnection* connection);

 private:
  enum class State { kHead, kBody, kWaiting, kWriting, kEvents, kLinger, kClosed };

  void OnReadyRead();
  void OnBytesWritten();
  void OnDeadline();
  void TakeHead();
  void TakeBody();
  void FeedStream();
  void Finished();
  void StartLinger();
  void Close();
  void WriteHead(int status, const QByteArray& contentType, std::optional<qint64> length,
                 const HeaderList& extra);
  void Enter(State state, int deadlineMs);

  QTcpSocket* socket_;
  HttpHandler& handler_;
  HttpTimeouts timeouts_;
  State state_ = State::kHead;
  HttpRequest request_;
  QByteArray in_;
  qint64 bodyLeft_ = 0;
  bool bodyRead_ = true;  // the whole body of the request has been taken
  bool bodyPaused_ = false;
  std::unique_ptr<BodyReader> reader_;
  std::unique_ptr<StreamSource> source_;
  qint64 sourceLeft_ = 0;
  QByteArray pendingEvent_;
  bool headStarted_ = false;
  bool headOnly_ = false;  // a HEAD request: answers go without their bodies
  QTimer deadline_;
};

}  // namespace dorvane::web
