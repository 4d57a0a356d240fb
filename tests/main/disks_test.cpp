// The panels' disks across a restart of the window, and write protection from
// a panel's right-click menu: all through the window as its user meets it.
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include "gui_support.h"
#include "main/main_form.h"
#include "temp_dir.h"

namespace dorvane {
namespace {

// On Windows the settings live in the registry, which a test cannot point
// elsewhere.
#ifndef Q_OS_WIN

using testing::AnswerModals;
using testing::Control;
using testing::RunUntil;
using testing::TempDir;

// What the panel's menu offered, seen from inside the menu's own loop.
struct MenuSeen {
  bool shown = false;
  bool enabled = false;
  bool checked = false;
  QString text;
};

// Right-clicks drive d's path field; with trigger set, picks "Write-protect"
// when it can be picked, else closes the menu.
MenuSeen RightClick(TMainForm& form, int d, bool trigger) {
  MenuSeen seen;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr || !menu->isVisible()) return;
    auto* action = menu->findChild<QAction*>("actProtect" + QString::number(d));
    if (action == nullptr) return;
    seen = {true, action->isEnabled(), action->isChecked(), action->text()};
    poll.stop();
    if (trigger && action->isEnabled()) action->trigger();
    menu->close();
  });
  poll.start(5);
  QLineEdit* field = Control<QLineEdit>(form, "txtFile" + QString::number(d));
  const QPoint at(20, 10);
  QContextMenuEvent click(QContextMenuEvent::Mouse, at, field->mapToGlobal(at));
  QApplication::sendEvent(field, &click);
  RunUntil([&] { return seen.shown && QApplication::activePopupWidget() == nullptr; });
  return seen;
}

bool ShowsProtected(const TMainForm& form, int d) {
  const QString n = QString::number(d);
  const bool label = Control<QLabel>(form, "lblProtected" + n)->isVisible();
  const bool lock = Control<QAction>(form, "actLock" + n)->isVisible();
  EXPECT_EQ(label, lock) << "drive " << d << ": the lock and the words disagree";
  return label;
}

class WindowDisks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(settings_.isValid());
    // Settings of its own: the disks it remembers are this test's.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_.path());
  }

  // A window started as the program starts one, on a session of its own.
  struct Window {
    Window() : chooser(testing::ScriptDialog(form)) {
      form.FormCreate();
      form.show();
    }
    void Load(int d, const std::string& path) {
      chooser->replies.push_back(QString::fromStdString(path));
      Control<QPushButton>(form, "btnLoad" + QString::number(d))->click();
    }
    ServingThread session;
    TMainForm form{session};
    testing::ScriptedChooser* chooser;
  };

  std::string Image(const std::string& name, std::uint8_t fill = 0xE5) {
    return dir_.File(name, std::vector<std::uint8_t>(100'000, fill));
  }

  QTemporaryDir settings_;
  TempDir dir_;
};

TEST_F(WindowDisks, ClosedAndStartedAgainTheWindowHasItsDisks) {
  const std::string system = Image("system.dsk"), games = Image("games.dsk"), scratch = Image("scratch.dsk");
  {
    Window w;
    w.Load(0, system);
    w.Load(2, games);
    w.Load(3, scratch);
    RightClick(w.form, 2, true);
    ASSERT_EQ(w.session.drives().DriveProtection(2), Protection::kUser);
    EXPECT_TRUE(ShowsProtected(w.form, 2));
    EXPECT_FALSE(ShowsProtected(w.form, 0));
    EXPECT_TRUE(w.form.close());
  }
  // Gone while the window was closed.
  std::filesystem::remove(scratch);

  AnswerModals none([](QWidget& modal) { modal.close(); });
  Window w;
  const DriveView& drives = w.session.drives();
  EXPECT_EQ(drives.ImagePath(0), system);
  EXPECT_EQ(drives.DriveProtection(0), Protection::kNone);
  EXPECT_EQ(drives.ImagePath(2), games);
  EXPECT_EQ(drives.DriveProtection(2), Protection::kUser);
  EXPECT_FALSE(drives.DriveLoaded(1));
  EXPECT_FALSE(drives.DriveLoaded(3));
  RunUntil([] { return false; }, 100);
  EXPECT_EQ(none.dialogs, 0) << "the gone image was reported at start";

  // The panels show it as a load would have.
  EXPECT_EQ(Control<QLineEdit>(w.form, "txtFile2")->text(), QString::fromStdString(games));
  EXPECT_TRUE(Control<QPushButton>(w.form, "btnUnload2")->isEnabled());
  EXPECT_TRUE(ShowsProtected(w.form, 2));
  EXPECT_FALSE(ShowsProtected(w.form, 0));
  EXPECT_TRUE(Control<QPushButton>(w.form, "btnLoad3")->isEnabled());
  EXPECT_TRUE(Control<QLineEdit>(w.form, "txtFile3")->text().isEmpty());

  if (const char* shot = std::getenv("DORVANE_WINDOW_SCREENSHOT")) {
    const std::string master = Image("cpm22-master.dsk");
    std::filesystem::permissions(master, std::filesystem::perms::owner_read);
    w.Load(1, master);
    w.form.grab().save(QString::fromLocal8Bit(shot));
  }

  // Taken off again, and an unloaded panel is forgotten.
  const MenuSeen on = RightClick(w.form, 2, true);
  EXPECT_TRUE(on.checked);
  EXPECT_EQ(drives.DriveProtection(2), Protection::kNone);
  EXPECT_FALSE(ShowsProtected(w.form, 2));
  Control<QPushButton>(w.form, "btnUnload0")->click();
  EXPECT_TRUE(w.form.close());
  Window again;
  EXPECT_FALSE(again.session.drives().DriveLoaded(0));
  EXPECT_EQ(again.session.drives().ImagePath(2), games);
  EXPECT_FALSE(again.session.drives().DriveProtected(2));
}

TEST_F(WindowDisks, MenuOffersProtectionOnlyForALoadedDrive) {
  Window w;
  const MenuSeen empty = RightClick(w.form, 1, true);
  EXPECT_TRUE(empty.shown);
  EXPECT_FALSE(empty.enabled);
  EXPECT_FALSE(empty.checked);
  EXPECT_EQ(empty.text, "Write-protect");

  w.Load(1, Image("a.dsk"));
  const MenuSeen loaded = RightClick(w.form, 1, false);
  EXPECT_TRUE(loaded.enabled);
  EXPECT_FALSE(loaded.checked);
  // An unload takes the protection with the disk.
  RightClick(w.form, 1, true);
  ASSERT_TRUE(ShowsProtected(w.form, 1));
  Control<QPushButton>(w.form, "btnUnload1")->click();
  EXPECT_FALSE(ShowsProtected(w.form, 1));
  w.Load(1, Image("b.dsk"));
  EXPECT_FALSE(w.session.drives().DriveProtected(1));
  EXPECT_FALSE(ShowsProtected(w.form, 1));
}

// Root may write any file; no write bit for anyone is read-only even to it.
TEST_F(WindowDisks, ReadOnlyFileLoadsProtectedWithoutADialog) {
  const std::string master = Image("master.dsk");
  std::filesystem::permissions(master, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  AnswerModals none([](QWidget& modal) { modal.close(); });
  Window w;
  w.Load(0, master);
  EXPECT_EQ(none.dialogs, 0);
  ASSERT_EQ(w.session.drives().DriveProtection(0), Protection::kFile);
  EXPECT_TRUE(ShowsProtected(w.form, 0));
  EXPECT_EQ(Control<QLabel>(w.form, "lblProtected0")->toolTip(),
            "Write-protected: the image file may not be written");
  const MenuSeen seen = RightClick(w.form, 0, true);
  EXPECT_FALSE(seen.enabled);
  EXPECT_TRUE(seen.checked);
  EXPECT_EQ(w.session.drives().DriveProtection(0), Protection::kFile);

  // Remembered as the disk, not as a protection: the file brings its own.
  EXPECT_TRUE(w.form.close());
  QSettings stored(settings_.path() + "/Quarnby/Dorvane_Server.conf", QSettings::IniFormat);
  EXPECT_EQ(stored.value("DiskImage0").toString(), QString::fromStdString(master));
  EXPECT_EQ(stored.value("DiskProtected0").toString(), "0");
  Window again;
  EXPECT_EQ(again.session.drives().DriveProtection(0), Protection::kFile);
}

#endif  // Q_OS_WIN

}  // namespace
}  // namespace dorvane
