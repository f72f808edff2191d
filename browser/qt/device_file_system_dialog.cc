#include "browser/qt/device_file_system_dialog.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QUrl>

#include "browser/device_file_system_template.h"
#include "browser/qt/tree_images.h"

using platform::ToQString;

// The base class builds the controls before the members look them up. The icons must stand in the
// order of the image numbers 0, 1 and 2, since SyncChildren uses those as indexes.
DeviceFileSystemDialog::DeviceFileSystemDialog(DeviceFileSystemBrowser::Hooks hooks,
                                               QWidget* parent)
    : TemplateDialog(DeviceFileSystemTemplate(), parent),
      browser_(WithQtDefaults(std::move(hooks))),
      tree_(ControlAs<QTreeWidget>(kDeviceTreeId)),
      expand_(ControlAs<QPushButton>(kExpandButtonId)),
      images_{QIcon(FileImage()), QIcon(ClosedFolderImage()), QIcon(OpenFolderImage())} {
  // Modal frame and caption bar without the window menu and its close box.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  tree_->setIconSize(QSize(16, 16));
  // The tree is read and shown before Connect, so the first filling reaches no handler.
  browser_.Initialise();
  Sync();
  Connect();
}

// The tree widget outlives the browser and reports its items going away.
DeviceFileSystemDialog::~DeviceFileSystemDialog() { tree_->disconnect(); }

DeviceFileSystemBrowser::Hooks DeviceFileSystemDialog::WithQtDefaults(
    DeviceFileSystemBrowser::Hooks hooks) {
  if (!hooks.inform) {
    hooks.inform = [this](std::u16string_view text) {
      QMessageBox::information(this, QGuiApplication::applicationDisplayName(), ToQString(text));
    };
  }
  if (!hooks.confirm) {
    hooks.confirm = [this](std::u16string_view text, std::u16string_view title) {
      QMessageBox box(QMessageBox::Warning, ToQString(title), ToQString(text),
                      QMessageBox::Yes | QMessageBox::No, this);
      // A deletion can take a whole folder: Enter and Escape keep it.
      box.setDefaultButton(QMessageBox::No);
      box.setEscapeButton(QMessageBox::No);
      return box.exec() == QMessageBox::Yes;
    };
  }
  if (!hooks.open) {
    hooks.open = [](const std::string& hostPath, std::u16string& why) {
      if (QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(hostPath)))) {
        return true;
      }
      why = u"the desktop has no program that opens it";
      return false;
    };
  }
  return hooks;
}

void DeviceFileSystemDialog::Connect() {
  // Binds a button to a browser method. Sync follows even when the method did nothing, which also
  // undoes any drift in the widgets.
  auto button = [this](int id, void (DeviceFileSystemBrowser::*action)()) {
    connect(ControlAs<QPushButton>(id), &QPushButton::clicked, [this, action] {
      (browser_.*action)();
      Sync();
    });
  };
  button(kExpandButtonId, &DeviceFileSystemBrowser::ExpandButton);
  button(kUpButtonId, &DeviceFileSystemBrowser::UpButton);
  button(kDownButtonId, &DeviceFileSystemBrowser::DownButton);
  button(kDeleteButtonId, &DeviceFileSystemBrowser::DeleteButton);
  button(kOpenButtonId, &DeviceFileSystemBrowser::OpenButton);
  connect(ControlAs<QPushButton>(kBrowserExitId), &QPushButton::clicked, [this] { accept(); });
  connect(tree_, &QTreeWidget::currentItemChanged, [this](QTreeWidgetItem* item) {
    // Without this test, the selection set by Sync would come back here and start another Sync
    // inside the first.
    if (syncing_) return;
    browser_.SelectionChanged(ItemOf(item));
    Sync();
  });
  auto expanding = [this](QTreeWidgetItem* item, bool expand) {
    if (syncing_) return;
    browser_.ItemExpanding(ItemOf(item), expand);
    Sync();
  };
  connect(tree_, &QTreeWidget::itemExpanded,
          [expanding](QTreeWidgetItem* i) { expanding(i, true); });
  connect(tree_, &QTreeWidget::itemCollapsed,
          [expanding](QTreeWidgetItem* i) { expanding(i, false); });
}

DeviceTreeItem* DeviceFileSystemDialog::ItemOf(QTreeWidgetItem* widgetItem) {
  if (widgetItem == nullptr) return nullptr;
  // For an item already erased from the browser's tree the address is stale: it may serve as a map
  // key but must not be dereferenced.
  return reinterpret_cast<DeviceTreeItem*>(widgetItem->data(0, Qt::UserRole).value<quintptr>());
}

QTreeWidgetItem* DeviceFileSystemDialog::WidgetItem(const DeviceTreeItem* item) const {
  auto it = widgetItems_.find(item);
  return it == widgetItems_.end() ? nullptr : it->second;
}

void DeviceFileSystemDialog::Sync() {
  syncing_ = true;
  // The children come first, so that the selected item already has its widget when it is looked
  // up.
  SyncChildren(tree_->invisibleRootItem(), browser_.root());
  QTreeWidgetItem* selected = WidgetItem(browser_.selected());
  tree_->setCurrentItem(selected);
  if (selected == nullptr) tree_->clearSelection();
  expand_->setEnabled(browser_.expandEnabled());
  syncing_ = false;
}

void DeviceFileSystemDialog::SyncChildren(QTreeWidgetItem* widgetParent,
                                          const DeviceTreeItem& parent) {
  bool sameOrder = widgetParent->childCount() == static_cast<int>(parent.children.size());
  for (int i = 0; sameOrder && i < widgetParent->childCount(); ++i) {
    sameOrder = ItemOf(widgetParent->child(i)) == parent.children[i].get();
  }
  if (!sameOrder) {
    std::unordered_map<const DeviceTreeItem*, QTreeWidgetItem*> kept;
    // takeChildren detaches the items without deleting them, so their subtrees survive a reorder.
    // With a, b, c shown and b, a wanted, a and b are reused and c is left over in `kept`.
    for (QTreeWidgetItem* old : widgetParent->takeChildren()) kept[ItemOf(old)] = old;
    for (const auto& child : parent.children) {
      QTreeWidgetItem* widgetItem = kept.count(child.get()) ? kept[child.get()] : nullptr;
      kept.erase(child.get());
      if (widgetItem == nullptr) {
        widgetItem = new QTreeWidgetItem({ToQString(child->name)});
        widgetItem->setData(0, Qt::UserRole, QVariant::fromValue(quintptr(child.get())));
        widgetItems_[child.get()] = widgetItem;
      }
      widgetParent->addChild(widgetItem);
    }
    // What is left has gone from the browser's tree.
    for (auto& [gone, widgetItem] : kept) {
      // Forget reads the widget item and its children, so it must run before the delete, which
      // destroys them all.
      Forget(widgetItem);
      delete widgetItem;
    }
  }
  // Both lists now have the same length and order, so one index serves both.
  for (int i = 0; i < widgetParent->childCount(); ++i) {
    QTreeWidgetItem* widgetItem = widgetParent->child(i);
    const DeviceTreeItem& child = *parent.children[i];
    widgetItem->setIcon(0, images_[child.image]);
    SyncChildren(widgetItem, child);
    // Repeated on each pass because the view forgets the expanded state of an item that was taken
    // out and put back.
    widgetItem->setExpanded(child.expanded);
  }
}

void DeviceFileSystemDialog::Forget(QTreeWidgetItem* widgetItem) {
  widgetItems_.erase(ItemOf(widgetItem));
  for (int i = 0; i < widgetItem->childCount(); ++i) Forget(widgetItem->child(i));
}

void DeviceFileSystemDialog::keyPressEvent(QKeyEvent* event) {
  // Enter confirms the dialog like its Exit button unless a button has the focus.
  bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // With no focused widget the cast gives null as well, and Enter closes the dialog.
  if (enter && qobject_cast<QPushButton*>(focusWidget()) == nullptr) {
    accept();
    return;
  }
  TemplateDialog::keyPressEvent(event);
}
