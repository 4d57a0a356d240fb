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
// A control of an image's row in the images table.
QString Row(const char* name, const char* role) {
  return QStringLiteral("#images tr[data-name=\"%1\"] [data-role=\"%2\"]").arg(QLatin1String(name), QLatin1String(role));
}
// A control of a set's row in the Sets box.
QString SetRow(const char* name, const char* role) {
  return QStringLiteral("#sets li[data-name=\"%1\"] [data-role=\"%2\"]").arg(QLatin1String(name), QLatin1String(role));
}
QString Exists(const QString& selector) { return "!!document.querySelector('" + selector + "')"; }
const QString kAskOpen = QStringLiteral("document.getElementById('ask').open");
const QString kFocused = QStringLiteral("document.activeElement");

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
  // A set to be seen in the Sets box.
  web::WebOptions options;
  options.sets.emplace();
  (*options.sets)[QStringLiteral("Writing")][0] = DriveTable::DriveLoad{(images.path() / "boot.dsk").string(), true};
  (*options.sets)[QStringLiteral("Writing")][1] = DriveTable::DriveLoad{(images.path() / "wordstar.dsk").string(), false};
  StartWeb(std::nullopt, options);
  ASSERT_EQ(PostJson("/api/drives/0/load", R"({"image":"cpm22-games.dsk"})").status, 200);
  BoardOnPty board;
  ASSERT_TRUE(board.ok()) << board.error();
  ASSERT_TRUE(session.OpenPort(QString::fromStdString(board.portName()), 460800).ok());
  ASSERT_TRUE(WhileRunning([&] { return board.AwaitServer(5s); }));

  OpenPage();
  ASSERT_TRUE(browser.WaitFor("document.getElementById('live').textContent === 'live' && "
                              "document.getElementById('pick-1').options.length === 4"));
  EXPECT_FALSE(browser.Evaluate(Drive1(".lamp.enable") + ".classList.contains('on')").toBool());
  EXPECT_EQ(browser.Evaluate(Drive1("h3 > span:first-child") + ".textContent").toString(), "Drive 1");
  const int cardHeight = browser.Evaluate("document.getElementById('drive-0').offsetHeight").toInt();
  const QString sameHeight = QStringLiteral("document.getElementById('drive-1').offsetHeight === %1").arg(cardHeight);
  EXPECT_TRUE(browser.Evaluate(sameHeight).toBool());

  // Load: choose the image, click the drive's Load button. The focus goes
  // to the Unload button that takes the Load button's place.
  browser.Evaluate("document.getElementById('pick-1').value = 'boot.dsk'");
  ASSERT_TRUE(browser.Click("#load-1"));
  ASSERT_TRUE(browser.WaitFor(Drive1(".image") + ".textContent === 'boot.dsk'"));
  EXPECT_TRUE(session.drives().DriveLoaded(1));
  EXPECT_TRUE(browser.Evaluate("document.getElementById('load-1').hidden").toBool());
  EXPECT_EQ(browser.Evaluate(kFocused + ".id").toString(), "unload-1");
  EXPECT_TRUE(browser.Evaluate(sameHeight).toBool());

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
    EXPECT_TRUE(browser.Evaluate(sameHeight).toBool()) << "a track shown changes the card's height";
  }
  // Drive 0's lamps stay out: only the latest request's drive is lit.
  EXPECT_FALSE(browser.Evaluate("document.querySelector('#drive-0 .lamp.enable').classList.contains('on')").toBool());

  const char* shot = std::getenv("DORVANE_WEB_SCREENSHOT");
  if (shot) Save(browser.ScreenshotPng(), shot);

  // Unload by clicking: the board only read, so nothing is asked; the drive
  // is empty, its lamps out, its track gone.
  ASSERT_TRUE(browser.Click("#unload-1"));
  EXPECT_FALSE(browser.Evaluate(kAskOpen).toBool());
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
  EXPECT_EQ(browser.Evaluate(kFocused + ".id").toString(), "token-input");
  // Nothing shown before the server has said which port it serves.
  EXPECT_TRUE(browser.Evaluate("document.getElementById('port').hidden").toBool());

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

  // Forgotten, it is asked for again.
  ASSERT_TRUE(browser.Click("#token-forget"));
  ASSERT_TRUE(browser.WaitFor("document.readyState === 'complete' && "
                              "!document.getElementById('token-box').hidden"));
  EXPECT_TRUE(browser.Evaluate("localStorage.getItem('dorvane.token') === null").toBool());
  EXPECT_TRUE(browser.Evaluate("document.getElementById('token-forget').hidden").toBool());
}

TEST_F(WebBrowser, ImagesAreRenamedDuplicatedAndDeletedFromTheList) {
  const Bytes boot = Pattern(kTracks * kTrack, 1);
  Image("boot.dsk", boot);
  Image("games.dsk", Pattern(1000, 2));
  StartWeb();
  OpenPage();
  ASSERT_TRUE(browser.WaitFor(Exists(Row("boot.dsk", "rename"))));
  // Without a place to keep sets, the Sets box says so and offers no save.
  ASSERT_TRUE(browser.WaitFor("document.getElementById('set-save').disabled"));
  EXPECT_EQ(browser.Evaluate("document.getElementById('sets-hint').textContent").toString().toStdString(),
            web::kSetsNeedState);
  EXPECT_TRUE(browser.Evaluate("document.getElementById('sets-empty').hidden").toBool());

  // Rename: the box opens on the name, focused; the row keeps the focus
  // under its new name.
  ASSERT_TRUE(browser.Click(Row("boot.dsk", "rename")));
  ASSERT_TRUE(browser.WaitFor(kAskOpen));
  EXPECT_EQ(browser.Evaluate(kFocused + ".id").toString(), "ask-input");
  EXPECT_EQ(browser.Evaluate("document.getElementById('ask-input').value").toString(), "boot.dsk");
  browser.Evaluate("document.getElementById('ask-input').value = 'cp/m 2.2.dsk'");
  ASSERT_TRUE(browser.Click("#ask-ok"));
  // A slash is refused by the server; the note says why and stays.
  ASSERT_TRUE(browser.WaitFor("document.querySelector('#images-notes .note.error')"));
  EXPECT_TRUE(browser.Evaluate("document.querySelector('#images-notes .note.error').textContent"
                               ".includes('no slashes')").toBool());
  ASSERT_TRUE(browser.Click(Row("boot.dsk", "rename")));
  ASSERT_TRUE(browser.WaitFor(kAskOpen));
  browser.Evaluate("document.getElementById('ask-input').value = 'system.dsk'");
  ASSERT_TRUE(browser.Click("#ask-ok"));
  ASSERT_TRUE(browser.WaitFor(Exists(Row("system.dsk", "rename")) + " && !" + Exists(Row("boot.dsk", "rename"))));
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"games.dsk", "system.dsk"}));
  EXPECT_EQ(ReadAll((images.path() / "system.dsk").string()), boot);
  EXPECT_TRUE(browser.WaitFor(kFocused + ".closest('tr') && " + kFocused + ".closest('tr').dataset.name === 'system.dsk'"));
  // The error note is still there until it is dismissed.
  EXPECT_TRUE(browser.Evaluate("!!document.querySelector('#images-notes .note.error')").toBool());
  ASSERT_TRUE(browser.Click("#images-notes .note.error .dismiss"));
  EXPECT_FALSE(browser.Evaluate("!!document.querySelector('#images-notes .note.error')").toBool());

  // Duplicate, under the name offered.
  ASSERT_TRUE(browser.Click(Row("system.dsk", "copy")));
  ASSERT_TRUE(browser.WaitFor(kAskOpen));
  EXPECT_EQ(browser.Evaluate("document.getElementById('ask-input').value").toString(), "system copy.dsk");
  ASSERT_TRUE(browser.Click("#ask-ok"));
  ASSERT_TRUE(browser.WaitFor(Exists(Row("system copy.dsk", "copy"))));
  EXPECT_EQ(ReadAll((images.path() / "system copy.dsk").string()), boot);

  // Delete asks first, naming the image; Cancel keeps it.
  ASSERT_TRUE(browser.Click(Row("system copy.dsk", "delete")));
  ASSERT_TRUE(browser.WaitFor(kAskOpen));
  EXPECT_TRUE(browser.Evaluate("document.getElementById('ask-title').textContent === 'Delete system copy.dsk?'").toBool());
  ASSERT_TRUE(browser.Click("#ask-cancel"));
  EXPECT_FALSE(browser.Evaluate(kAskOpen).toBool());
  EXPECT_TRUE(std::filesystem::exists(images.path() / "system copy.dsk"));
  ASSERT_TRUE(browser.Click(Row("system copy.dsk", "delete")));
  ASSERT_TRUE(browser.WaitFor(kAskOpen));
  ASSERT_TRUE(browser.Click("#ask-ok"));
  ASSERT_TRUE(browser.WaitFor("!" + Exists(Row("system copy.dsk", "delete"))));
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"games.dsk", "system.dsk"}));
  // The focus stays in the table, on the row that took the deleted one's place.
  EXPECT_TRUE(browser.WaitFor(kFocused + ".closest('tr') && " + kFocused + ".closest('tr').dataset.name === 'system.dsk'"))
      << "focused: " << browser.Evaluate(kFocused + ".outerHTML").toString().toStdString();

  // An image deleted behind the page's back: the error is shown and the row goes.
  std::filesystem::remove(images.path() / "games.dsk");
  ASSERT_TRUE(browser.Click(Row("games.dsk", "copy")));
  ASSERT_TRUE(browser.WaitFor(kAskOpen));
  ASSERT_TRUE(browser.Click("#ask-ok"));
  ASSERT_TRUE(browser.WaitFor("!" + Exists(Row("games.dsk", "copy"))));
  EXPECT_TRUE(browser.Evaluate("document.querySelector('#images-notes .note.error').textContent"
                               ".includes('No image games.dsk')").toBool());
}

// Files dropped on the page go one after another, each with its own result;
// the progress bar moves and the button stays disabled while they go.
TEST_F(WebBrowser, DroppedFilesAreUploadedInTurnWithProgress) {
  Image("boot.dsk", Pattern(1000, 1));
  StartWeb();
  OpenPage();
  ASSERT_TRUE(browser.WaitFor(Exists(Row("boot.dsk", "copy"))));
  // Slow the page's uploads, so that the progress has steps to show.
  browser.Call("Network.enable");
  browser.Call("Network.emulateNetworkConditions", {{"offline", false}, {"latency", 0},
                                                    {"downloadThroughput", -1},
                                                    {"uploadThroughput", 4 * 1024 * 1024}});
  browser.Evaluate(R"(window.seen = { progress: [], disabled: false };
    new MutationObserver(() => {
      window.seen.progress.push(Number(document.getElementById('upload-progress').value));
      if (document.getElementById('upload-btn').disabled) window.seen.disabled = true;
    }).observe(document.getElementById('upload-form'), { attributes: true, subtree: true, childList: true });
    const big = new Uint8Array(6 * 1024 * 1024);
    for (let i = 0; i < big.length; ++i) big[i] = (i * 7) & 255;
    const dt = new DataTransfer();
    dt.items.add(new File([big], 'big.dsk'));
    dt.items.add(new File(['taken'], 'boot.dsk'));
    dt.items.add(new File(['small image'], 'small.dsk'));
    const main = document.querySelector('main');
    main.dispatchEvent(new DragEvent('dragenter', { bubbles: true, dataTransfer: dt }));
    window.seen.zone = !document.getElementById('drop-zone').hidden;
    main.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
    true)");
  EXPECT_TRUE(browser.Evaluate("window.seen.zone").toBool());
  ASSERT_TRUE(browser.WaitFor("document.getElementById('upload-btn').disabled"));
  ASSERT_TRUE(browser.WaitFor("!document.getElementById('upload-btn').disabled", std::chrono::seconds(30)));
  EXPECT_TRUE(browser.Evaluate("window.seen.disabled").toBool());
  EXPECT_TRUE(browser.Evaluate("window.seen.progress.some((p) => p > 0 && p < 1)").toBool())
      << browser.Evaluate("JSON.stringify(window.seen.progress)").toString().toStdString();
  const QString notes = browser.Evaluate(
      "Array.from(document.querySelectorAll('#upload-notes .note')).map((n) => n.firstChild.textContent).join('|')")
                            .toString();
  EXPECT_EQ(notes, "Uploaded big.dsk|boot.dsk: The name boot.dsk is taken|Uploaded small.dsk");
  Bytes big(6 * 1024 * 1024);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 7) & 255);
  EXPECT_EQ(ReadAll((images.path() / "big.dsk").string()), big);
  EXPECT_EQ(ReadAll((images.path() / "boot.dsk").string()), Pattern(1000, 1));
  EXPECT_TRUE(browser.WaitFor(Exists(Row("small.dsk", "copy")) + " && " + Exists(Row("big.dsk", "copy"))));
}

// A drive the board has just written is unloaded only once the question is
// answered.
TEST_F(WebBrowser, UnloadAsksWhileTheDriveIsBeingWritten) {
  Bytes model = Pattern(kTracks * kTrack, 1);
  Image("boot.dsk", model);
  StartWeb();
  ASSERT_EQ(PostJson("/api/drives/1/load", R"({"image":"boot.dsk"})").status, 200);
  BoardOnPty board;
  ASSERT_TRUE(board.ok()) << board.error();
  ASSERT_TRUE(session.OpenPort(QString::fromStdString(board.portName()), 460800).ok());
  ASSERT_TRUE(WhileRunning([&] { return board.AwaitServer(5s); }));
  OpenPage();
  ASSERT_TRUE(browser.WaitFor(Drive1(".image") + ".textContent === 'boot.dsk'"));

  BoardLoop loop;
  loop.tracks = kTracks;
  loop.exchanges = 6;
  loop.writeEvery = 2;
  const BoardTally t = WhileRunning([&] { return board.Run(loop, model); });
  ASSERT_EQ(t.failures, 0);
  ASSERT_GT(t.writes, 0);
  // The card says so.
  ASSERT_TRUE(browser.WaitFor(Drive1(".written") + ".textContent.startsWith('written')"));

  ASSERT_TRUE(browser.Click("#unload-1"));
  ASSERT_TRUE(browser.WaitFor(kAskOpen));
  EXPECT_EQ(browser.Evaluate("document.getElementById('ask-title').textContent").toString(), "Unload Drive 1?");
  EXPECT_TRUE(browser.Evaluate("document.getElementById('ask-text').textContent.includes('wrote to boot.dsk')").toBool());
  EXPECT_EQ(browser.Evaluate(kFocused + ".id").toString(), "ask-cancel");
  ASSERT_TRUE(browser.Click("#ask-cancel"));
  RunFor(200);
  EXPECT_TRUE(session.drives().DriveLoaded(1));
  EXPECT_EQ(browser.Evaluate(kFocused + ".id").toString(), "unload-1");

  ASSERT_TRUE(browser.Click("#unload-1"));
  ASSERT_TRUE(browser.WaitFor(kAskOpen));
  ASSERT_TRUE(browser.Click("#ask-ok"));
  ASSERT_TRUE(browser.WaitFor(Drive1(".image") + ".textContent === 'empty'"));
  EXPECT_FALSE(session.drives().DriveLoaded(1));
  EXPECT_EQ(ReadAll((images.path() / "boot.dsk").string()), model);
}

// A set saved from the page and loaded again: the load asks while a drive
// it changes has just been written, and the board then reads the set's disks.
TEST_F(WebBrowser, ASetIsSavedAndLoadedAndTheBoardReadsItsDisks) {
  Bytes boot = Pattern(kTracks * kTrack, 1), games = Pattern(kTracks * kTrack, 2);
  Image("boot.dsk", boot);
  Image("games.dsk", games);
  web::WebOptions options;
  options.sets.emplace();
  StartWeb(std::nullopt, options);
  ASSERT_EQ(PostJson("/api/drives/1/load", R"({"image":"boot.dsk"})").status, 200);
  ASSERT_EQ(PostJson("/api/drives/1/protect", R"({"on":true})").status, 200);
  BoardOnPty board;
  ASSERT_TRUE(board.ok()) << board.error();
  ASSERT_TRUE(session.OpenPort(QString::fromStdString(board.portName()), 460800).ok());
  ASSERT_TRUE(WhileRunning([&] { return board.AwaitServer(5s); }));
  OpenPage();
  ASSERT_TRUE(browser.WaitFor(Drive1(".image") + ".textContent === 'boot.dsk' && " +
                              "!document.getElementById('set-save').disabled"));

  browser.Evaluate("document.getElementById('set-name').value = 'Boot disk'");
  ASSERT_TRUE(browser.Click("#set-save"));
  ASSERT_TRUE(browser.WaitFor(Exists(SetRow("Boot disk", "load"))));
  EXPECT_EQ(browser.Evaluate("document.querySelector('#sets li[data-name=\"Boot disk\"] .set-drives').textContent")
                .toString(),
            "Drive 1: boot.dsk (protected)");
  // A name the server refuses: the reason stays beside the box.
  browser.Evaluate("document.getElementById('set-name').value = 'a/b'");
  ASSERT_TRUE(browser.Click("#set-save"));
  ASSERT_TRUE(browser.WaitFor("document.querySelector('#sets-notes .note.error') && "
                              "document.querySelector('#sets-notes .note.error').textContent.includes('slashes')"));
  ASSERT_TRUE(browser.Click("#sets-notes .note.error .dismiss"));

  // Another disk in drive 1, written by the board.
  ASSERT_EQ(PostJson("/api/drives/1/unload", "{}").status, 200);
  ASSERT_EQ(PostJson("/api/drives/1/load", R"({"image":"games.dsk"})").status, 200);
  BoardLoop loop;
  loop.tracks = kTracks;
  loop.exchanges = 6;
  loop.writeEvery = 2;
  BoardTally t = WhileRunning([&] { return board.Run(loop, games); });
  ASSERT_EQ(t.failures, 0);
  ASSERT_GT(t.writes, 0);
  ASSERT_TRUE(browser.WaitFor(Drive1(".written") + ".textContent.startsWith('written')"));

  ASSERT_TRUE(browser.Click(SetRow("Boot disk", "load")));
  ASSERT_TRUE(browser.WaitFor(kAskOpen));
  EXPECT_EQ(browser.Evaluate("document.getElementById('ask-title').textContent").toString(), "Load set Boot disk?");
  EXPECT_TRUE(browser.Evaluate("document.getElementById('ask-text').textContent.includes('Drive 1: the board wrote to "
                               "games.dsk')")
                  .toBool())
      << browser.Evaluate("document.getElementById('ask-text').textContent").toString().toStdString();
  ASSERT_TRUE(browser.Click("#ask-cancel"));
  RunFor(200);
  EXPECT_EQ(browser.Evaluate(Drive1(".image") + ".textContent").toString(), "games.dsk");
  ASSERT_TRUE(browser.Click(SetRow("Boot disk", "load")));
  ASSERT_TRUE(browser.WaitFor(kAskOpen));
  ASSERT_TRUE(browser.Click("#ask-ok"));
  ASSERT_TRUE(browser.WaitFor(Drive1(".image") + ".textContent === 'boot.dsk' && " + "document.querySelector('#drive-1')"
                              ".dataset.protected === 'true'"));
  EXPECT_EQ(ReadAll((images.path() / "games.dsk").string()), games) << "the writes before the load are kept";

  // The board reads the set's disk now.
  loop.writeEvery = 0;
  loop.exchanges = 20;
  t = WhileRunning([&] { return board.Run(loop, boot); });
  EXPECT_EQ(t.failures, 0);
  EXPECT_EQ(t.mismatches, 0);
  EXPECT_EQ(t.reads, 20);

  if (const char* shot = std::getenv("DORVANE_WEB_SCREENSHOT")) {
    browser.Resize(390, 844);
    browser.Evaluate("document.getElementById('set-name').value = ''; "
                     "document.getElementById('sets-box').scrollIntoView(); window.scrollBy(0, -60)");
    ASSERT_TRUE(browser.WaitFor("document.documentElement.scrollWidth <= 390"));
    std::string named = shot;
    named.insert(named.size() - 4, "-sets");
    Save(browser.ScreenshotPng(), named);
  }

  // Delete asks, naming the set; the drives stay.
  ASSERT_TRUE(browser.Click(SetRow("Boot disk", "delete")));
  ASSERT_TRUE(browser.WaitFor(kAskOpen));
  EXPECT_EQ(browser.Evaluate("document.getElementById('ask-title').textContent").toString(), "Delete set Boot disk?");
  ASSERT_TRUE(browser.Click("#ask-ok"));
  ASSERT_TRUE(browser.WaitFor("!" + Exists(SetRow("Boot disk", "load")) + " && " +
                              "!document.getElementById('sets-empty').hidden"));
  EXPECT_TRUE(session.drives().DriveLoaded(1));
}

// The server gone: the drives grey, a banner says so and the page comes
// back on its own. A live view the server turns away shows its reason.
TEST_F(WebBrowser, ALostServerIsShownAndTheViewComesBackOnItsOwn) {
  Image("boot.dsk", Pattern(1000, 1));
  StartWeb();
  ASSERT_EQ(PostJson("/api/drives/1/load", R"({"image":"boot.dsk"})").status, 200);
  OpenPage();
  ASSERT_TRUE(browser.WaitFor("document.getElementById('live').textContent === 'live' && " + Drive1(".image") +
                              ".textContent === 'boot.dsk'"));
  EXPECT_TRUE(browser.Evaluate("document.getElementById('banner').hidden").toBool());

  const quint16 was = port;
  web.reset();
  ASSERT_TRUE(browser.WaitFor("!document.getElementById('banner').hidden"));
  EXPECT_TRUE(browser.Evaluate("document.getElementById('banner-text').textContent.includes('lost')").toBool())
      << browser.Evaluate("document.getElementById('banner-text').textContent").toString().toStdString();
  EXPECT_TRUE(browser.Evaluate("document.body.classList.contains('lost') && document.getElementById('drives').inert")
                  .toBool());
  EXPECT_TRUE(browser.Evaluate("document.getElementById('port').hidden").toBool());
  EXPECT_EQ(browser.Evaluate("document.getElementById('live').textContent").toString(), "offline");
  ASSERT_TRUE(browser.WaitFor("document.getElementById('banner-text').textContent.includes('Trying again')"));
  if (const char* shot = std::getenv("DORVANE_WEB_SCREENSHOT")) {
    std::string lost = shot;
    lost.insert(lost.size() - 4, "-lost");
    Save(browser.ScreenshotPng(), lost);
  }

  // Back, but turning live views away: the server's reason is shown.
  web::WebOptions full;
  full.maxEventStreams = 0;
  full.imagesDir = QString::fromStdString(images.path().string());
  full.listen = {QHostAddress(QHostAddress::LocalHost), was};
  web = std::make_unique<web::WebServer>(session, full);
  ASSERT_TRUE(web->start().ok());
  ASSERT_TRUE(browser.WaitFor("document.getElementById('banner-text').textContent.includes('Too many live views are open')",
                              std::chrono::seconds(10)));

  // Back for good: the page returns without being asked.
  web.reset();
  web::WebOptions normal = full;
  normal.maxEventStreams = web::WebOptions{}.maxEventStreams;
  web = std::make_unique<web::WebServer>(session, normal);
  ASSERT_TRUE(web->start().ok());
  ASSERT_TRUE(browser.Click("#banner-retry"));
  ASSERT_TRUE(browser.WaitFor("document.getElementById('banner').hidden && "
                              "document.getElementById('live').textContent === 'live'"));
  EXPECT_FALSE(browser.Evaluate("document.body.classList.contains('lost')").toBool());
  EXPECT_FALSE(browser.Evaluate("document.getElementById('port').hidden").toBool());
}

}  // namespace
}  // namespace dorvane::testing
