// The live view and the server's bounds: events follow the drives and are
// gathered rather than queued; slow, stalled and surplus clients are cut off
// while others are still served.
#include "web_fixture.h"

namespace dorvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTrack = 4384;

// The data of each event that comes within the time, in order.
std::vector<QJsonObject> ReadEvents(Socket& s, std::string& buffer, std::chrono::milliseconds within,
                                    std::size_t stopAt = SIZE_MAX) {
  std::vector<QJsonObject> out;
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end && out.size() < stopAt) {
    buffer += s.ReceiveSome(20ms);
    for (std::size_t at; (at = buffer.find("\n\n")) != std::string::npos;) {
      const std::string block = buffer.substr(0, at);
      buffer.erase(0, at + 2);
      const std::size_t data = block.find("data: ");
      if (data != std::string::npos)
        out.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(block.substr(data + 6))).object());
    }
  }
  return out;
}

QJsonObject DriveIn(const QJsonObject& state, int d) {
  for (const QJsonValue v : state.value("drives").toArray())
    if (v.toObject().value("drive").toInt() == d) return v.toObject();
  return {};
}

class WebLive : public WebFixture {
 protected:
  void SetUp() override {
    Image("a.dsk", Pattern(20 * kTrack, 1));
    Image("b.dsk", Pattern(20 * kTrack, 2));
  }

  // Opens an event stream; its head is left in buffer's past.
  void OpenEvents(Socket& s, std::string& buffer) {
    ASSERT_TRUE(s.ok());
    s.Send(RequestBytes("GET", "/api/events"));
    WhileRunning([&] {
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (buffer.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end)
        buffer += s.ReceiveSome(20ms);
      return 0;
    });
    const std::size_t head = buffer.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_NE(buffer.find("Content-Type: text/event-stream"), std::string::npos);
    buffer.erase(0, head + 4);
  }
};

TEST_F(WebLive, EventsStartWithTheStateAndFollowLoads) {
  StartWeb();
  Socket s(port);
  std::string buffer;
  OpenEvents(s, buffer);
  auto first = WhileRunning([&] { return ReadEvents(s, buffer, 3s, 1); });
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(DriveIn(first[0], 1).value("loaded").toBool());

  ASSERT_EQ(PostJson("/api/drives/1/load", R"({"image":"a.dsk"})").status, 200);
  auto next = WhileRunning([&] { return ReadEvents(s, buffer, 3s, 1); });
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(DriveIn(next[0], 1).value("loaded").toBool());
  EXPECT_EQ(DriveIn(next[0], 1).value("image").toString(), "a.dsk");
}

// A thousand requests between two passes of the loop reach a client as one
// state: the lamps of the last request, each drive's last track.
TEST_F(WebLive, ABurstOfRequestsArrivesAsItsLatestState) {
  StartWeb();
  ASSERT_EQ(PostJson("/api/drives/1/load", R"({"image":"a.dsk"})").status, 200);
  ASSERT_EQ(PostJson("/api/drives/2/load", R"({"image":"b.dsk"})").status, 200);
  Socket s(port);
  std::string buffer;
  OpenEvents(s, buffer);
  ASSERT_EQ(WhileRunning([&] { return ReadEvents(s, buffer, 3s, 1); }).size(), 1u);

  for (int i = 0; i < 1000; ++i)
    emit session.driveActivity(DriveActivity{1 + i % 2, i % 3 == 0, i});
  const auto events = WhileRunning([&] { return ReadEvents(s, buffer, 500ms); });
  ASSERT_GE(events.size(), 1u);
  EXPECT_LE(events.size(), 2u);
  const QJsonObject last = events.back();
  EXPECT_TRUE(DriveIn(last, 2).value("enable").toBool());
  EXPECT_TRUE(DriveIn(last, 2).value("head").toBool());  // 999 % 3 == 0
  EXPECT_EQ(DriveIn(last, 2).value("track").toInt(), 999);
  EXPECT_FALSE(DriveIn(last, 1).value("enable").toBool());
  EXPECT_EQ(DriveIn(last, 1).value("track").toInt(), 998);

  // A request for a drive with no image, or past 15, puts every lamp out.
  emit session.driveActivity(DriveActivity{17, true, 3});
  const auto after = WhileRunning([&] { return ReadEvents(s, buffer, 2s, 1); });
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(DriveIn(after[0], 2).value("enable").toBool());
  EXPECT_EQ(DriveIn(after[0], 2).value("track").toInt(), 999);

  ASSERT_EQ(PostJson("/api/drives/2/unload", "").status, 200);
  EXPECT_TRUE(State().value("drives").toArray()[2].toObject().value("track").isNull());
}

TEST_F(WebLive, SlowAndStalledClientsAreCutOff) {
  web::WebOptions o;
  o.timeouts.headMs = 300;
  o.timeouts.keepAliveMs = 300;
  o.timeouts.bodyIdleMs = 300;
  StartWeb(std::nullopt, o);
  const std::string p = std::to_string(port);
  const bool cut = WhileRunning([this] {
    Socket partial(port);  // half a head, then nothing
    partial.Send("GET /api/state HTTP/1.1\r\nHo");
    Socket body(port);  // a body that stops
    body.Send("POST /api/drives/1/unload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{}");
    Socket idle(port);  // kept alive, then idle
    idle.Send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const bool answered = idle.ReadReply().status == 200;
    return answered && partial.ClosedWithin(3s) && body.ClosedWithin(3s) && idle.ClosedWithin(3s);
  });
  EXPECT_TRUE(cut);

  // One byte a while: the head's whole time is bounded, not just its gaps.
  const bool trickleCut = WhileRunning([this] {
    Socket s(port);
    const std::string head = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: aaaaaaaaaaaaaaaaaaaa\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    for (char c : head) {
      if (!s.Send(std::string(1, c))) break;
      if (s.ClosedWithin(50ms)) return std::chrono::steady_clock::now() - start < 3s;
    }
    return false;
  });
  EXPECT_TRUE(trickleCut);
  EXPECT_EQ(Call("GET", "/api/state").status, 200);
}

// A body begun and not finished: a connection in the middle of a request.
std::unique_ptr<Socket> MidRequest(quint16 port, const char* from = nullptr) {
  auto s = std::make_unique<Socket>(port, from);
  s->Send("POST /api/drives/1/unload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{}");
  return s;
}

TEST_F(WebLive, ConnectionsAndLiveViewsAreCapped) {
  web::WebOptions o;
  o.maxConnections = 3;
  o.maxEventStreams = 1;
  StartWeb(std::nullopt, o);
  auto first = MidRequest(port);
  auto second = MidRequest(port);
  Socket events(port);
  std::string buffer;
  OpenEvents(events, buffer);
  RunFor(100ms);
  // With every slot in the middle of a request, the fourth is closed at
  // once, before it can send anything.
  EXPECT_TRUE(WhileRunning([this] { return Socket(port).ClosedWithin(2s); }));
  first.reset();
  second.reset();
  RunFor(100ms);
  // With room again: a second live view is refused, other calls served.
  EXPECT_EQ(Call("GET", "/api/events").status, 503);
  EXPECT_EQ(Call("GET", "/api/state").status, 200);
}

TEST_F(WebLive, OneClientHasAShareOfTheConnections) {
  StartWeb();
  std::vector<std::unique_ptr<Socket>> busy;
  for (int i = 0; i < web::kMaxConnectionsPerClient; ++i) busy.push_back(MidRequest(port));
  RunFor(200ms);
  // One more from the same address finds no connection of its own to
  // close; another client is served.
  EXPECT_TRUE(WhileRunning([this] { return Socket(port).ClosedWithin(2s); }));
  const HttpReply other = WhileRunning([this] {
    Socket s(port, "127.0.0.2");
    s.Send(RequestBytes("GET", "/api/state"));
    return s.ReadReply();
  });
  EXPECT_EQ(other.status, 200);
}

// Idle sockets without the token, more than there are slots, from the
// address of a token holder and from others: every request with the token
// is served, on a connection it already had and on new ones.
TEST_F(WebLive, StrangersNeverLockOutTheTokensHolders) {
  const QByteArray token = "correct-horse-battery-staple";
  StartWeb(token);
  const std::string auth = "Authorization: Bearer " + token.toStdString() + "\r\n";
  const std::string keepAlive = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
  const std::vector<int> statuses = WhileRunning([&] {
    std::vector<int> out;
    Socket holder(port);
    holder.Send(keepAlive);
    out.push_back(holder.ReadReply().status);
    std::vector<std::unique_ptr<Socket>> strangers;
    for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.1"})
      for (int i = 0; i < web::kMaxConnectionsPerClient + 4; ++i) strangers.push_back(std::make_unique<Socket>(port, from));
    // The last stranger's connection has been taken in once it is answered.
    Socket probe(port, "127.0.0.4");
    probe.Send(RequestBytes("GET", "/api/state"));
    out.push_back(probe.ReadReply().status);
    holder.Send(keepAlive);
    out.push_back(holder.ReadReply().status);
    for (const char* from : {"127.0.0.1", "127.0.0.5"}) {
      Socket fresh(port, from);
      fresh.Send(RequestBytes("GET", "/api/state", auth));
      out.push_back(fresh.ReadReply().status);
    }
    return out;
  });
  EXPECT_EQ(statuses, (std::vector<int>{200, 401, 200, 200, 200}));
}

TEST_F(WebLive, RequestsOnOneConnectionAreAnsweredInOrder) {
  StartWeb();
  const auto replies = WhileRunning([this] {
    Socket s(port);
    s.Send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
           "GET /api/images HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
           "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::vector<HttpReply> out;
    for (int i = 0; i < 3; ++i) out.push_back(s.ReadReply());
    return out;
  });
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_TRUE(JsonOf(replies[0]).contains("drives"));
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_TRUE(JsonOf(replies[1]).contains("images"));
  EXPECT_EQ(replies[2].status, 404);
}

}  // namespace
}  // namespace dorvane::testing
