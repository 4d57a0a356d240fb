// The web page and JSON API of the serving session: the drives live, the
// images folder, loading and unloading, write protection and swapping,
// download, upload and blank images, renaming, duplicating and deleting them,
// and disk sets (see disk_sets.h).
// It runs in an event loop that never waits, for a client or for a disk: file
// work (the folder's listing, uploads' writes, downloads' reads, new images
// put in place) runs on a small thread pool and reports back to the loop.
//
// Who may use it (see access.h): on loopback without a token it answers only
// requests addressed to a loopback name; with a token every API call must
// carry it ("Authorization: Bearer <token>"); a server on any other address
// will not start without one. State-changing calls are POST only, requests
// whose Origin is another site are refused, and no CORS headers are sent.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QThreadPool>
#include <QTimer>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "drive_service/throttle.h"
#include "web/access.h"
#include "web/disk_sets.h"
#include "web/drive_lamps.h"
#include "web/folder_listing.h"
#include "web/http_connection.h"
#include "web/image_folder.h"

namespace dorvane {
class ServingThread;
}

namespace dorvane::web {

// Bodies of JSON calls are at most this large.
inline constexpr qint64 kMaxJsonBytes = 16 * 1024;
// A blank image's bounds.
inline constexpr int kMaxBlankTracks = 4096;
inline constexpr int kMaxBlankTrackLength = 4384;
inline constexpr int kDefaultFill = 0xE5;
// Connections open at once, and from one client: an IPv4 address, or an
// IPv6 /64, which one client usually holds whole. When either is reached, a
// new connection closes the longest-open one that is between requests and
// has not shown the token (with no token, any between requests); when there
// is none, the new one is closed.
inline constexpr int kMaxConnections = 64;
inline constexpr int kMaxConnectionsPerClient = 16;

struct WebOptions {
  QString imagesDir;
  ListenAddress listen;
  std::optional<QByteArray> token;
  HttpTimeouts timeouts;
  // An upload's writes may fall this far behind its body before the body
  // waits for them.
  qint64 maxWriteBehind = 1024 * 1024;
  int maxConnections = kMaxConnections;
  int maxConnectionsPerClient = kMaxConnectionsPerClient;
  int maxEventStreams = 16;
  // Live updates to each client at most this often: 25 a second.
  int eventIntervalMs = 40;
  int heartbeatMs = 15000;
  // The disk sets as remembered, and who is told of each change to keep
  // them; with nowhere to keep them (nullopt), sets are refused.
  std::optional<DiskSets> sets;
  std::function<void(const DiskSets&)> setsChanged;
};

// The refusal of sets with nowhere to keep them.
inline constexpr const char* kSetsNeedState = "Sets need a state file: start dorvane-serve with --state FILE";

class WebServer : public QObject, private HttpHandler {
  Q_OBJECT

 public:
  WebServer(ServingThread& session, WebOptions options, QObject* parent = nullptr);
  ~WebServer() override;

  // Starts listening. Fails when the folder is unusable, the address is not
  // loopback and there is no token, or the port is taken.
  [[nodiscard]] Status start();
  [[nodiscard]] quint16 port() const { return server_.serverPort(); }
  // "http://127.0.0.1:8080/"
  [[nodiscard]] QString url() const;
  // What start found of uploads that never finished, and did with it.
  [[nodiscard]] const std::vector<Leftover>& leftovers() const { return leftovers_; }

 private:
  // HttpHandler
  void HeadReceived(HttpConnection& c) override;

  void ServePage(HttpConnection& c, const std::vector<QString>& segments);
  void ServeApi(HttpConnection& c, const std::vector<QString>& api);
  bool Authorized(HttpConnection& c);

  void GetState(HttpConnection& c);
  void GetImages(HttpConnection& c);
  void GetLine(HttpConnection& c);
  void Download(HttpConnection& c, const QString& name);
  void Upload(HttpConnection& c, const QString& name);
  void Blank(HttpConnection& c, const QByteArray& body);
  void Rename(HttpConnection& c, const QString& name, const QByteArray& body);
  void Delete(HttpConnection& c, const QString& name);
  void Copy(HttpConnection& c, const QString& name, const QByteArray& body);
  void Load(HttpConnection& c, int drive, const QByteArray& body);
  void Unload(HttpConnection& c, int drive);
  void Protect(HttpConnection& c, int drive, const QByteArray& body);
  void Swap(HttpConnection& c, const QByteArray& body);
  void Events(HttpConnection& c);
  void GetSets(HttpConnection& c);
  void SaveSet(HttpConnection& c, const QString& name);
  void LoadSet(HttpConnection& c, const QString& name);
  void DeleteSet(HttpConnection& c, const QString& name);
  // The set's drives as the API shows them: the loaded ones.
  [[nodiscard]] QJsonArray SetDrivesJson(const DiskSet& set) const;
  // Refuses a call on sets with nowhere to keep them, or with a bad name.
  bool SetsUsable(HttpConnection& c, const QString& name);
  void SetsChanged();

  // Reads a small body into memory, then calls then.
  void WithBody(HttpConnection& c, bool json,
                std::function<void(HttpConnection&, const QByteArray&)> then);
  // Runs work off the event loop, then done on it while c is still there;
  // after, on the loop whether or not c is.
  void OffLoop(HttpConnection& c, std::function<void()> work,
               std::function<void(HttpConnection&)> done, std::function<void()> after = {});
  // Runs change while no drive holds the image at path, as the serving
  // thread has it after every earlier request; 409 when one does. Loads of
  // the image are refused until change calls its finished.
  void WhileNotLoaded(HttpConnection& c, const QString& name, const QString& path,
                      std::function<void(HttpConnection&, std::function<void()> finished)> change);
  // The reply to a lookup that found nothing usable. An image missing that
  // was listed makes the next listing a fresh one.
  void RefuseLookup(HttpConnection& c, const Resolved& r);
  // For a rename or a copy: the image named and the free name the body
  // gives; nothing, and c answered, when either is not so.
  struct FromAndTo {
    Resolved from;
    QString to;
  };
  std::optional<FromAndTo> ExistingAndFree(HttpConnection& c, const QString& name, const QByteArray& body);
  // The reply to a new image put in place under name, or not; a failure is
  // answered with failureStatus and failurePrefix before its reason.
  void ReplyToCommit(HttpConnection& c, const Result<NewImage::Commit>& committed, const QString& name,
                     qint64 size, int failureStatus, const QString& failurePrefix);

  void OnNewConnection();
  // Whether a connection from client fits, once a stranger has been closed
  // to make room if need be.
  bool MakeRoom(const QByteArray& client);
  // Closes the longest-open connection that is between requests and has not
  // shown the token, of client only when given. False when there is none.
  bool CloseIdleStranger(const QByteArray* client);
  void OnActivity(const DriveActivity& activity);
  void MarkChanged();
  // This server has added, renamed or removed an image.
  void FolderChanged();
  void Broadcast();
  [[nodiscard]] QByteArray StateJson() const;
  // The canonical path of drive's image, empty for an empty drive.
  [[nodiscard]] QString LoadedPath(int drive) const;

  ServingThread& session_;
  WebOptions options_;
  ImageFolder folder_;
  QTcpServer server_;
  struct Peer {
    QByteArray client;
    quint64 serial = 0;    // order of arrival
    bool trusted = false;  // has shown the token
  };
  std::map<HttpConnection*, Peer> connections_;
  quint64 arrivals_ = 0;
  std::vector<Leftover> leftovers_;
  std::set<HttpConnection*> eventStreams_;
  DriveLamps lamps_;
  // Canonical paths of the drives' images, by the path they were loaded as:
  // worked out once a load, not at every update.
  mutable std::array<std::pair<std::string, QString>, kDriveSlots> canonical_;
  int imagesVersion_ = 0;
  int setsVersion_ = 0;
  // Canonical paths of images being renamed or deleted: not to be loaded.
  std::set<QString> changing_;
  QHash<QString, std::pair<QByteArray, QByteArray>> page_;  // path -> type, bytes
  QTimer broadcast_;
  Throttle broadcasts_{std::chrono::milliseconds(options_.eventIntervalMs)};
  QTimer heartbeat_;
  QThreadPool pool_;
  FolderListing listing_;
};

}  // namespace dorvane::web
