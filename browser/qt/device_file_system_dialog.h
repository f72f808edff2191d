// The device file system dialog drawn with Qt over DeviceFileSystemBrowser: a
// tree of the device's files with Exit, Expand, Up, Down, Delete and Open.
// The tree widget mirrors the browser's tree after every event.
//
// Threads: the Qt interface thread only.
#ifndef BROWSER_QT_DEVICE_FILE_SYSTEM_DIALOG_H_
#define BROWSER_QT_DEVICE_FILE_SYSTEM_DIALOG_H_

#include <QIcon>
#include <unordered_map>

#include "browser/device_file_system_browser.h"
#include "platform/qt/template_dialog.h"

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

class DeviceFileSystemDialog : public platform::TemplateDialog {
 public:
  // Hooks left empty take Qt's message boxes, the desktop's opener and the
  // runtime window check. Reads the whole device file system.
  explicit DeviceFileSystemDialog(DeviceFileSystemBrowser::Hooks hooks = {},
                                  QWidget* parent = nullptr);
  ~DeviceFileSystemDialog() override;

  DeviceFileSystemBrowser& browser() { return browser_; }
  QTreeWidget* tree() const { return tree_; }
  // The tree widget's item that shows `item`, or null.
  QTreeWidgetItem* WidgetItem(const DeviceTreeItem* item) const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  DeviceFileSystemBrowser::Hooks WithQtDefaults(DeviceFileSystemBrowser::Hooks hooks);
  void Connect();
  // Brings the tree widget, the selection and the Expand button in line with the browser.
  void Sync();
  void SyncChildren(QTreeWidgetItem* widgetParent, const DeviceTreeItem& parent);
  void Forget(QTreeWidgetItem* widgetItem);
  static DeviceTreeItem* ItemOf(QTreeWidgetItem* widgetItem);

  DeviceFileSystemBrowser browser_;
  QTreeWidget* tree_;
  QPushButton* expand_;
  QIcon images_[3];
  std::unordered_map<const DeviceTreeItem*, QTreeWidgetItem*> widgetItems_;
  bool syncing_ = false;
};

#endif  // BROWSER_QT_DEVICE_FILE_SYSTEM_DIALOG_H_
