// The page in a real browser: Debian's chromium, headless, against the real
// server and a board on a pseudo-terminal. Skipped only where chromium is
// not installed (setup.sh installs it).
//
// With DORVANE_WEB_SCREENSHOT=<file.png> set, it also saves the page as a
// desktop and (beside it, "-phone") a phone would show it.
#include <QFile>
#include <cstdlib>
#include <filesystem>

#include "event_loop.h"

#include "board_loop.h"
#include "chromium.h"
#include "web_fixture.h"

namespace dorvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTrack = 4384;
constexpr int kTracks = 77;

QString Drive1(const char* part) { return QStringLiteral("document.querySelector('#drive-1 %1')").arg(part); }

void Save(const QByteArray& png, const std::string& path) {
  QFile f(QString::fromStdString(path));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(png);
}

class WebBrowser : public WebFixture {
 protected:
  void SetUp() override {
    binary = Chromium::Find();
    if (!binary) GTEST_SKIP() << "chromium is not installed";
  }
  void OpenPage() {
    const std::optional<std::string> failed = browser.Start(*binary, profile.path().string(), 1100, 900);
    ASSERT_FALSE(failed) << *failed;
    browser.Call("Page.navigate", {{"url", web->url()}});
  }

  std::optional<std::string> binary;
  TempDir profile;
  Chromium browser;
};

TEST_F(WebBrowser, ADriveIsLoadedFollowsTheBoardAndIsUnloaded) {

  Bytes model = Pattern(kTracks * kTrack, 1);
  Image("boot.dsk", model);
  Image("cpm22-games.dsk", Pattern(kTracks * kTrack, 2));
  Image("wordstar.dsk", Pattern(kTracks * 3328, 3));
  StartWeb();
  ASSERT_EQ(PostJson("/api/drives/0/load", R"({"image":"cpm22-games.dsk"})").status, 200);
  BoardOnPty board;
  ASSERT_TRUE(board.ok()) << board.error();
  ASSERT_TRUE(session.OpenPort(QString::fromStdString(board.portName()), 460800).ok());
  ASSERT_TRUE(WhileRunning([&] { return board.AwaitServer(5s); }));

  OpenPage();
  ASSERT_TRUE(browser.WaitFor("document.getElementById('live').textContent === 'live' && "
                              "document.getElementById('pick-1').options.length === 4"));
  EXPECT_FALSE(browser.Evaluate(Drive1(".lamp.enable") + ".classList.contains('on')").toBool());

  // Load: choose the image, click the drive's Load button.
  browser.Evaluate("document.getElementById('pick-1').value = 'boot.dsk'");
  ASSERT_TRUE(browser.Click("#load-1"));
  ASSERT_TRUE(browser.WaitFor(Drive1(".image") + ".textContent === 'boot.dsk'"));
  EXPECT_TRUE(session.drives().DriveLoaded(1));
  EXPECT_TRUE(browser.Evaluate("document.getElementById('load-1').hidden").toBool());

  // The lamps and the track follow the board's reads, whatever their pace.
  for (const int exchanges : {30, 7}) {
    SCOPED_TRACE(exchanges);
    BoardLoop loop;
    loop.tracks = kTracks;
    loop.exchanges = exchanges;
    loop.gap = 15ms;
    const BoardTally t = WhileRunning([&] { return board.Run(loop, model); });
    EXPECT_EQ(t.failures, 0);
    EXPECT_EQ(t.mismatches, 0);
    EXPECT_TRUE(browser.WaitFor(Drive1(".track") + QStringLiteral(".textContent === '%1' && ").arg(t.lastTrack) +
                                Drive1(".lamp.enable") + ".classList.contains('on') && " +
                                Drive1(".lamp.head") + ".classList.contains('on')"))
        << "the page shows track " << browser.Evaluate(Drive1(".track") + ".textContent").toString().toStdString()
        << ", the board read " << t.lastTrack;
    const int percent = t.lastTrack * 100 / 76;
    EXPECT_EQ(browser.Evaluate(Drive1(".bar > span") + ".style.width").toString(),
              QStringLiteral("%1%").arg(percent));
  }
  // Drive 0's lamps stay out: only the latest request's drive is lit.
  EXPECT_FALSE(browser.Evaluate("document.querySelector('#drive-0 .lamp.enable').classList.contains('on')").toBool());

  const char* shot = std::getenv("DORVANE_WEB_SCREENSHOT");
  if (shot) Save(browser.ScreenshotPng(), shot);

  // Unload by clicking: the drive is empty, its lamps out, its track gone.
  ASSERT_TRUE(browser.Click("#unload-1"));
  ASSERT_TRUE(browser.WaitFor(Drive1(".image") + ".textContent === 'empty' && " + Drive1(".track") +
                              ".textContent === '' && !" + Drive1(".lamp.enable") + ".classList.contains('on')"));
  EXPECT_FALSE(session.drives().DriveLoaded(1));
  EXPECT_TRUE(session.drives().DriveLoaded(0));

  // On a phone's width nothing runs off the side.
  browser.Resize(390, 844);
  EXPECT_TRUE(browser.WaitFor("document.documentElement.scrollWidth <= 390"))
      << browser.Evaluate("document.documentElement.scrollWidth").toInt();
  if (shot) {
    std::string phone = shot;
    phone.insert(phone.size() - 4, "-phone");
    Save(browser.ScreenshotPng(), phone);
  }
}

// On a phone: each loaded drive's protection is a switch a thumb can hit,
// one whose file may not be written stays on, and two drives swap their
// disks with their protections.
TEST_F(WebBrowser, ProtectionSwitchesAndSwapOnAPhone) {
  const std::string games = Image("games.dsk", Pattern(kTracks * kTrack, 1));
  const std::string master = Image("cpm22-master.dsk", Pattern(kTracks * kTrack, 2));
  std::filesystem::permissions(master, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  StartWeb();
  ASSERT_EQ(PostJson("/api/drives/0/load", R"({"image":"games.dsk"})").status, 200);
  ASSERT_EQ(PostJson("/api/drives/1/load", R"({"image":"cpm22-master.dsk"})").status, 200);
  OpenPage();
  browser.Resize(390, 844);
  ASSERT_TRUE(browser.WaitFor("document.getElementById('live').textContent === 'live' && "
                              "document.getElementById('swap-b').options.length === 16 && "
                              "document.getElementById('protect-1').checked"));
  // Hidden for an empty drive; the file's protection shows and cannot be
  // switched off.
  EXPECT_TRUE(browser.Evaluate("document.querySelector('#drive-2 .protect').hidden").toBool());
  EXPECT_TRUE(browser.Evaluate("document.getElementById('protect-1').checked && "
                               "document.getElementById('protect-1').disabled")
                  .toBool());
  EXPECT_FALSE(browser.Click("#protect-1"));
  const QJsonValue target =
      browser.Evaluate("(() => { const r = document.getElementById('protect-0').getBoundingClientRect(); "
                       "const l = document.querySelector('#drive-0 .protect').getBoundingClientRect(); "
                       "return [r.width, l.height]; })()");
  EXPECT_GE(target.toArray()[0].toDouble(), 44);
  EXPECT_GE(target.toArray()[1].toDouble(), 44);

  ASSERT_TRUE(browser.Click("#protect-0"));
  ASSERT_TRUE(RunUntil([&] { return session.drives().DriveProtection(0) == Protection::kUser; }));
  ASSERT_TRUE(browser.WaitFor("document.querySelector('#drive-0').dataset.protected === 'true'"));
  const char* shot = std::getenv("DORVANE_WEB_SCREENSHOT");
  std::string named = shot ? shot : "";
  if (shot) {
    named.insert(named.size() - 4, "-protect");
    browser.Evaluate("document.getElementById('message').hidden = true; window.scrollTo(0, 0)");
    Save(browser.ScreenshotPng(), named);
  }

  browser.Evaluate("document.getElementById('swap-a').value = '0'");
  browser.Evaluate("document.getElementById('swap-b').value = '3'");
  ASSERT_TRUE(browser.Click("#swap-btn"));
  ASSERT_TRUE(RunUntil([&] { return session.drives().ImagePath(3) == games; }));
  EXPECT_EQ(session.drives().DriveProtection(3), Protection::kUser);
  ASSERT_TRUE(browser.WaitFor("document.getElementById('protect-3').checked && "
                              "document.querySelector('#drive-0 .protect').hidden"));
  // To a drive the page does not show while it is empty: it shows once loaded.
  browser.Evaluate("document.getElementById('swap-a').value = '1'");
  browser.Evaluate("document.getElementById('swap-b').value = '9'");
  ASSERT_TRUE(browser.Click("#swap-btn"));
  ASSERT_TRUE(RunUntil([&] { return session.drives().ImagePath(9) == master; }));
  ASSERT_TRUE(browser.WaitFor("document.getElementById('protect-9') !== null && "
                              "document.getElementById('protect-9').disabled"));
  EXPECT_TRUE(browser.WaitFor("document.documentElement.scrollWidth <= 390"));
  if (shot) {
    named.insert(named.size() - 4, "-swap");
    browser.Evaluate("document.getElementById('message').hidden = true; "
                     "document.getElementById('swap-form').scrollIntoView({block: 'end'})");
    Save(browser.ScreenshotPng(), named);
  }
}

// The page asks for the token once, and the browser keeps it.
TEST_F(WebBrowser, AsksForTheTokenOnceAndKeepsIt) {
  Image("boot.dsk", Pattern(kTracks * kTrack, 1));
  StartWeb("correct-horse-battery-staple");
  OpenPage();
  ASSERT_TRUE(browser.WaitFor("!document.getElementById('token-box').hidden"));
  EXPECT_EQ(browser.Evaluate("document.getElementById('live').textContent").toString().toStdString(), "offline");

  browser.Evaluate("document.getElementById('token-input').value = 'not-the-token-at-all'");
  ASSERT_TRUE(browser.Click("#token-save"));
  ASSERT_TRUE(browser.WaitFor("!document.getElementById('token-box').hidden && "
                              "document.getElementById('token-why').textContent.includes('refused')"));

  browser.Evaluate("document.getElementById('token-input').value = 'correct-horse-battery-staple'");
  ASSERT_TRUE(browser.Click("#token-save"));
  ASSERT_TRUE(browser.WaitFor("document.getElementById('live').textContent === 'live' && "
                              "document.getElementById('pick-1').options.length === 2"));

  browser.Call("Page.reload");
  ASSERT_TRUE(browser.WaitFor("document.readyState === 'complete' && "
                              "document.getElementById('live').textContent === 'live'"));
  EXPECT_TRUE(browser.Evaluate("document.getElementById('token-box').hidden").toBool());
  EXPECT_EQ(browser.Evaluate("localStorage.getItem('dorvane.token')").toString().toStdString(),
            "correct-horse-battery-staple");
}

}  // namespace
}  // namespace dorvane::testing
