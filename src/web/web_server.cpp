/*
 * Serves the web page and a JSON API over HTTP, through which a browser watches and changes the
 * drives and the images folder. HeadReceived checks a request and passes it to ServePage or,
 * through ServeApi, to one handler. File work goes to pool_ by OffLoop, and drive changes go to
 * session_ with a callback. The connections, paths being changed, lamps and version numbers have
 * no lock, so those callbacks must run on the event loop. Since a client may leave before its
 * answer is ready, late callbacks hold the connection by QPointer. Changes end in MarkChanged,
 * which leads through a throttle to Broadcast and the open event streams.
 */
#include "web/web_server.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QUrl>
#include <algorithm>
#include <memory>

#include "drive_service/write_gate.h"
#include "serving/serving_thread.h"
#include "web/file_work.h"
#include "web/line_json.h"

namespace dorvane::web {

namespace {

// Compact output has no line break of its own, since those inside strings are escaped, so the one
// added here is the only one. Events and Broadcast depend on that: they put a single "data: "
// before the whole text.
QByteArray Json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n'; }

void Reply(HttpConnection& c, int status, const QJsonObject& o) {
  c.Respond(status, "application/json", Json(o));
}

bool IsGet(const QByteArray& method) { return method == "GET" || method == "HEAD"; }

// Connections are counted by client: an IPv4 address, or an IPv6 /64.
QByteArray ClientOf(const QHostAddress& address) {
  // An IPv4 address mapped into IPv6 converts as well, so a client counts as the same one over
  // either kind of socket.
  bool v4 = false;
  const quint32 ip4 = address.toIPv4Address(&v4);
  if (v4) return "4:" + QByteArray::number(ip4);
  const Q_IPV6ADDR ip6 = address.toIPv6Address();
  // The first 8 bytes are the /64. One machine may use many addresses within its /64, and counting
  // whole addresses would make it look like many clients. The "4:" and "6:" in front keep the two
  // kinds of key apart.
  return "6:" + QByteArray(reinterpret_cast<const char*>(ip6.c), 8);
}

HeaderList Allow(const QByteArray& methods) { return {{"Allow", methods}}; }

// HTTP wants a 405 to name the methods that would work, hence the Allow header beside the text.
void WrongMethod(HttpConnection& c, const QByteArray& allowed) {
  c.RespondError(405,
                 QStringLiteral("Use %1 for %2")
                     .arg(QString::fromLatin1(allowed), QString::fromLatin1(c.request().path)),
                 Allow(allowed));
}

std::optional<int> DriveNumber(const QString& s) {
  // The highest drive is 15, so longer text cannot be a plain drive number: "007" is refused here
  // and never reaches ParseDriveNumber.
  if (s.size() > 2) return std::nullopt;
  return ParseDriveNumber(s.toStdString());
}

// An empty drive is protected by nobody.
QJsonValue ProtectedBy(Protection p) {
  switch (p) {
    case Protection::kUser: return QStringLiteral("user");
    case Protection::kFile: return QStringLiteral("file");
    // There is no default case, so a compiler that warns about missing cases points here when
    // Protection gains a value.
    case Protection::kNone: break;
  }
  return QJsonValue(QJsonValue::Null);
}

// A JSON integer, not a fraction or a string.
std::optional<qint64> Integer(const QJsonValue& v) {
  // isDouble is Qt's test for any JSON number, whole ones included. A missing key gives an
  // undefined value and so ends here too, which spares callers a separate test.
  if (!v.isDouble()) return std::nullopt;
  const double x = v.toDouble();
  // The cast drops the fraction and the comparison notices: 3.0 passes as 3, but 3.5 becomes 3,
  // differs and is refused.
  if (x != static_cast<double>(static_cast<qint64>(x))) return std::nullopt;
  return static_cast<qint64>(x);
}

// Content-Disposition for a name that may hold any UTF-8: a plain fallback
// and the exact name encoded.
QByteArray Attachment(const QString& name) {
  // Works on UTF-8 bytes, so a letter of two bytes becomes two underscores: "é.dsk" gives
  // "__.dsk". A quote or backslash would disturb the quoted string, a control character the header
  // line, and a percent sign could be read as the start of an encoded byte. Clients that know
  // filename* take the exact name from there.
  QByteArray plain;
  for (char c : name.toUtf8()) {
    const auto u = static_cast<unsigned char>(c);
    plain += (u >= 0x20 && u < 0x7F && c != '"' && c != '\\' && c != '%') ? c : '_';
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" +
         QUrl::toPercentEncoding(name);
}

// The "to" of {"to": "NEW"}, or nothing once the refusal is sent.
std::optional<QString> TargetName(HttpConnection& c, const QByteArray& body) {
  // Broken JSON gives a null document, for which isObject is false. Malformed text, an array, a
  // missing "to" and a "to" that is no string therefore all get the same 400. An empty string
  // passes here and is left to the folder's name check.
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  const QJsonValue to = doc.isObject() ? doc.object().value(QStringLiteral("to")) : QJsonValue();
  if (!to.isString()) {
    c.RespondError(400, QStringLiteral("Send {\"to\": \"<new name>\"}"));
    return std::nullopt;
  }
  return to.toString();
}

// Collects a whole body in memory and hands it on in Finish. It sets no limit of its own: WithBody
// compares the declared length with kMaxJsonBytes before it makes one, so use it only behind such
// a check.
class MemoryBody : public BodyReader {
 public:
  explicit MemoryBody(std::function<void(HttpConnection&, const QByteArray&)> then)
      : then_(std::move(then)) {}
  bool Take(HttpConnection&, QByteArrayView bytes) override {
    body_.append(bytes);
    return true;
  }
  void Finish(HttpConnection& c) override { then_(c, body_); }

 private:
  std::function<void(HttpConnection&, const QByteArray&)> then_;
  QByteArray body_;
};

// Milliseconds since the board last wrote a track of the drive's image;
// null when it has not since the image was loaded.
QJsonValue WrittenMsAgo(const DriveView& drives, int d, Clock::time_point now) {
  const std::optional<Clock::time_point> at = drives.lastWrite(d);
  if (!drives.DriveLoaded(d) || !at) return QJsonValue(QJsonValue::Null);
  // The caller read the clock before asking for the last write, so a write in between can be later
  // than now. The age is then held at 0 instead of going negative.
  const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(now - *at).count();
  return QJsonValue(static_cast<qint64>(std::max<std::chrono::milliseconds::rep>(0, ago)));
}

const char* PortState(const ServingThread& s) {
  // The order decides: an open port is "serving" whatever AwaitingPort says.
  if (s.PortOpen()) return "serving";
  if (s.AwaitingPort()) return "awaiting";
  return "closed";
}

}  // namespace

// Prepares everything but the listening, which waits for start(). Members are built in the order
// the class declares them, so options_ has to come before folder_, and folder_ before listing_, as
// each is made from the one before.
WebServer::WebServer(ServingThread& session, WebOptions options, QObject* parent)
    : QObject(parent),
      session_(session),
      options_(std::move(options)),
      folder_(options_.imagesDir),
      listing_(folder_, pool_) {
  // Every file operation of the web server runs here, a transfer's a step at
  // a time: enough threads that one slow file does not hold up the others.
  pool_.setMaxThreadCount(4);
  // Each start gives one broadcast; MarkChanged starts the timer again when the next one is due.
  broadcast_.setSingleShot(true);
  connect(&broadcast_, &QTimer::timeout, this, &WebServer::Broadcast);
  heartbeat_.setInterval(options_.heartbeatMs);
  connect(&heartbeat_, &QTimer::timeout, this, [this] {
    for (HttpConnection* c : eventStreams_) c->SendComment();
  });
  connect(&server_, &QTcpServer::newConnection, this, &WebServer::OnNewConnection);
  connect(&session_, &ServingThread::driveActivity, this, &WebServer::OnActivity);
  connect(&session_, &ServingThread::portServing, this, &WebServer::MarkChanged);
  connect(&session_, &ServingThread::portLost, this, &WebServer::MarkChanged);
  connect(&session_, &ServingThread::portFailed, this, &WebServer::MarkChanged);
  // Writes and frames awaited: the page asks before unloading a drive in use.
  connect(&session_, &ServingThread::stateChanged, this, &WebServer::MarkChanged);

  // These are all the files the page side can serve: ServePage looks up the client's path among
  // them and never opens anything by it. start() compares their number with 5, so a file added
  // here needs that number raised too.
  const std::pair<const char*, const char*> files[] = {
      {"/", "text/html; charset=utf-8"},
      {"/app.css", "text/css; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/line.js", "text/javascript; charset=utf-8"},
      {"/icon.svg", "image/svg+xml"},
  };
  for (const auto& [path, type] : files) {
    const QString resource = QStringLiteral(":/web") +
                             (QLatin1String(path) == QLatin1String("/") ? QStringLiteral("/index.html")
                                                                        : QString::fromLatin1(path));
    // A resource that does not open is just left out, since a constructor has no status to return;
    // start() then finds too few entries and reports it.
    QFile f(resource);
    if (f.open(QIODevice::ReadOnly)) page_.insert(QString::fromLatin1(path), {type, f.readAll()});
  }
}

WebServer::~WebServer() {
  // Before the members they use go; the file work they leave is dropped.
  const std::map<HttpConnection*, Peer> open = std::move(connections_);
  eventStreams_.clear();
  for (const auto& [c, peer] : open) {
    // Cut off before the delete, so that a closed signal sent on the way out does not run the
    // handler from OnNewConnection, which changes connections_ and eventStreams_.
    c->disconnect(this);
    delete c;
  }
  // Jobs in flight post back to this object; let them end first. The reports
  // they leave hold files that are closed on the pool, so the pool stays until
  // those are gone too.
  pool_.waitForDone();
  // The queued reports are thrown away without being run, so neither done nor after of an OffLoop
  // call happens for them.
  QCoreApplication::removePostedEvents(this);
  QCoreApplication::removePostedEvents(&listing_);
  pool_.waitForDone();
}

// Returns the first reason why the server cannot run, or an empty status once it listens.
// Listening comes last, so no client connects before the other checks have passed, and leftovers
// are removed before this server can have an upload of its own under way.
Status WebServer::start() {
  if (!folder_.status().ok()) return folder_.status();
  leftovers_ = folder_.RemoveLeftovers();
  // Without a token, whoever reaches the port may change drives and images, so only addresses of
  // this machine may go without one.
  if (!options_.listen.address.isLoopback() && !options_.token)
    return Status::Failure(QStringLiteral("listening on %1 needs an access token: only loopback addresses "
                                          "may go without one")
                               .arg(options_.listen.address.toString()));
  if (page_.size() != 5) return Status::Failure("the web page is missing from the program");
  if (!server_.listen(options_.listen.address, options_.listen.port))
    return Status::Failure(QStringLiteral("cannot listen on %1 port %2: %3")
                               .arg(options_.listen.address.toString(), QString::number(options_.listen.port),
                                    server_.errorString()));
  return {};
}

QString WebServer::url() const {
  QString host = options_.listen.address.toString();
  if (options_.listen.address.protocol() == QAbstractSocket::IPv6Protocol) host = u'[' + host + u']';
  // In one step: a scope id ("%0") in the address is no place for the port.
  return QStringLiteral("http://%1:%2/").arg(host, QString::number(port()));
}

void WebServer::OnNewConnection() {
  // Takes all connections that wait, not just one, since several may have arrived by the time this
  // slot runs.
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    const QByteArray client = ClientOf(socket->peerAddress());
    if (!MakeRoom(client)) {
      // Dropped without an HTTP answer, as no HttpConnection exists yet. The socket is a child of
      // server_ and would stay in memory until the server goes if it were not deleted here.
      socket->abort();
      socket->deleteLater();
      continue;
    }
    auto* c = new HttpConnection(socket, *this, options_.timeouts, this);
    // The serial only grows, so the lowest one is the oldest connection. A peer starts untrusted
    // and stays so until Authorized accepts its token.
    connections_.emplace(c, Peer{client, ++arrivals_, false});
    connect(c, &HttpConnection::closed, this, [this](HttpConnection* gone) {
      connections_.erase(gone);
      // The heartbeat runs only while a live view is open: an idle server
      // wakes nobody.
      if (eventStreams_.erase(gone) != 0 && eventStreams_.empty()) heartbeat_.stop();
    });
  }
}

// False means the newcomer is to be turned away. A client at its own limit can only push out a
// connection of its own: with a limit of 8, its ninth closes its oldest idle one or is refused.
// That leaves the total as it was, so the second limit is not looked at then. When the whole
// server is full, an idle connection of any client may go.
bool WebServer::MakeRoom(const QByteArray& client) {
  const auto fromClient = std::count_if(connections_.begin(), connections_.end(),
                                        [&](const auto& entry) { return entry.second.client == client; });
  if (fromClient >= options_.maxConnectionsPerClient) return CloseIdleStranger(&client);
  if (static_cast<int>(connections_.size()) >= options_.maxConnections) return CloseIdleStranger(nullptr);
  return true;
}

// With client null every peer is considered, otherwise just that client's. Trusted peers and those
// in the middle of a request are passed over, so a transfer is never cut to make room.
bool WebServer::CloseIdleStranger(const QByteArray* client) {
  HttpConnection* oldest = nullptr;
  quint64 serial = 0;
  for (const auto& [c, peer] : connections_) {
    if (peer.trusted || !c->betweenRequests() || (client && peer.client != *client)) continue;
    if (!oldest || peer.serial < serial) {
      oldest = c;
      serial = peer.serial;
    }
  }
  if (!oldest) return false;
  // Done after the loop, because the closed handler erases from connections_, which must not
  // happen while it is being walked.
  oldest->Abort();
  return true;
}

// The checks of host, origin and path come before any handler and hold for the page as for the
// API; the token is asked for only below /api. Each refusal sends its reply and returns, so at
// most one answer is given here.
void WebServer::HeadReceived(HttpConnection& c) {
  const HttpRequest& r = c.request();
  // The size limits further on are compared with the declared length before a body is taken, and a
  // chunked body declares none.
  if (r.chunked) {
    c.RespondError(411, QStringLiteral("Send the body with a Content-Length"));
    return;
  }
  // A site whose name is made to point at 127.0.0.1 must not reach a server
  // that asks no token.
  if (!options_.token && !IsLoopbackHost(r.header("host"))) {
    c.RespondError(403, QStringLiteral("This server answers only to localhost, 127.0.0.1 or [::1]"));
    return;
  }
  // Unlike the check above, this one holds with a token as well.
  if (!OriginMatchesHost(r.header("origin"), r.header("host"))) {
    c.RespondError(403, QStringLiteral("Requests from another site's pages are refused"));
    return;
  }
  const Result<std::vector<QString>> segments = PathSegments(r.path);
  // front() below and segments[0] in ServePage need at least one segment.
  if (!segments.ok() || segments->empty()) {
    c.RespondError(400, QStringLiteral("Malformed path"));
    return;
  }
  if (segments->front() == QLatin1String("api")) {
    if (!Authorized(c)) return;
    // The leading "api" is dropped: /api/drives/3/load arrives as "drives", "3", "load".
    ServeApi(c, std::vector<QString>(segments->begin() + 1, segments->end()));
    return;
  }
  ServePage(c, *segments);
}

// False means that the refusal has been sent and the caller must just return. Without a configured
// token everybody passes, but nobody becomes trusted, so such connections can still be closed to
// make room when idle.
bool WebServer::Authorized(HttpConnection& c) {
  if (!options_.token) return true;
  const std::optional<QByteArray> given = BearerToken(c.request().header("authorization"));
  if (!given) {
    // 401 says that no bearer token came, and HTTP wants WWW-Authenticate with it; a token that
    // came but does not match gets 403.
    c.RespondError(401, QStringLiteral("An access token is needed"),
                   {{"WWW-Authenticate", "Bearer realm=\"dorvane\""}});
    return false;
  }
  if (!TokenMatches(*given, *options_.token)) {
    c.RespondError(403, QStringLiteral("Wrong access token"));
    return false;
  }
  // From now on its slot is never given to a newcomer.
  if (const auto it = connections_.find(&c); it != connections_.end()) it->second.trusted = true;
  return true;
}

void WebServer::ServePage(HttpConnection& c, const std::vector<QString>& segments) {
  // "/index.html" is another name for "/". A lone empty segment gives "/" as well.
  const QString path =
      segments.size() == 1 && segments[0] == QLatin1String("index.html") ? QStringLiteral("/")
                                                                          : u'/' + segments[0];
  // The page has no deeper paths, so more than one segment finds nothing, whatever the first one
  // is. The method is looked at only afterwards: an unknown path is 404 for every method.
  const auto it = segments.size() == 1 ? page_.constFind(path) : page_.constEnd();
  if (it == page_.constEnd()) {
    c.RespondError(404, QStringLiteral("No such page"));
    return;
  }
  if (!IsGet(c.request().method)) {
    WrongMethod(c, "GET, HEAD");
    return;
  }
  c.Respond(200, it->first, it->second);
}

// Chooses the handler by the number of segments as well as their text, so a name may equal a
// command: images/rename is the image called "rename", and images/rename/rename renames it. A new
// call must keep to this, or it would hide images or sets of that name. Calls that change
// something take POST.
void WebServer::ServeApi(HttpConnection& c, const std::vector<QString>& api) {
  const QByteArray& method = c.request().method;
  // HEAD is answered wherever GET is, as GET without the body.
  const auto only = [&](const QByteArray& allowed) {
    // When this gives false the 405 has already gone out, and the caller has nothing left to do.
    if (allowed == "GET" ? IsGet(method) : method == allowed) return true;
    WrongMethod(c, allowed == "GET" ? "GET, HEAD" : allowed);
    return false;
  };
  const std::size_t n = api.size();
  if (n == 1 && api[0] == QLatin1String("state")) {
    if (only("GET")) GetState(c);
  } else if (n == 1 && api[0] == QLatin1String("events")) {
    if (only("GET")) Events(c);
  } else if (n == 1 && api[0] == QLatin1String("images")) {
    if (only("GET")) GetImages(c);
  } else if (n == 1 && api[0] == QLatin1String("line")) {
    if (only("GET")) GetLine(c);
  } else if (n == 2 && api[0] == QLatin1String("images")) {
    // An upload does not go through WithBody: its body is no JSON and is far too large to be
    // gathered in memory, so Upload checks type and length itself.
    if (IsGet(method))
      Download(c, api[1]);
    else if (method == "POST")
      Upload(c, api[1]);
    else
      WrongMethod(c, "GET, HEAD, POST");
  } else if (n == 3 && api[0] == QLatin1String("images") &&
             (api[2] == QLatin1String("rename") || api[2] == QLatin1String("delete") ||
              api[2] == QLatin1String("copy"))) {
    if (!only("POST")) return;
    // Copied, because api refers to a vector that HeadReceived made for this call, while the
    // lambda runs when the body has arrived.
    const QString name = api[1];
    if (api[2] == QLatin1String("rename"))
      WithBody(c, true, [this, name](HttpConnection& c, const QByteArray& b) { Rename(c, name, b); });
    else if (api[2] == QLatin1String("copy"))
      WithBody(c, true, [this, name](HttpConnection& c, const QByteArray& b) { Copy(c, name, b); });
    else
      WithBody(c, false, [this, name](HttpConnection& c, const QByteArray&) { Delete(c, name); });
  } else if (n == 1 && api[0] == QLatin1String("sets")) {
    if (only("GET")) GetSets(c);
  } else if (n == 2 && api[0] == QLatin1String("sets")) {
    if (only("POST"))
      WithBody(c, false, [this, name = api[1]](HttpConnection& c, const QByteArray&) { SaveSet(c, name); });
  } else if (n == 3 && api[0] == QLatin1String("sets") &&
             (api[2] == QLatin1String("load") || api[2] == QLatin1String("delete"))) {
    if (!only("POST")) return;
    const QString name = api[1];
    if (api[2] == QLatin1String("load"))
      WithBody(c, false, [this, name](HttpConnection& c, const QByteArray&) { LoadSet(c, name); });
    else
      WithBody(c, false, [this, name](HttpConnection& c, const QByteArray&) { DeleteSet(c, name); });
  } else if (n == 1 && api[0] == QLatin1String("blank")) {
    if (only("POST")) WithBody(c, true, [this](HttpConnection& c, const QByteArray& b) { Blank(c, b); });
  } else if (n == 2 && api[0] == QLatin1String("drives") && api[1] == QLatin1String("swap")) {
    if (only("POST")) WithBody(c, true, [this](HttpConnection& c, const QByteArray& b) { Swap(c, b); });
  } else if (n == 3 && api[0] == QLatin1String("drives") && api[2] == QLatin1String("protect")) {
    if (!only("POST")) return;
    // Settled before the body is accepted, so a bad drive number is answered from the head alone.
    const std::optional<int> d = DriveNumber(api[1]);
    if (!d) {
      c.RespondError(404, QStringLiteral("No drive %1: drives are 0 to 15").arg(api[1]));
      return;
    }
    WithBody(c, true, [this, d = *d](HttpConnection& c, const QByteArray& b) { Protect(c, d, b); });
  } else if (n == 3 && api[0] == QLatin1String("drives") &&
             (api[2] == QLatin1String("load") || api[2] == QLatin1String("unload"))) {
    if (!only("POST")) return;
    const std::optional<int> d = DriveNumber(api[1]);
    if (!d) {
      c.RespondError(404, QStringLiteral("No drive %1: drives are 0 to 15").arg(api[1]));
      return;
    }
    if (api[2] == QLatin1String("load"))
      WithBody(c, true, [this, d = *d](HttpConnection& c, const QByteArray& b) { Load(c, d, b); });
    else
      WithBody(c, false, [this, d = *d](HttpConnection& c, const QByteArray&) { Unload(c, d); });
  } else {
    c.RespondError(404, QStringLiteral("No such API call"));
  }
}

// The common way in for calls with a small body or none. Length and type are judged by the head,
// then the body is gathered and then is called with it. With json false the body is still taken
// but its text is not checked, and the callers ignore it.
void WebServer::WithBody(HttpConnection& c, bool json,
                         std::function<void(HttpConnection&, const QByteArray&)> then) {
  const HttpRequest& r = c.request();
  if (r.bodyLength() > kMaxJsonBytes) {
    c.RespondError(413, QStringLiteral("The body is over %1 bytes").arg(kMaxJsonBytes));
    return;
  }
  // Other sites' forms cannot send this type without asking first, and
  // asking is never answered. A call without a body may go without a type;
  // a form always has one.
  const QByteArray type = r.header("content-type").toLower();
  // Only the beginning is compared, so "application/json; charset=utf-8" passes too.
  if ((json || r.has("content-type")) && !type.startsWith("application/json")) {
    c.RespondError(415, QStringLiteral("Send the body as application/json"));
    return;
  }
  // A name in a body that is not UTF-8 would be read as another name.
  c.AcceptBody(std::make_unique<MemoryBody>(
      [json, then = std::move(then)](HttpConnection& c, const QByteArray& body) {
        if (json && !IsUtf8(body)) {
          c.RespondError(400, QStringLiteral("The body is not valid UTF-8"));
          return;
        }
        then(c, body);
      }));
}

// Runs work on a pool thread, then done and after on the event loop. Work must not touch the
// connection or anything else the loop uses without a lock. Done is skipped when the client has
// gone; after runs even then, so whatever must happen in any case, such as giving up a mark in
// changing_, belongs there.
void WebServer::OffLoop(HttpConnection& c, std::function<void()> work,
                        std::function<void(HttpConnection&)> done, std::function<void()> after) {
  // Made and tested on the event loop only, where connections are also deleted, so a connection
  // cannot vanish between the test and its use. The pool thread just carries it along.
  QPointer<HttpConnection> target(&c);
  pool_.start([this, target, work = std::move(work), done = std::move(done), after = std::move(after)] {
    work();
    QMetaObject::invokeMethod(
        this,
        [target, done, after] {
          // The reply goes first: after may release the image or tell the event streams, and the
          // asking client has been answered by then.
          if (target) done(*target);
          if (after) after();
        },
        Qt::QueuedConnection);
  });
}

// Turns a failed lookup into its HTTP status. Callers come here for anything but kFound, whether
// they asked for an existing name or a free one.
void WebServer::RefuseLookup(HttpConnection& c, const Resolved& r) {
  switch (r.lookup) {
    case Lookup::kBadName:
      c.RespondError(400, r.error);
      return;
    case Lookup::kOutside:
      c.RespondError(403, r.error);
      return;
    case Lookup::kTaken:
      c.RespondError(409, r.error);
      return;
    case Lookup::kMissing:
      // The client may have the name from a listing that is no longer true, so the listing is told
      // of a change.
      listing_.Changed();
      c.RespondError(404, r.error);
      return;
    // No caller passes this; the case is here so that the switch names every value.
    case Lookup::kFound:
      c.RespondError(404, r.error);
      return;
  }
}

// Resolving a path asks the disk, and StateJson needs it for the drives at every broadcast, so the
// answer is kept for each drive until its image path changes. An empty drive gives an empty
// string, which matches no image. The result can be compared with Resolved::path and
// ImageEntry::path, which are canonical too.
QString WebServer::LoadedPath(int drive) const {
  const std::string& path = session_.drives().ImagePath(drive);
  auto& [as, canonical] = canonical_[static_cast<std::size_t>(drive)];
  if (path != as) {
    as = path;
    canonical = path.empty() ? QString() : QFileInfo(QString::fromStdString(path)).canonicalFilePath();
    // A file renamed or deleted since it was loaded is still the drive's.
    if (canonical.isEmpty() && !path.empty()) canonical = QString::fromStdString(path);
  }
  return canonical;
}

// Gives the whole state each time and not what has changed, so a client that missed an event is
// put right by the next one. GetState, Events and Broadcast all send this same text.
QByteArray WebServer::StateJson() const {
  const DriveView& drives = session_.drives();
  const Clock::time_point now = Clock::now();
  QJsonArray list;
  for (int d = 0; d < kDriveSlots; ++d) {
    const bool loaded = drives.DriveLoaded(d);
    // The window's four drives always, the others while they hold an image.
    if (d >= 4 && !loaded) continue;
    const QString path = LoadedPath(d);
    // Asked only for a loaded drive, like the lamps below, so an empty drive shows no track
    // whatever lamps_ still holds.
    const std::optional<int> track = loaded ? lamps_.track(d) : std::nullopt;
    // Built from the canonical path, so an image loaded through a link is named and placed by the
    // file the link leads to.
    const QFileInfo image(path);
    list.append(QJsonObject{
        {QStringLiteral("drive"), d},
        {QStringLiteral("loaded"), loaded},
        {QStringLiteral("image"), loaded ? QJsonValue(image.fileName()) : QJsonValue(QJsonValue::Null)},
        // Only an image in the folder can be downloaded by its name.
        {QStringLiteral("inFolder"), loaded && image.absolutePath() == folder_.path()},
        {QStringLiteral("enable"), loaded && lamps_.enable(d)},
        {QStringLiteral("head"), loaded && lamps_.head(d)},
        {QStringLiteral("track"), track ? QJsonValue(*track) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("maxTrack"), loaded ? drives.driveMaxTrack(d) : 76},
        {QStringLiteral("writtenMsAgo"), WrittenMsAgo(drives, d, now)},
        {QStringLiteral("writing"), loaded && drives.FrameAwaited(d)},
        {QStringLiteral("protected"), drives.DriveProtected(d)},
        {QStringLiteral("protectedBy"), ProtectedBy(drives.DriveProtection(d))},
    });
  }
  const QJsonObject port{
      {QStringLiteral("name"), session_.portName()},
      {QStringLiteral("baud"), session_.baudRate()},
      {QStringLiteral("state"), QLatin1String(PortState(session_))},
  };
  // The lists of images and sets are not part of the state. Their version numbers are, and a
  // client reads a list again when its number has changed.
  return Json(QJsonObject{
      {QStringLiteral("port"), port},
      {QStringLiteral("drives"), list},
      {QStringLiteral("imagesVersion"), imagesVersion_},
      {QStringLiteral("setsVersion"), setsVersion_},
  });
}

void WebServer::GetState(HttpConnection& c) { c.Respond(200, "application/json", StateJson()); }

// Takes two steps: session_ hands over the report, then the pool describes the adapter of the port
// named in it. The client may leave during either, so it is tested after the first here and after
// the second by OffLoop.
void WebServer::GetLine(HttpConnection& c) {
  QPointer<HttpConnection> target(&c);
  session_.RequestLine([this, self = QPointer<WebServer>(this), target](LineReport report) {
    if (!self) return;
    if (!target) return;
    // The adapter is asked of the system (udev, sysfs) off the loop.
    auto adapter = std::make_shared<AdapterInfo>();
    // The result travels in a shared object that work fills and done reads afterwards. The two
    // never hold it at the same moment, so it needs no lock. The other handlers pass their results
    // in the same way.
    OffLoop(
        *target, [adapter, name = report.portName] { *adapter = DescribeAdapter(name); },
        [adapter, report](HttpConnection& c) { Reply(c, 200, LineJson(report, *adapter)); });
  });
}

void WebServer::GetImages(HttpConnection& c) {
  listing_.Get(c, [this](HttpConnection& c, const std::vector<ImageEntry>& entries) {
    QJsonArray list;
    for (const ImageEntry& e : entries) {
      QJsonArray in;
      // One file can be listed for several drives, and under several names: both sides are
      // canonical paths, so a link and the file it leads to show the same drives.
      for (int d = 0; d < kDriveSlots; ++d)
        if (LoadedPath(d) == e.path) in.append(d);
      list.append(QJsonObject{{QStringLiteral("name"), e.name},
                              {QStringLiteral("size"), e.size},
                              {QStringLiteral("drives"), in}});
    }
    Reply(c, 200,
          QJsonObject{{QStringLiteral("images"), list},
                      {QStringLiteral("maxUpload"), kMaxImageBytes},
                      {QStringLiteral("imagesVersion"), imagesVersion_}});
  });
}

// The name is resolved once, and the file is then opened by its canonical path. Opening happens on
// the pool, the answer starts on the event loop, and the stream reads on through the pool.
void WebServer::Download(HttpConnection& c, const QString& name) {
  const Resolved r = folder_.Existing(name);
  if (r.lookup != Lookup::kFound) {
    RefuseLookup(c, r);
    return;
  }
  // Read through the gate the drives write through, so that a track the
  // board writes meanwhile is downloaded whole, as it was or as it became.
  struct Opened {
    // Held so that the last owner's release closes the file on the pool, wherever that release
    // happens, even if the client left before the stream began.
    std::shared_ptr<ConsistentImageReader> reader;
    Status status;
  };
  auto opened = std::make_shared<Opened>();
  OffLoop(
      c,
      [this, opened, path = r.path.toStdString()] {
        Result<std::unique_ptr<ConsistentImageReader>> result = ConsistentImageReader::Open(path);
        if (result.ok())
          opened->reader = DeletedOnPool(std::move(result).value(), pool_);
        else
          opened->status = result.status();
      },
      [this, opened, name](HttpConnection& c) {
        if (!opened->status.ok()) {
          c.RespondError(404, QStringLiteral("Cannot read %1: %2")
                                  .arg(name, QString::fromStdString(opened->status.error())));
          return;
        }
        // Read before the next statement moves the reader away. Arguments are evaluated in no
        // fixed order, so asking for the size inside the call could meet an empty pointer.
        const qint64 size = opened->reader->size();
        c.RespondStream(200, "application/octet-stream", size,
                        std::make_unique<ReadAheadStream>(std::move(opened->reader), pool_, *this),
                        {{"Content-Disposition", Attachment(name)}});
      });
}

// Everything the head can tell is checked before the body is accepted, so a refused upload costs
// no disk space. Accepted bytes go to a hidden file as they arrive, and the name is taken only
// once they are all written.
void WebServer::Upload(HttpConnection& c, const QString& name) {
  const HttpRequest& r = c.request();
  // A plain HTML form cannot send this type, so the check does for uploads what the JSON type does
  // in WithBody.
  if (!r.header("content-type").toLower().startsWith("application/octet-stream")) {
    c.RespondError(415, QStringLiteral("Send the image as application/octet-stream"));
    return;
  }
  if (!r.contentLength) {
    c.RespondError(411, QStringLiteral("Send the image with a Content-Length"));
    return;
  }
  if (*r.contentLength > kMaxImageBytes) {
    c.RespondError(413, QStringLiteral("An image is at most %1 bytes").arg(kMaxImageBytes));
    return;
  }
  if (*r.contentLength == 0) {
    c.RespondError(400, QStringLiteral("The image is empty"));
    return;
  }
  // For Free, kFound means that the name can be used. This early look only spares the client a
  // long upload in vain: the name may still be taken meanwhile, and CommitAs decides at the end.
  const Resolved free = folder_.Free(name);
  if (free.lookup != Lookup::kFound) {
    RefuseLookup(c, free);
    return;
  }
  Result<std::unique_ptr<NewImage>> created = NewImage::Create(folder_.path());
  if (!created.ok()) {
    c.RespondError(500, QString::fromStdString(created.error()));
    return;
  }
  // Copied from the request, because the reply that gives it as the size is sent long after this
  // call has returned.
  const qint64 expected = *r.contentLength;
  c.AcceptBody(std::make_unique<WriteBehindBody>(
      DeletedOnPool(std::move(created).value(), pool_), options_.maxWriteBehind, pool_, *this,
      [this, name, expected](HttpConnection& c, const std::shared_ptr<NewImage>& image) {
        auto committed = std::make_shared<std::optional<Result<NewImage::Commit>>>();
        // CommitAs waits for the disk, so it runs on the pool. The lambda holds the image too,
        // which keeps the temporary file until the commit has ended.
        OffLoop(
            c, [image, name, committed] { *committed = image->CommitAs(name); },
            [this, name, expected, committed](HttpConnection& c) {
              ReplyToCommit(c, **committed, name, expected, 500, QStringLiteral("Cannot store the image"));
            });
      }));
}

// Makes an image of one repeated byte. All values are checked before any file is made, and the
// writing and the commit run as a single job on the pool.
void WebServer::Blank(HttpConnection& c, const QByteArray& body) {
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
  if (!doc.isObject()) {
    c.RespondError(400, QStringLiteral("Send a JSON object: {\"name\", \"tracks\", \"trackLength\", \"fill\"}"));
    return;
  }
  const QJsonObject o = doc.object();
  const QJsonValue nameValue = o.value(QStringLiteral("name"));
  const std::optional<qint64> tracks = Integer(o.value(QStringLiteral("tracks")));
  const std::optional<qint64> length = Integer(o.value(QStringLiteral("trackLength")));
  const QJsonValue fillValue = o.value(QStringLiteral("fill"));
  // Only a missing "fill" takes the default. A null, a string or a fraction gives nothing here and
  // is refused below.
  const std::optional<qint64> fill = fillValue.isUndefined() ? kDefaultFill : Integer(fillValue);
  if (!nameValue.isString()) {
    c.RespondError(400, QStringLiteral("\"name\" must be a string"));
    return;
  }
  if (!tracks || *tracks < 1 || *tracks > kMaxBlankTracks) {
    c.RespondError(400, QStringLiteral("\"tracks\" must be a whole number from 1 to %1").arg(kMaxBlankTracks));
    return;
  }
  if (!length || *length < 1 || *length > kMaxBlankTrackLength) {
    c.RespondError(400, QStringLiteral("\"trackLength\" must be a whole number from 1 to %1")
                            .arg(kMaxBlankTrackLength));
    return;
  }
  if (!fill || *fill < 0 || *fill > 255) {
    c.RespondError(400, QStringLiteral("\"fill\" must be a byte value, 0 to 255"));
    return;
  }
  // The factors are checked one by one first, and then their product against the image limit: 77
  // tracks of 4384 bytes make 337,568, well under 67,108,864.
  const qint64 size = *tracks * *length;
  if (size > kMaxImageBytes) {
    c.RespondError(413, QStringLiteral("An image is at most %1 bytes").arg(kMaxImageBytes));
    return;
  }
  const QString name = nameValue.toString();
  const Resolved free = folder_.Free(name);
  if (free.lookup != Lookup::kFound) {
    RefuseLookup(c, free);
    return;
  }
  struct Job {
    std::optional<Result<NewImage::Commit>> committed;
    bool full = false;  // the failure was in writing the bytes
  };
  auto job = std::make_shared<Job>();
  const QString folder = folder_.path();
  const auto value = static_cast<std::uint8_t>(*fill);
  // The job has copies of all it needs and does not capture this, so it touches nothing of the
  // server from the pool thread.
  OffLoop(
      c,
      [job, folder, name, size, value] {
        Result<std::unique_ptr<NewImage>> image = NewImage::Create(folder);
        if (!image.ok()) {
          job->committed = image.status();
          return;
        }
        // On this return, as on any without a commit, image goes out of scope and its temporary
        // file is removed with it.
        if (const Status filled = (*image)->Fill(value, size); !filled.ok()) {
          job->committed = filled;
          job->full = true;
          return;
        }
        job->committed = (*image)->CommitAs(name);
      },
      [this, job, name, size](HttpConnection& c) {
        // 507 tells the client that storing the bytes failed; trouble with making the file or
        // naming it is a 500.
        ReplyToCommit(c, *job->committed, name, size, job->full ? 507 : 500,
                      QStringLiteral("Cannot make the image"));
      });
}

// The common end of Upload, Blank and Copy. A taken name is not a failure of the commit but one of
// its two results, so it gets a 409 with its own text and not failureStatus.
void WebServer::ReplyToCommit(HttpConnection& c, const Result<NewImage::Commit>& committed,
                              const QString& name, qint64 size, int failureStatus,
                              const QString& failurePrefix) {
  if (!committed.ok()) {
    c.RespondError(failureStatus,
                   QStringLiteral("%1: %2").arg(failurePrefix, QString::fromStdString(committed.error())));
    return;
  }
  switch (*committed) {
    case NewImage::Commit::kDone:
      // Counted before the reply, so a client that asks for the state after its 201 finds the new
      // number.
      ++imagesVersion_;
      listing_.Changed();
      MarkChanged();
      Reply(c, 201, QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("size"), size}});
      return;
    case NewImage::Commit::kTaken:
      c.RespondError(409, QStringLiteral("The name %1 is taken").arg(name));
      return;
  }
}

// Runs change only if no drive holds the image, and keeps new loads of it away until change is
// done. The path is marked first and the drives are looked at afterwards; the other way round, a
// load could slip in between. Once marked, the path must be released by finished on every way out,
// or the image could not be loaded, renamed or deleted until the server ends.
void WebServer::WhileNotLoaded(HttpConnection& c, const QString& name, const QString& path,
                               std::function<void(HttpConnection&, std::function<void()>)> change) {
  if (changing_.count(path) != 0) {
    c.RespondError(409, QStringLiteral("%1 is being changed: try again").arg(name));
    return;
  }
  // From here until the change is done no load of it starts; the serving
  // thread answers once every load asked before has been applied.
  changing_.insert(path);
  QPointer<HttpConnection> target(&c);
  session_.RequestCurrentDrives([this, self = QPointer<WebServer>(this), target, name, path,
                                 change = std::move(change)](const DriveView&) {
    // With the server gone its changing_ is gone as well, so there is nothing to release.
    if (!self) return;
    const auto finished = [this, path] { changing_.erase(path); };
    for (int d = 0; d < kDriveSlots; ++d) {
      if (LoadedPath(d) != path) continue;
      finished();
      if (target)
        target->RespondError(409, QStringLiteral("%1 is in drive %2: unload it first").arg(name, QString::number(d)));
      return;
    }
    // The client left before anything was done, so the change is dropped. Once change has started
    // it runs to its end, with or without the client.
    if (!target) {
      finished();
      return;
    }
    // From here change has the duty to call finished. Rename and Delete do so in the after step of
    // OffLoop, which also runs when the client has left.
    change(*target, finished);
  });
}

// Nothing returned means that the refusal has been sent. The source is checked first: if it is
// missing and the target taken, the client gets the 404. Rename and Copy both begin with this.
std::optional<WebServer::FromAndTo> WebServer::ExistingAndFree(HttpConnection& c, const QString& name,
                                                              const QByteArray& body) {
  const std::optional<QString> to = TargetName(c, body);
  if (!to) return std::nullopt;
  const Resolved from = folder_.Existing(name);
  if (from.lookup != Lookup::kFound) {
    RefuseLookup(c, from);
    return std::nullopt;
  }
  const Resolved free = folder_.Free(*to);
  if (free.lookup != Lookup::kFound) {
    RefuseLookup(c, free);
    return std::nullopt;
  }
  return FromAndTo{from, *to};
}

void WebServer::Rename(HttpConnection& c, const QString& name, const QByteArray& body) {
  const std::optional<FromAndTo> pair = ExistingAndFree(c, name, body);
  if (!pair) return;
  const Resolved& from = pair->from;
  const QString& to = pair->to;
  // Guarded by the canonical path but renamed by the name. A link to an image that is in a drive
  // is therefore refused as well, though only the link would move.
  WhileNotLoaded(c, name, from.path, [this, name, to](HttpConnection& c, std::function<void()> finished) {
    auto renamed = std::make_shared<std::optional<Result<ImageFolder::Renamed>>>();
    OffLoop(
        c, [this, renamed, name, to] { *renamed = folder_.Rename(name, to); },
        [this, renamed, name, to](HttpConnection& c) {
          const Result<ImageFolder::Renamed>& r = **renamed;
          if (!r.ok()) {
            // Both texts go in with one call, since the name is the client's: after a first arg
            // with the name "a%2b", a second would put the error inside the name.
            c.RespondError(500, QStringLiteral("Cannot rename %1: %2").arg(name, QString::fromStdString(r.error())));
            return;
          }
          switch (*r) {
            case ImageFolder::Renamed::kDone:
              Reply(c, 200, QJsonObject{{QStringLiteral("name"), to}, {QStringLiteral("from"), name}});
              return;
            case ImageFolder::Renamed::kTaken:
              c.RespondError(409, QStringLiteral("The name %1 is taken").arg(to));
              return;
            case ImageFolder::Renamed::kMissing:
              c.RespondError(404, QStringLiteral("No image %1").arg(name));
              return;
          }
        },
        [this, renamed, finished = std::move(finished)] {
          // Released whatever the outcome was, so that a failed rename does not leave the image
          // locked.
          finished();
          // The stars go through the shared pointer, the optional and the Result, and the last
          // needs the ok() before it. This is done here and not beside the reply, so that the
          // other clients learn of the rename even if the one that asked has left.
          if ((*renamed)->ok() && ***renamed == ImageFolder::Renamed::kDone) FolderChanged();
        });
  });
}

// Works as Rename does, with the same guard and the same release at the end.
void WebServer::Delete(HttpConnection& c, const QString& name) {
  const Resolved r = folder_.Existing(name);
  if (r.lookup != Lookup::kFound) {
    RefuseLookup(c, r);
    return;
  }
  WhileNotLoaded(c, name, r.path, [this, name](HttpConnection& c, std::function<void()> finished) {
    auto removed = std::make_shared<std::optional<Result<bool>>>();
    OffLoop(
        c, [this, removed, name] { *removed = folder_.Remove(name); },
        [this, removed, name](HttpConnection& c) {
          const Result<bool>& r = **removed;
          if (!r.ok()) {
            c.RespondError(500, QStringLiteral("Cannot delete %1: %2").arg(name, QString::fromStdString(r.error())));
            return;
          }
          // The name was there when Existing looked, but something outside this server may have
          // removed it since.
          if (!*r) {
            c.RespondError(404, QStringLiteral("No image %1").arg(name));
            return;
          }
          Reply(c, 200, QJsonObject{{QStringLiteral("name"), name}});
        },
        [this, removed, finished = std::move(finished)] {
          finished();
          if ((*removed)->ok() && ***removed) FolderChanged();
        });
  });
}

// The source may be in a drive, so this does not go through WhileNotLoaded. Reading, writing and
// commit are one job on the pool, and a return before the commit leaves no file behind, as the
// image removes its temporary one.
void WebServer::Copy(HttpConnection& c, const QString& name, const QByteArray& body) {
  const std::optional<FromAndTo> pair = ExistingAndFree(c, name, body);
  if (!pair) return;
  const Resolved& from = pair->from;
  const QString& to = pair->to;
  struct Job {
    std::optional<Result<NewImage::Commit>> committed;
    qint64 size = 0;
    // Stays 500 unless the job knows better: 404 when the source does not open, 507 when the new
    // bytes cannot be written.
    int failureStatus = 500;
  };
  auto job = std::make_shared<Job>();
  OffLoop(
      c,
      [job, folder = folder_.path(), source = from.path.toStdString(), to] {
        // Read through the drives' write gate, as a download is: a track the
        // board writes meanwhile is copied whole, as it was or as it became.
        Result<std::unique_ptr<ConsistentImageReader>> reader = ConsistentImageReader::Open(source);
        if (!reader.ok()) {
          job->committed = reader.status();
          job->failureStatus = 404;
          return;
        }
        Result<std::unique_ptr<NewImage>> image = NewImage::Create(folder);
        if (!image.ok()) {
          job->committed = image.status();
          return;
        }
        // Left without initial values, because only the bytes that ReadNext reports are written
        // on, which for the last piece may be fewer than the buffer holds.
        QByteArray chunk(kFileChunk, Qt::Uninitialized);
        const std::span<std::uint8_t> into(reinterpret_cast<std::uint8_t*>(chunk.data()),
                                           static_cast<std::size_t>(chunk.size()));
        for (;;) {
          const Result<std::size_t> got = (*reader)->ReadNext(into);
          if (!got.ok()) {
            job->committed = got.status();
            return;
          }
          if (*got == 0) break;
          if (const Status written = (*image)->Write(chunk.constData(), static_cast<qint64>(*got)); !written.ok()) {
            job->committed = written;
            job->failureStatus = 507;
            return;
          }
        }
        // Taken from what was written and not from the source, so the reply gives the size of the
        // new file.
        job->size = (*image)->written();
        job->committed = (*image)->CommitAs(to);
      },
      [this, job, to](HttpConnection& c) {
        ReplyToCommit(c, *job->committed, to, job->size, job->failureStatus, QStringLiteral("Cannot copy the image"));
      });
}

void WebServer::Load(HttpConnection& c, int drive, const QByteArray& body) {
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  const QJsonValue image = doc.isObject() ? doc.object().value(QStringLiteral("image")) : QJsonValue();
  if (!image.isString()) {
    c.RespondError(400, QStringLiteral("Send {\"image\": \"<name>\"}"));
    return;
  }
  const QString name = image.toString();
  const Resolved r = folder_.Existing(name);
  if (r.lookup != Lookup::kFound) {
    RefuseLookup(c, r);
    return;
  }
  // The other half of the rule in WhileNotLoaded. This test and the request below happen in one
  // turn of the event loop, so a rename either has its mark set already or asks for the drives
  // after this load and finds the image there.
  if (changing_.count(r.path) != 0) {
    c.RespondError(409, QStringLiteral("%1 is being renamed or deleted").arg(name));
    return;
  }
  // As in the window: a drive that holds an image is unloaded first. The
  // answer comes later, perhaps after this server has gone at a stop.
  QPointer<HttpConnection> target(&c);
  session_.RequestLoadIntoEmpty(
      drive, r.path.toStdString(),
      [this, self = QPointer<WebServer>(this), target, drive, name, path = r.path](ServingThread::LoadOutcome outcome) {
        if (!self) return;
        if (outcome.driveHeldAnImage) {
          if (target) target->RespondError(409, QStringLiteral("Drive %1 holds an image: unload it first").arg(drive));
          return;
        }
        if (!outcome.loaded.ok()) {
          QString text = QString::fromStdString(outcome.loaded.error());
          // The client knows the image by its name, not where the folder is.
          text.replace(path, name);
          if (target) target->RespondError(409, text);
          return;
        }
        // The track and lamps known for the drive belong to the image it held before, so they are
        // forgotten on a load as on an unload.
        lamps_.Unloaded(drive);
        // The folder is the same, but the image list also says which drives hold each image, so a
        // client's copy of it is now old.
        ++imagesVersion_;
        MarkChanged();
        if (target) Reply(*target, 200, QJsonObject{{QStringLiteral("drive"), drive}, {QStringLiteral("image"), name}});
      });
}

void WebServer::Unload(HttpConnection& c, int drive) {
  QPointer<HttpConnection> target(&c);
  // The callback says whether the drive held an image when the request was carried out. A look at
  // the drives here could miss a load that is still waiting its turn.
  session_.RequestUnloadIfLoaded(drive, [this, self = QPointer<WebServer>(this), target, drive](bool held) {
    if (!self) return;
    if (!held) {
      if (target) target->RespondError(409, QStringLiteral("Drive %1 holds no image").arg(drive));
      return;
    }
    lamps_.Unloaded(drive);
    ++imagesVersion_;
    MarkChanged();
    if (target) Reply(*target, 200, QJsonObject{{QStringLiteral("drive"), drive}});
  });
}

void WebServer::Protect(HttpConnection& c, int drive, const QByteArray& body) {
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  const QJsonValue on = doc.isObject() ? doc.object().value(QStringLiteral("on")) : QJsonValue();
  // Only a true JSON boolean counts: 1 or "true" is refused and not interpreted.
  if (!on.isBool()) {
    c.RespondError(400, QStringLiteral("Send {\"on\": true} or {\"on\": false}"));
    return;
  }
  QPointer<HttpConnection> target(&c);
  session_.RequestSetProtected(drive, on.toBool(), [this, self = QPointer<WebServer>(this), target, drive](Status set) {
    if (!self) return;
    if (!set.ok()) {
      if (target)
        target->RespondError(409, QStringLiteral("Drive %1: %2").arg(drive).arg(QString::fromStdString(set.error())));
      return;
    }
    // No version goes up, since the image list does not show protection; the state does, and it is
    // sent again.
    MarkChanged();
    const DriveView& drives = session_.drives();
    if (target)
      Reply(*target, 200,
            QJsonObject{{QStringLiteral("drive"), drive},
                        {QStringLiteral("protected"), drives.DriveProtected(drive)},
                        {QStringLiteral("protectedBy"), ProtectedBy(drives.DriveProtection(drive))}});
  });
}

void WebServer::Swap(HttpConnection& c, const QByteArray& body) {
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  const QJsonObject o = doc.object();
  const std::optional<qint64> a = Integer(o.value(QStringLiteral("a")));
  const std::optional<qint64> b = Integer(o.value(QStringLiteral("b")));
  // The range is checked while the numbers still have 64 bits. After the cast to int below it
  // would be too late: 4294967296 would usually become drive 0.
  const auto isDrive = [](const std::optional<qint64>& d) { return d && *d >= 0 && *d < kDriveSlots; };
  if (!doc.isObject() || !isDrive(a) || !isDrive(b)) {
    c.RespondError(400, QStringLiteral("Send {\"a\": N, \"b\": M} with two drives 0 to 15"));
    return;
  }
  if (*a == *b) {
    c.RespondError(400, QStringLiteral("A drive cannot swap with itself: name two drives"));
    return;
  }
  const int da = static_cast<int>(*a), db = static_cast<int>(*b);
  QPointer<HttpConnection> target(&c);
  session_.RequestSwapDrives(da, db, [this, self = QPointer<WebServer>(this), target, da, db] {
    if (!self) return;
    // Each drive's track was the other image's.
    lamps_.Unloaded(da);
    lamps_.Unloaded(db);
    // Swapping changes which drives each image is listed under, so the list counts as changed here
    // too.
    ++imagesVersion_;
    MarkChanged();
    if (target) Reply(*target, 200, QJsonObject{{QStringLiteral("a"), da}, {QStringLiteral("b"), db}});
  });
}

// Turns the connection into a live view, which then gets every Broadcast until it closes. The
// limit is checked first, because a 503 can no longer be sent once the stream has begun.
void WebServer::Events(HttpConnection& c) {
  if (static_cast<int>(eventStreams_.size()) >= options_.maxEventStreams) {
    c.RespondError(503, QStringLiteral("Too many live views are open"));
    return;
  }
  c.BeginEvents();
  if (!c.inEvents()) return;  // a HEAD request, answered
  eventStreams_.insert(&c);
  if (!heartbeat_.isActive()) heartbeat_.start();
  // The whole state goes out at once, so a new view need not wait for the next change. StateJson
  // ends with a newline, and the second one here makes the empty line that ends an event.
  c.SendEvent("data: " + StateJson() + "\n");
}

// The place in the set is the drive number, and empty places are left out. Name and folder are
// taken from the text of the stored path, so an image whose file has gone since is still shown.
QJsonArray WebServer::SetDrivesJson(const DiskSet& set) const {
  QJsonArray drives;
  for (int d = 0; d < kDriveSlots; ++d) {
    const auto& load = set[static_cast<std::size_t>(d)];
    if (!load) continue;
    const QFileInfo image(QString::fromStdString(load->utf8Path));
    drives.append(QJsonObject{{QStringLiteral("drive"), d},
                              {QStringLiteral("image"), image.fileName()},
                              {QStringLiteral("inFolder"), image.absolutePath() == folder_.path()},
                              {QStringLiteral("protected"), load->protect}});
  }
  return drives;
}

void WebServer::GetSets(HttpConnection& c) {
  QJsonArray list;
  // Without a place for sets the answer is still a 200, with an empty list, "available" false and
  // the reason in "error".
  if (options_.sets)
    for (const auto& [name, set] : *options_.sets)
      list.append(QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("drives"), SetDrivesJson(set)}});
  QJsonObject o{{QStringLiteral("sets"), list},
                {QStringLiteral("available"), options_.sets.has_value()},
                {QStringLiteral("maxSets"), kMaxSets},
                {QStringLiteral("setsVersion"), setsVersion_}};
  // Said where the list is read, so that nobody believes a set is kept.
  if (!options_.sets) o.insert(QStringLiteral("error"), QLatin1String(kSetsNeedState));
  Reply(c, 200, o);
}

// Must come before any use of *options_.sets in a handler, since the optional may be empty. False
// means that the refusal has been sent.
bool WebServer::SetsUsable(HttpConnection& c, const QString& name) {
  if (!options_.sets) {
    c.RespondError(409, QLatin1String(kSetsNeedState));
    return false;
  }
  if (const Status checked = CheckSetName(name); !checked.ok()) {
    c.RespondError(400, QString::fromStdString(checked.error()));
    return false;
  }
  return true;
}

// To be called after every change to the sets, and only when they exist, as it hands the whole
// collection to the callback of whoever gave the options.
void WebServer::SetsChanged() {
  ++setsVersion_;
  if (options_.setsChanged) options_.setsChanged(*options_.sets);
  MarkChanged();
}

void WebServer::SaveSet(HttpConnection& c, const QString& name) {
  if (!SetsUsable(c, name)) return;
  QPointer<HttpConnection> target(&c);
  // The drives after every earlier request: a load just answered is in.
  session_.RequestCurrentDrives([this, self = QPointer<WebServer>(this), target, name](const DriveView& drives) {
    if (!self) return;
    DiskSets& sets = *options_.sets;
    // Noted before the set is stored, because afterwards the name is there in any case. It decides
    // between 200 and 201, and it lets an existing set be replaced even when kMaxSets is reached,
    // since the number does not grow.
    const bool replaced = sets.contains(name);
    if (!replaced && static_cast<int>(sets.size()) >= kMaxSets) {
      if (target)
        target->RespondError(409, QStringLiteral("There are %1 sets already: delete one first").arg(kMaxSets));
      return;
    }
    // Only protection set by the user goes into the set; protection that comes from the file is
    // not recorded as the set's own. With no drive loaded an empty set is stored all the same, and
    // it is stored even when the client has left.
    DiskSet set;
    for (int d = 0; d < kDriveSlots; ++d)
      if (drives.DriveLoaded(d))
        set[static_cast<std::size_t>(d)] =
            DriveTable::DriveLoad{drives.ImagePath(d), drives.DriveProtection(d) == Protection::kUser};
    sets[name] = set;
    SetsChanged();
    if (target)
      Reply(*target, replaced ? 200 : 201,
            QJsonObject{{QStringLiteral("name"), name},
                        {QStringLiteral("replaced"), replaced},
                        {QStringLiteral("drives"), SetDrivesJson(set)}});
  });
}

void WebServer::LoadSet(HttpConnection& c, const QString& name) {
  if (!SetsUsable(c, name)) return;
  const auto found = options_.sets->find(name);
  if (found == options_.sets->end()) {
    c.RespondError(404, QStringLiteral("No set %1").arg(name));
    return;
  }
  // A copy, because the set may be replaced or deleted before the answer comes, and the callback
  // still needs its paths.
  const DiskSet set = found->second;
  // One image that is being changed stops the whole set, by the rule that Load keeps for a single
  // image.
  for (const auto& load : set) {
    if (!load) continue;
    const QString path = QString::fromStdString(load->utf8Path);
    // changing_ holds canonical paths while a set keeps each path as the drive had it, so the path
    // is resolved before the comparison.
    if (changing_.count(QFileInfo(path).canonicalFilePath()) != 0) {
      c.RespondError(409, QStringLiteral("%1 is being renamed or deleted").arg(QFileInfo(path).fileName()));
      return;
    }
  }
  QPointer<HttpConnection> target(&c);
  session_.RequestLoadDrives(set, [this, self = QPointer<WebServer>(this), target, name, set](Result<std::uint16_t> loaded) {
    if (!self) return;
    if (!loaded.ok()) {
      QString text = QString::fromStdString(loaded.error());
      // The client knows an image by its name, not where the folder is.
      for (const auto& load : set)
        if (load) {
          const QString path = QString::fromStdString(load->utf8Path);
          const QFileInfo image(path);
          // Only images in the folder are shortened to their names; one from elsewhere keeps its
          // full path in the text.
          if (image.absolutePath() == folder_.path()) text.replace(path, image.fileName());
        }
      if (target)
        target->RespondError(409, QStringLiteral("Set %1 not loaded, no drive changed: %2").arg(name, text));
      return;
    }
    QJsonArray changed;
    // Bit d stands for drive d: a result of 5, binary 101, means that drives 0 and 2 changed. The
    // other drives keep their lamps and track.
    for (int d = 0; d < kDriveSlots; ++d)
      if ((*loaded & (1u << d)) != 0) {
        lamps_.Unloaded(d);
        changed.append(d);
      }
    ++imagesVersion_;
    MarkChanged();
    if (target)
      Reply(*target, 200, QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("changed"), changed}});
  });
}

// Removes the stored set only; the images it names and the drives stay as they are. Nothing here
// waits for the serving thread, so the reply follows at once.
void WebServer::DeleteSet(HttpConnection& c, const QString& name) {
  if (!SetsUsable(c, name)) return;
  if (options_.sets->erase(name) == 0) {
    c.RespondError(404, QStringLiteral("No set %1").arg(name));
    return;
  }
  SetsChanged();
  Reply(c, 200, QJsonObject{{QStringLiteral("name"), name}});
}

// For a rename or delete that took effect: the number tells clients to read the list again, the
// listing is told that what it has is old, and the event streams are brought up to date.
void WebServer::FolderChanged() {
  ++imagesVersion_;
  listing_.Changed();
  MarkChanged();
}

void WebServer::OnActivity(const DriveActivity& activity) {
  // Applied even when no live view is open, because GetState and the first event of a new view
  // show the lamps as well.
  lamps_.Apply(activity, session_.drives());
  MarkChanged();
}

// Changes are gathered and sent at most every eventIntervalMs: the state
// then is the state after every request so far, so nothing is lost by
// sending fewer.
void WebServer::MarkChanged() {
  // With nobody watching there is nothing to plan: a view that opens later starts with the whole
  // state.
  if (eventStreams_.empty()) return;
  // A delay comes back when a broadcast has to be planned. When none does, the timer is left
  // alone, so a steady run of changes cannot keep pushing the broadcast back.
  if (const std::optional<std::chrono::milliseconds> delay = broadcasts_.Changed(Throttle::Clock::now()))
    broadcast_.start(static_cast<int>(delay->count()));
}

void WebServer::Broadcast() {
  // Tells the throttle that the changes so far are being shown, so that the next one plans a new
  // broadcast.
  broadcasts_.Shown(Throttle::Clock::now());
  // Built once and sent to every stream, so more viewers do not mean more work on the drives'
  // state.
  const QByteArray event = "data: " + StateJson() + "\n";
  for (HttpConnection* c : eventStreams_) c->SendEvent(event);
}

}  // namespace dorvane::web
