// The device file system dialog's own message boxes, drawn with Qt (offscreen
// without a display): the Delete confirmation keeps the files unless Yes is
// chosen, and a failed Open is said in a box of its own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <functional>

#include "browser/device_file_system_template.h"
#include "browser/qt/device_file_system_dialog.h"
#include "orvelaTamrixLog/log_classes.h"
#include "sysdata/sysdata_records.h"
#include "tests/browser/browser_fixture.h"

void RegisterClassesForTests() {
  RegisterSysdataClasses();
  RegisterLogClasses();
}

namespace {

class BrowserBoxTest : public BrowserFixture {
 protected:
  // The dialog's own message boxes; only the runtime check is replaced.
  static DeviceFileSystemBrowser::Hooks QtBoxes() {
    DeviceFileSystemBrowser::Hooks hooks;
    hooks.runtimeWindowOpen = [] { return false; };
    return hooks;
  }

  // Clicks `button` of the dialog and hands the message box it opens to
  // `answer`, which must close it. False when no box came up.
  static bool ClickAndAnswer(DeviceFileSystemDialog& dialog, int button,
                             const std::function<void(QMessageBox&)>& answer) {
    bool seen = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || seen) return;
      seen = true;
      answer(*box);
    });
    poll.start(10);
    QTimer giveUp;
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->reject();
    });
    giveUp.start(10000);
    QTest::mouseClick(dialog.ControlAs<QPushButton>(button), Qt::LeftButton);
    return seen;
  }

  static QStringList TopLevelTexts(QTreeWidget* tree) {
    QStringList texts;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) texts << tree->topLevelItem(i)->text(0);
    return texts;
  }
};

TEST_F(BrowserBoxTest, DeleteConfirmationKeepsTheFolderUnlessYesIsChosen) {
  DeviceFileSystemDialog dialog(QtBoxes());
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  QTreeWidget* tree = dialog.tree();
  const QStringList all({"alpha", "Zeta", ".hidden", "aaa.txt", "Beta.txt"});
  tree->setCurrentItem(tree->topLevelItem(1));  // Zeta, a folder with a folder inside

  // Enter takes the default button and Escape the escape button: both No.
  for (int key : {Qt::Key_Return, Qt::Key_Escape}) {
    SCOPED_TRACE(key);
    bool asked = ClickAndAnswer(dialog, kDeleteButtonId, [key](QMessageBox& box) {
      EXPECT_EQ(box.windowTitle(), " Wirklich löschen?");
      EXPECT_EQ(box.text(), "\\Zeta");
      EXPECT_EQ(box.icon(), QMessageBox::Warning);
      EXPECT_EQ(box.standardButtons(), QMessageBox::Yes | QMessageBox::No);
      EXPECT_EQ(box.defaultButton(), box.button(QMessageBox::No));
      EXPECT_EQ(box.escapeButton(), box.button(QMessageBox::No));
      QTest::keyClick(&box, static_cast<Qt::Key>(key));
    });
    ASSERT_TRUE(asked);
    EXPECT_TRUE(Exists("Zeta/Inner/deep.txt"));
    EXPECT_EQ(TopLevelTexts(tree), all);
  }

  ASSERT_TRUE(ClickAndAnswer(dialog, kDeleteButtonId, [](QMessageBox& box) {
    QTest::mouseClick(box.button(QMessageBox::Yes), Qt::LeftButton);
  }));
  EXPECT_FALSE(Exists("Zeta"));
  EXPECT_EQ(TopLevelTexts(tree), QStringList({"alpha", ".hidden", "aaa.txt", "Beta.txt"}));
}

TEST_F(BrowserBoxTest, FailedOpenIsSaidInAMessageBox) {
  DeviceFileSystemDialog dialog(QtBoxes());
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  QTreeWidget* tree = dialog.tree();
  tree->setCurrentItem(tree->topLevelItem(3));  // aaa.txt
  ASSERT_EQ(tree->currentItem()->text(0), "aaa.txt");
  // Gone behind the tree, as a station's delete would leave it.
  std::filesystem::remove(root_ / "aaa.txt");
  QString said;
  ASSERT_TRUE(ClickAndAnswer(dialog, kOpenButtonId, [&](QMessageBox& box) {
    said = box.text();
    box.accept();
  }));
  EXPECT_EQ(said, "Cannot open \\aaa.txt: No such file or directory");
}

}  // namespace
