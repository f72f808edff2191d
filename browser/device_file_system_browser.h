// The behaviour of the device file system dialog without any user-interface
// library: the tree of the whole device file system read once at opening, the
// selection, the current item, and the Expand, Up, Down, Delete and Open
// actions. A view draws the tree and forwards the tree's and buttons' events.
//
// Entries are folders only with the attribute value exactly 0x10 or 0x110;
// any other value (a hidden folder 0x12, a link 0x410) makes a file, which is
// never read into. Items stay in name order; an item's children are put
// folders first whenever it is expanded (the top level at opening).
//
// Threads: every call on the interface thread. Transport threads may change
// files behind the tree; it is not read again while the dialog is open.
#ifndef BROWSER_DEVICE_FILE_SYSTEM_BROWSER_H_
#define BROWSER_DEVICE_FILE_SYSTEM_BROWSER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Item data and images.
constexpr uint32_t kFolderItem = 0;
constexpr uint32_t kFileItem = 1;
constexpr int kFileImage = 0;
constexpr int kClosedFolderImage = 1;
constexpr int kOpenFolderImage = 2;

inline constexpr char16_t kRuntimeOpenMessage[] = u"Beenden Sie bitte zuerst Runtime!";
inline constexpr char16_t kConfirmDeleteTitle[] = u" Wirklich löschen?";

struct DeviceTreeItem {
  std::u16string name;
  uint32_t data = kFolderItem;
  int image = kClosedFolderImage;
  bool expanded = false;
  DeviceTreeItem* parent = nullptr;  // null for the tree root only
  std::vector<std::unique_ptr<DeviceTreeItem>> children;
};

class DeviceFileSystemBrowser {
 public:
  // What the browser asks of the platform; tests replace them.
  struct Hooks {
    // True while the runtime shows its main window.
    std::function<bool()> runtimeWindowOpen;
    // A message box with an OK button.
    std::function<void(std::u16string_view text)> inform;
    // A Yes/No message box with an exclamation icon; true for Yes.
    std::function<bool(std::u16string_view text, std::u16string_view title)> confirm;
    // Opens a host file or folder with the desktop's opener; false, with the
    // cause in `why`, when it did not.
    std::function<bool(const std::string& hostPath, std::u16string& why)> open;
  };

  explicit DeviceFileSystemBrowser(Hooks hooks);
  DeviceFileSystemBrowser(const DeviceFileSystemBrowser&) = delete;
  DeviceFileSystemBrowser& operator=(const DeviceFileSystemBrowser&) = delete;

  // Reads the whole device file system below the device root.
  void Initialise();

  const DeviceTreeItem& root() const { return root_; }
  DeviceTreeItem* selected() const { return selected_; }
  // The item the last handler worked on; the tree root at first.
  const DeviceTreeItem* current() const { return current_; }
  bool expandEnabled() const { return expandEnabled_; }

  // The tree's own events.
  void SelectionChanged(DeviceTreeItem* item);
  void ItemExpanding(DeviceTreeItem* item, bool expand);

  // The buttons.
  void ExpandButton();
  void UpButton();
  void DownButton();
  void DeleteButton();
  // A failure is said through `inform`: "Cannot open PATH: CAUSE".
  void OpenButton();

  // "\Top\Sub\Item"; a single backslash for none.
  static std::u16string PathOf(const DeviceTreeItem* item);
  // Items a person sees, top to bottom: top-level items and the children of
  // expanded items whose ancestors are all expanded.
  std::vector<DeviceTreeItem*> VisibleItems() const;

 private:
  void Fill(const std::u16string& path, DeviceTreeItem& parent);
  void Select(DeviceTreeItem* item);
  void OpenFailed(std::u16string_view path, std::u16string_view cause);
  static void InsertSorted(DeviceTreeItem& parent, std::unique_ptr<DeviceTreeItem> item);
  static void SortChildren(DeviceTreeItem& item);

  Hooks hooks_;
  DeviceTreeItem root_;
  DeviceTreeItem* selected_ = nullptr;
  const DeviceTreeItem* current_ = &root_;
  bool expandEnabled_ = true;
};

#endif  // BROWSER_DEVICE_FILE_SYSTEM_BROWSER_H_
