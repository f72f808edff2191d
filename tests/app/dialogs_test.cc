// Both dialogs drawn with Qt (offscreen without a display): their controls sit
// at the template rectangles for the dialog font, the keys and buttons reach
// the controllers, and each dialog is saved as a PNG in the build folder.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/qt/transport_service_dialog.h"
#include "app/transport_service_template.h"
#include "browser/device_file_system_template.h"
#include "browser/qt/device_file_system_dialog.h"
#include "orvelaTamrixLog/log_classes.h"
#include "sysdata/sysdata_records.h"
#include "tests/browser/browser_fixture.h"
#include "tests/support/program_run.h"

// Sends real mouse and key events to the widgets of both dialogs, then compares the widgets with
// the controller or browser behind them. The controllers here get no host factory, so a start
// opens a real TCP port, and the tests ask for a free or a deliberately held one. Each dialog
// refers to a controller or browser state that must agree with it after an event. Layout is
// checked against pixel rectangles computed separately from the dialog code, and the window must
// be exposed before its geometry is compared.
void RegisterClassesForTests() {
  RegisterSysdataClasses();
  RegisterLogClasses();
}

namespace {

using platform::ControlKind;
using platform::DialogTemplate;

// The usual rule, worked out here on its own: a horizontal unit is a quarter
// of the average width of A-Z and a-z, a vertical unit an eighth of the height.
QRect ExpectedPixels(const QFont& font, int x, int y, int width, int height) {
  QFontMetrics metrics(font);
  int letters = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // Dividing the width of 52 letters by 26 gives twice the average, and adding 1 before halving
  // rounds it. With 390 pixels: 390 / 26 = 15, and (15 + 1) / 2 = 8 for an average of 7.5.
  int baseX = (letters / 26 + 1) / 2;
  int baseY = metrics.height();
  // Rounds to the nearest pixel, halves upwards: 6 units at a base of 7 give (42 + 2) / 4 = 11 for
  // an exact 10.5.
  auto scale = [](int v, int base, int units) { return (v * base + units / 2) / units; };
  // Position and size are rounded separately. At a base of 7, x = 6 and width = 6 end at 11 + 11 =
  // 22, although 12 units rounded at once give 21, so a right edge must not be computed from the
  // sum.
  return QRect(scale(x, baseX, 4), scale(y, baseY, 8), scale(width, baseX, 4),
               scale(height, baseY, 8));
}

// Returns void because the ASSERT inside needs it. A failed ASSERT leaves only this function, and
// the calling test goes on.
void CheckLayout(const platform::TemplateDialog& dialog, const DialogTemplate& layout) {
  // QFontInfo names the font really in use, not the one asked for. With a substitute font the
  // letter widths, and with them the expected rectangles, would be different.
  EXPECT_EQ(QFontInfo(dialog.font()).family(), "DejaVu Sans");
  EXPECT_EQ(dialog.font().pointSize(), layout.pointSize);
  EXPECT_EQ(dialog.windowTitle(), platform::ToQString(layout.caption));
  QRect client = ExpectedPixels(dialog.font(), 0, 0, layout.width, layout.height);
  EXPECT_EQ(dialog.size(), client.size());
  QFontMetrics metrics(dialog.font());
  for (const auto& control : layout.controls) {
    SCOPED_TRACE(control.id);
    QWidget* widget = dialog.Control(control.id);
    ASSERT_NE(widget, nullptr);
    const auto& r = control.rect;
    QRect expected = ExpectedPixels(dialog.font(), r.x, r.y, r.width, r.height);
    QRect actual = widget->geometry();
    if (control.kind == ControlKind::kComboBox) {
      // The template's height counts the open list; closed, the box is one line high.
      EXPECT_EQ(actual.topLeft(), expected.topLeft());
      EXPECT_EQ(actual.width(), expected.width());
      EXPECT_LE(actual.height(), expected.height());
    } else {
      EXPECT_EQ(actual, expected);
    }
    // Applies to the combo box as well, whose height is otherwise only bounded from above.
    EXPECT_TRUE(dialog.rect().contains(actual)) << actual.x() << "," << actual.y();
    // The text fits its control.
    QString text = platform::ToQString(control.text).remove('&');
    // A tree view draws its items and not the template text, so there is no caption to measure.
    if (control.kind != ControlKind::kTreeView) {
      EXPECT_LE(metrics.horizontalAdvance(text), actual.width()) << text.toStdString();
    }
  }
}

std::string SaveRendering(QWidget& dialog, const std::string& name) {
  std::filesystem::create_directories(RENDER_DIR);
  std::string file = std::string(RENDER_DIR) + "/" + name + ".png";
  QImage image = dialog.grab().toImage();
  // Holds at a device pixel ratio of 1; a scaled display would give a picture larger than the
  // dialog's logical size.
  EXPECT_EQ(image.size(), dialog.size());
  EXPECT_TRUE(image.save(QString::fromStdString(file)));
  return file;
}

class TransportDialogTest : public BrowserFixture {
 protected:
  void WriteProfile(const std::string& settings) {
    std::ofstream out(root_ / "ORVELA6.INI", std::ios::binary);
    out << "[SYS_REMOTE]\r\n" << settings;
  }
  std::string ReadProfile() {
    std::ifstream in(root_ / "ORVELA6.INI", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(TransportDialogTest, WideAndNarrowTemplatesAreDrawnAtTheirRectangles) {
  // BROWSE=1 for both widths, so the screen width alone decides whether the button shows. Without
  // INIT the dialog stays stopped and no port is opened.
  WriteProfile("CONFIG=DEVICE=TCP/IP;\r\nBROWSE=1\r\n");
  for (int width : {800, 480}) {
    TransportServiceController controller(width);
    TransportServiceDialog dialog(controller);
    ASSERT_TRUE(dialog.Initialise());
    dialog.show();
    // Sizes and positions are final only once the window system has shown the window.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    int id = controller.templateId();
    SCOPED_TRACE(id);
    EXPECT_EQ(id, width == 800 ? 102 : 104);
    CheckLayout(dialog, TransportServiceTemplate(id));
    EXPECT_EQ(dialog.Control(kBrowseButtonId)->isVisible(), width == 800);
    auto* combo = dialog.ControlAs<QComboBox>(kConfigComboId);
    EXPECT_EQ(combo->currentText(), "DEVICE=TCP/IP;");
    // The configured connection plus the five fixed ones. The configured text equals the fixed
    // TCP/IP entry here and is still listed on its own.
    EXPECT_EQ(combo->count(), 6);
    SaveRendering(dialog, "transport_service_" + std::to_string(id));
    dialog.done(0);
  }
}

TEST_F(TransportDialogTest, StartAndStopFollowTheController) {
  // A free port is looked up for this run, because a fixed number might be taken on the machine
  // that runs the test.
  WriteProfile("CONFIG=DEVICE=TCP/IP;PORT=" + std::to_string(FreePort()) + ";\r\nBROWSE=1\r\n");
  TransportServiceController controller(800);
  int browsed = 0;
  // Stands in for opening the file browser. The lambda names the dialog that is still being
  // constructed, which works because it holds a reference and first uses it at the click.
  TransportServiceDialog dialog(controller, [&](QWidget* parent) {
    EXPECT_EQ(parent, &dialog);
    ++browsed;
  });
  ASSERT_TRUE(dialog.Initialise());
  dialog.show();
  auto* start = dialog.ControlAs<QPushButton>(kStartButtonId);
  auto* stop = dialog.ControlAs<QPushButton>(kStopButtonId);
  auto* browse = dialog.ControlAs<QPushButton>(kBrowseButtonId);
  auto* combo = dialog.ControlAs<QComboBox>(kConfigComboId);
  EXPECT_FALSE(stop->isEnabled());
  // Browse is clicked before Start, since it is disabled while the service runs.
  QTest::mouseClick(browse, Qt::LeftButton);
  EXPECT_EQ(browsed, 1);
  QTest::mouseClick(start, Qt::LeftButton);
  EXPECT_TRUE(controller.IsRunning());
  EXPECT_FALSE(start->isEnabled());
  EXPECT_FALSE(browse->isEnabled());
  EXPECT_FALSE(combo->isEnabled());
  EXPECT_TRUE(stop->isEnabled());
  // Only the start of the text is compared, as the port behind it changes from run to run.
  EXPECT_TRUE(
      dialog.ControlAs<QLabel>(kStatusTextId)->text().startsWith("Serving stations on TCP port"));
  SaveRendering(dialog, "transport_service_running");
  QTest::mouseClick(stop, Qt::LeftButton);
  EXPECT_FALSE(controller.IsRunning());
  EXPECT_TRUE(start->isEnabled() && browse->isEnabled() && combo->isEnabled());
  EXPECT_FALSE(stop->isEnabled());
  dialog.done(0);
}

// A port that another program holds: the dialog stays stopped, Start stays
// enabled and the status line says why.
TEST_F(TransportDialogTest, AFailedStartKeepsStartEnabledAndSaysWhy) {
  // Declared first and so destroyed last: the port stays taken for as long as the dialog and
  // controller exist.
  HeldPort held;
  std::string port = std::to_string(held.port());
  WriteProfile("CONFIG=DEVICE=TCP/IP;PORT=" + port + ";\r\n");
  TransportServiceController controller(800);
  TransportServiceDialog dialog(controller);
  ASSERT_TRUE(dialog.Initialise());
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  auto* start = dialog.ControlAs<QPushButton>(kStartButtonId);
  QTest::mouseClick(start, Qt::LeftButton);
  EXPECT_FALSE(controller.IsRunning());
  EXPECT_TRUE(start->isEnabled());
  EXPECT_FALSE(dialog.ControlAs<QPushButton>(kStopButtonId)->isEnabled());
  EXPECT_TRUE(dialog.ControlAs<QComboBox>(kConfigComboId)->isEnabled());
  EXPECT_EQ(dialog.ControlAs<QLabel>(kStatusTextId)->text().toStdString(),
            "Not serving on TCP port " + port +
                " on all addresses: the port is in use by another program (Address already in "
                "use).");
  SaveRendering(dialog, "transport_service_port_in_use");
  dialog.done(0);
}

// Escape and Enter in the combo box both run Exit: the typed text is stored.
TEST_F(TransportDialogTest, EscapeAndEnterRunExitWithTheTypedConnection) {
  for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
    // INIT=1 makes Initialise start the service, so the loop also covers a dialog that has served
    // and was stopped before the key arrives.
    WriteProfile("CONFIG=DEVICE=TCP/IP;PORT=" + std::to_string(FreePort()) + ";\r\nINIT=1\r\n");
    TransportServiceController controller(800);
    TransportServiceDialog dialog(controller);
    ASSERT_TRUE(dialog.Initialise());
    ASSERT_TRUE(controller.IsRunning());
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // Stopped first, or the combo box takes no text.
    QTest::mouseClick(dialog.ControlAs<QPushButton>(kStopButtonId), Qt::LeftButton);
    QLineEdit* edit = dialog.ControlAs<QComboBox>(kConfigComboId)->lineEdit();
    edit->setFocus();
    // With the old text selected, typing replaces it; otherwise the keys would be inserted into
    // the configured connection.
    edit->selectAll();
    QTest::keyClicks(edit, "DEVICE=TYPED;");
    // The key goes to the line edit inside the combo box, so it has to find its way from there to
    // the dialog's Exit.
    QTest::keyClick(edit, key);
    EXPECT_FALSE(dialog.isVisible()) << key;
    EXPECT_FALSE(controller.IsRunning());
    EXPECT_NE(ReadProfile().find("\r\nCONFIG=DEVICE=TYPED;\r\n"), std::string::npos)
        << key << ReadProfile();
  }
}

class BrowserDialogTest : public BrowserFixture {
 protected:
  // Answers at once in place of message boxes and other programs, which would block an unattended
  // test. confirm says yes, so a click on Delete really deletes.
  DeviceFileSystemBrowser::Hooks Hooks() {
    DeviceFileSystemBrowser::Hooks hooks;
    hooks.runtimeWindowOpen = [] { return false; };
    hooks.inform = [](std::u16string_view) {};
    hooks.confirm = [](std::u16string_view, std::u16string_view) { return true; };
    hooks.open = [](const std::string&, std::u16string&) { return true; };
    return hooks;
  }
  static QStringList ChildTexts(QTreeWidgetItem* parent) {
    QStringList texts;
    for (int i = 0; i < parent->childCount(); ++i) texts << parent->child(i)->text(0);
    return texts;
  }
  // Matches the exact name among the direct children only. The pointer stays owned by the tree and
  // is null when there is no such name, so it is invalid once the item is deleted.
  static DeviceTreeItem* Child(const DeviceTreeItem& parent, std::u16string_view name) {
    for (const auto& c : parent.children) {
      if (c->name == name) return c.get();
    }
    return nullptr;
  }
};

TEST_F(BrowserDialogTest, TreeIsDrawnAtTheTemplateAndFollowsExpandAndSelection) {
  DeviceFileSystemDialog dialog(Hooks());
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  CheckLayout(dialog, DeviceFileSystemTemplate());
  QTreeWidget* tree = dialog.tree();
  // Folders come first, and within each group letter case does not count: aaa.txt stands before
  // Beta.txt, and alpha before Zeta.
  EXPECT_EQ(ChildTexts(tree->invisibleRootItem()),
            QStringList({"alpha", "Zeta", ".hidden", "aaa.txt", "Beta.txt"}));

  // The tree's own expansion sorts the folder's children, folders first.
  DeviceTreeItem* zeta = Child(dialog.browser().root(), u"Zeta");
  QTreeWidgetItem* zetaItem = dialog.WidgetItem(zeta);
  // Still unsorted before the first expansion, with the folder Inner behind the files; the same
  // list is compared again afterwards.
  EXPECT_EQ(ChildTexts(zetaItem), QStringList({"a.txt", "b.txt", "Inner"}));
  tree->expandItem(zetaItem);
  EXPECT_TRUE(zeta->expanded);
  EXPECT_EQ(zeta->image, kOpenFolderImage);
  EXPECT_EQ(ChildTexts(zetaItem), QStringList({"Inner", "a.txt", "b.txt"}));

  auto* expand = dialog.ControlAs<QPushButton>(kExpandButtonId);
  // Index 1 is a.txt only after the sort has moved Inner to the front; before it, b.txt stood
  // there.
  tree->setCurrentItem(zetaItem->child(1));
  EXPECT_EQ(dialog.browser().selected()->name, u"a.txt");
  EXPECT_FALSE(expand->isEnabled());
  // Up moves to the item above on the same level, from a.txt to Inner. As a folder, Inner enables
  // Expand again.
  QTest::mouseClick(dialog.ControlAs<QPushButton>(kUpButtonId), Qt::LeftButton);
  EXPECT_EQ(tree->currentItem()->text(0), "Inner");
  EXPECT_TRUE(expand->isEnabled());
  QTest::mouseClick(expand, Qt::LeftButton);
  EXPECT_TRUE(tree->currentItem()->isExpanded());
  tree->setFocus();
  SaveRendering(dialog, "device_file_system");
}

TEST_F(BrowserDialogTest, DeleteTakesTheItemOutOfTheTreeAndSelectsItsNeighbour) {
  DeviceFileSystemDialog dialog(Hooks());
  dialog.show();
  QTreeWidget* tree = dialog.tree();
  // The first top-level item is alpha, a folder, so the deletion has to work for more than a
  // single file.
  tree->setCurrentItem(tree->topLevelItem(0));
  QTest::mouseClick(dialog.ControlAs<QPushButton>(kDeleteButtonId), Qt::LeftButton);
  EXPECT_FALSE(Exists("alpha"));
  EXPECT_EQ(ChildTexts(tree->invisibleRootItem()),
            QStringList({"Zeta", ".hidden", "aaa.txt", "Beta.txt"}));
  ASSERT_NE(tree->currentItem(), nullptr);
  EXPECT_EQ(tree->currentItem()->text(0), "Zeta");
  // The browser's selection and the widget's are kept separately, so both must have moved on to
  // Zeta, or the next button would act on an item other than the highlighted one.
  EXPECT_EQ(dialog.WidgetItem(dialog.browser().selected()), tree->currentItem());
}

}  // namespace
