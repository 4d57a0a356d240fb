// Dropping an image file on a drive panel loads it as a pick in that panel's
// dialog does; a panel that holds an image takes no drop.
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <gtest/gtest.h>

#include "gui_support.h"
#include "main/bevel.h"
#include "main/main_form.h"
#include "temp_dir.h"

namespace dorvane {
namespace {

using testing::Control;
using testing::TempDir;

// Plays drags over the real window and checks which drops end in a loaded drive. Drop sends the
// form the enter, move and drop events in turn, and the tests then read the session's drives and
// the panel's controls. Events go straight to the form through sendEvent, so each is handled
// before the next line runs. The session is declared before the form that refers to it, so the
// form is destroyed first.
class Drops : public ::testing::Test {
 protected:
  // Drops the files at the middle of panel d's frame; true when accepted.
  bool Drop(int d, const QList<QUrl>& urls) {
    // The frame names do not follow the drive numbers: Bevel4 surrounds drive 0, while Bevel1 to
    // Bevel3 surround drives 1 to 3.
    const char* frames[] = {"Bevel4", "Bevel1", "Bevel2", "Bevel3"};
    const Bevel* frame = Control<Bevel>(form, frames[d]);
    QMimeData data;
    data.setUrls(urls);
    const QPointF at = frame->mapTo(&form, frame->rect().center());
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&form, &enter);
    QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&form, &move);
    // A refused move ends the drag here, as no drop event follows one on a real desktop.
    if (!move.isAccepted()) return false;
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&form, &drop);
    return drop.isAccepted();
  }
  static QUrl Url(const std::string& path) { return QUrl::fromLocalFile(QString::fromStdString(path)); }

  TempDir dir;
  ServingThread session;
  TMainForm form{session};
};

TEST_F(Drops, AFileDroppedOnAnEmptyPanelLoadsIntoItsDrive) {
  const std::string path = dir.File("boot.dsk", std::vector<std::uint8_t>(300'000, 0xE5));
  ASSERT_TRUE(Drop(2, {Url(path)}));
  EXPECT_TRUE(session.drives().DriveLoaded(2));
  EXPECT_FALSE(session.drives().DriveLoaded(0));
  EXPECT_EQ(Control<QLineEdit>(form, "txtFile2")->text().toStdString(), path);
  EXPECT_FALSE(Control<QPushButton>(form, "btnLoad2")->isEnabled());
  EXPECT_TRUE(Control<QPushButton>(form, "btnUnload2")->isEnabled());
}

TEST_F(Drops, APanelThatHoldsAnImageTakesNoDrop) {
  const std::string first = dir.File("a.dsk", std::vector<std::uint8_t>(1000, 1));
  const std::string second = dir.File("b.dsk", std::vector<std::uint8_t>(1000, 2));
  ASSERT_TRUE(Drop(1, {Url(first)}));
  EXPECT_FALSE(Drop(1, {Url(second)}));
  EXPECT_EQ(Control<QLineEdit>(form, "txtFile1")->text().toStdString(), first);
}

TEST_F(Drops, SeveralFilesOrNoLocalFileAreRefused) {
  // Both files exist, so the refusal below comes from their number.
  const std::string a = dir.File("a.dsk", {1});
  const std::string b = dir.File("b.dsk", {2});
  EXPECT_FALSE(Drop(0, {Url(a), Url(b)}));
  EXPECT_FALSE(Drop(0, {QUrl(QStringLiteral("https://example.invalid/a.dsk"))}));
  EXPECT_FALSE(session.drives().DriveLoaded(0));
}

TEST_F(Drops, AFileThatCannotBeOpenedGivesTheLoadButtonsReport) {
  // Must be in place before the drop: the report runs its own loop inside Drop, which would
  // otherwise not return.
  testing::AnswerModals close([](QWidget& modal) { modal.close(); });
  const std::string missing = (dir.path() / "missing.dsk").string();
  // The result is left unchecked, so the test does not settle whether a failed load counts as an
  // accepted drop.
  Drop(3, {Url(missing)});
  EXPECT_EQ(close.dialogs, 1);
  EXPECT_FALSE(session.drives().DriveLoaded(3));
  EXPECT_TRUE(Control<QPushButton>(form, "btnLoad3")->isEnabled());
}

}  // namespace
}  // namespace dorvane
