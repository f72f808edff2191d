#include "browser/device_file_system_browser.h"

#include <algorithm>

#include "cd_tools/file_system.h"
#include "platform/devicefile.h"
#include "platform/devicefs.h"
#include "platform/text.h"
#include "sysdata/runtime_control.h"

namespace {

bool IsFolderAttribute(uint32_t attributes) { return attributes == 0x10 || attributes == 0x110; }

// True when `item` is `ancestor` or lies below it.
bool IsWithin(const DeviceTreeItem* item, const DeviceTreeItem* ancestor) {
  for (; item != nullptr; item = item->parent) {
    if (item == ancestor) return true;
  }
  return false;
}

}  // namespace

DeviceFileSystemBrowser::DeviceFileSystemBrowser(Hooks hooks) : hooks_(std::move(hooks)) {
  // Only this hook gets a default here. The caller must supply inform, confirm and open, because
  // calling an empty std::function throws.
  if (!hooks_.runtimeWindowOpen) hooks_.runtimeWindowOpen = IsRuntimeWindowOpen;
}

// Call it once: Fill adds to what root_ already holds, so a second call would list the entries
// twice.
void DeviceFileSystemBrowser::Initialise() {
  Fill(u"", root_);
  current_ = &root_;
  SortChildren(root_);
}

// Depth is bounded by the longest device path: the search of a deeper folder
// is refused and shows no children.
void DeviceFileSystemBrowser::Fill(const std::u16string& path, DeviceTreeItem& parent) {
  platform::DirectorySearch search;
  platform::FindData entry;
  if (!search.First(path + u"\\*.*", entry).ok()) return;
  do {
    auto item = std::make_unique<DeviceTreeItem>();
    item->name = entry.fileName;
    item->parent = &parent;
    // Folder entries named "." and ".." fit neither branch and are dropped; following them would
    // walk back up the tree.
    if (!IsFolderAttribute(entry.attributes)) {
      item->data = kFileItem;
      item->image = kFileImage;
      InsertSorted(parent, std::move(item));
    } else if (entry.fileName != u"." && entry.fileName != u"..") {
      // The reference stays valid after the move: the node lives on the heap, and only its owning
      // pointer shifts inside the vector.
      DeviceTreeItem& folder = *item;
      InsertSorted(parent, std::move(item));
      Fill(path + u"\\" + entry.fileName, folder);
    }
  } while (search.Next(entry));
}

// Name order without regard to case; equal names keep their arrival order.
void DeviceFileSystemBrowser::InsertSorted(DeviceTreeItem& parent,
                                           std::unique_ptr<DeviceTreeItem> item) {
  std::u16string key = platform::ToUpper(item->name);
  // With A, b, c present, a new B has the key B and lands behind b, at index 2.
  auto at = std::upper_bound(parent.children.begin(), parent.children.end(), key,
                             [](const std::u16string& k, const auto& other) {
                               return k < platform::ToUpper(other->name);
                             });
  parent.children.insert(at, std::move(item));
}

// Folders (data 0) before files (data 1), name order kept within each.
void DeviceFileSystemBrowser::SortChildren(DeviceTreeItem& item) {
  // The names a.txt, Bin, c.txt become Bin, a.txt, c.txt. Only the owning pointers move, so item
  // pointers held elsewhere stay valid.
  std::stable_sort(item.children.begin(), item.children.end(),
                   [](const auto& a, const auto& b) { return a->data < b->data; });
}

// A null item clears the selection but leaves current_ and expandEnabled_ as they were, which is
// why DeleteButton resets current_ itself.
void DeviceFileSystemBrowser::SelectionChanged(DeviceTreeItem* item) {
  selected_ = item;
  if (item == nullptr) return;
  current_ = item;
  expandEnabled_ = item->data != kFileItem;
}

void DeviceFileSystemBrowser::ItemExpanding(DeviceTreeItem* item, bool expand) {
  if (item == nullptr) return;
  item->expanded = expand;
  if (expand) {
    item->image = kOpenFolderImage;
    current_ = item;
    SortChildren(*item);
  } else {
    item->image = kClosedFolderImage;
  }
}

void DeviceFileSystemBrowser::ExpandButton() {
  // The button is disabled while a file is selected.
  if (selected_ == nullptr || selected_->data == kFileItem) return;
  current_ = selected_;
  ItemExpanding(selected_, !selected_->expanded);
}

void DeviceFileSystemBrowser::Select(DeviceTreeItem* item) {
  selected_ = item;
  SelectionChanged(item);
}

void DeviceFileSystemBrowser::UpButton() {
  auto visible = VisibleItems();
  auto at = std::find(visible.begin(), visible.end(), selected_);
  // A null selection, or one hidden under a collapsed folder, is not in the list and nothing
  // happens. There is no wrap from top to bottom.
  if (at == visible.end() || at == visible.begin()) return;
  Select(*(at - 1));
}

void DeviceFileSystemBrowser::DownButton() {
  auto visible = VisibleItems();
  auto at = std::find(visible.begin(), visible.end(), selected_);
  if (at == visible.end() || at + 1 == visible.end()) return;
  Select(*(at + 1));
}

void DeviceFileSystemBrowser::DeleteButton() {
  // Without a selection the path would be "\": the whole device.
  if (selected_ == nullptr) return;
  if (hooks_.runtimeWindowOpen()) {
    hooks_.inform(kRuntimeOpenMessage);
    return;
  }
  // Kept apart because Select overwrites selected_ before the node is erased.
  DeviceTreeItem* doomed = selected_;
  std::u16string path = PathOf(doomed);
  if (!hooks_.confirm(path, kConfirmDeleteTitle)) return;
  if (doomed->data == kFileItem) {
    platform::DeleteFile(path);
  } else {
    DeleteTree(path);
  }
  // The previous visible item, else the next one that is not the deleted
  // item's own child.
  auto visible = VisibleItems();
  auto at = std::find(visible.begin(), visible.end(), doomed);
  DeviceTreeItem* next = nullptr;
  if (at != visible.begin()) {
    next = *(at - 1);
  } else {
    // With X, its child X1 and then Y visible, deleting X at the top skips X1 and selects Y.
    auto after = std::find_if(at, visible.end(), [&](auto* v) { return !IsWithin(v, doomed); });
    if (after != visible.end()) next = *after;
  }
  Select(next);
  if (next == nullptr) current_ = &root_;
  // Erasing the owning pointer frees the item with its whole subtree, so this comes after the
  // selection has moved.
  auto& siblings = doomed->parent->children;
  siblings.erase(std::find_if(siblings.begin(), siblings.end(),
                              [&](const auto& c) { return c.get() == doomed; }));
}

void DeviceFileSystemBrowser::OpenButton() {
  std::u16string path = PathOf(selected_);
  // The tree is read once; transport threads may have removed the entry since.
  platform::FindData data;
  platform::FsResult found = platform::GetFileData(path, data);
  if (!found.ok()) {
    OpenFailed(path, platform::DescribeResult(found));
    return;
  }
  platform::HostPath host;
  platform::PathVerdict verdict = platform::ResolveDevicePath(path, host);
  if (verdict != platform::PathVerdict::kOk) {
    OpenFailed(path, platform::DescribeResult({platform::FsError::kRefused, verdict}));
    return;
  }
  std::u16string why;
  if (!hooks_.open(host.path, why)) OpenFailed(path, why.empty() ? u"the opener failed" : why);
}

void DeviceFileSystemBrowser::OpenFailed(std::u16string_view path, std::u16string_view cause) {
  hooks_.inform(u"Cannot open " + std::u16string(path) + u": " + std::u16string(cause));
}

std::u16string DeviceFileSystemBrowser::PathOf(const DeviceTreeItem* item) {
  if (item == nullptr || item->parent == nullptr) return u"\\";
  std::u16string path;
  // Built from the leaf upwards: "\Item", then "\Sub\Item", then "\Top\Sub\Item". The root has no
  // parent, so its name is left out.
  for (; item->parent != nullptr; item = item->parent) path.insert(0, u"\\" + item->name);
  return path;
}

std::vector<DeviceTreeItem*> DeviceFileSystemBrowser::VisibleItems() const {
  std::vector<DeviceTreeItem*> out;
  // Iterative walk: the tree's depth comes from the disk.
  std::vector<DeviceTreeItem*> pending;
  // Pushed in reverse so that the first child is popped first; an item is thus listed before its
  // children, and they before its next sibling.
  for (auto it = root_.children.rbegin(); it != root_.children.rend(); ++it) {
    pending.push_back(it->get());
  }
  while (!pending.empty()) {
    DeviceTreeItem* item = pending.back();
    pending.pop_back();
    out.push_back(item);
    if (!item->expanded) continue;
    for (auto it = item->children.rbegin(); it != item->children.rend(); ++it) {
      pending.push_back(it->get());
    }
  }
  return out;
}
