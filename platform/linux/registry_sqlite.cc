// Registry store on SQLite.
//
// reg_key   := id, parent (0 for the four roots), name, fold (upper-cased name), class
// reg_value := key, name, fold, type, data
// The roots are the rows 1 to 4, in the order of their handle values. Names are
// stored in UTF-8; `fold` carries the comparison form so that letter case is
// ignored for every script, not only ASCII. Every statement binds its values.
#include <sqlite3.h>

#include <map>
#include <mutex>
#include <optional>

#include "platform/registry.h"
#include "platform/text.h"

namespace platform {
namespace {

// OpenRegistryFile sets this before it asks for the write lock, so a store held by another process
// is waited for, up to 5 seconds, before the open fails.
constexpr int kBusyTimeoutMs = 5000;
constexpr HKey kFirstHandle = 0x100;
constexpr HKey kLastHandle = 0x7FFFFFFF;

// Runs on every open. On an existing store IF NOT EXISTS keeps the tables and OR IGNORE skips the
// root rows already present. The two uniqueness rules make the folded name the identity: "Abc" and
// "ABC" under one parent are one key, and SetValue's upsert depends on PRIMARY KEY(key, fold).
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS reg_key("
    " id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL,"
    " fold TEXT NOT NULL, class TEXT NOT NULL DEFAULT '', UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS reg_value("
    " key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold));"
    "INSERT OR IGNORE INTO reg_key(id, parent, name, fold) VALUES"
    " (1, 0, 'HKEY_CLASSES_ROOT', 'HKEY_CLASSES_ROOT'),"
    " (2, 0, 'HKEY_CURRENT_USER', 'HKEY_CURRENT_USER'),"
    " (3, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),"
    " (4, 0, 'HKEY_USERS', 'HKEY_USERS');";

// A range test, so it holds only while the four root handles are consecutive values; Lookup's
// arithmetic needs the same.
bool IsRoot(HKey key) { return key >= kHKeyClassesRoot && key <= kHKeyUsers; }

// Upper-cases in UTF-16 first, then converts. Stored names and searched names must both pass
// through here, or lookups stop matching.
std::string Fold(std::u16string_view name) { return WideToUtf8(ToUpper(name)); }

// A prepared statement, finalised on leaving the scope.
class Statement {
 public:
  // If preparing fails, stmt_ stays null: the binds then have no effect and Step returns
  // SQLITE_ERROR, so callers need to check only the result of Step.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  // A copy would finalise the same statement twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  void Bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void Bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, which lets callers pass
    // temporaries such as Fold(name).
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void BindBlob(int i, std::span<const uint8_t> v) {
    // A zero-length blob, never NULL, so that the NOT NULL column takes it.
    sqlite3_bind_blob(stmt_, i, v.empty() ? "" : static_cast<const void*>(v.data()),
                      static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  int Step() { return stmt_ == nullptr ? SQLITE_ERROR : sqlite3_step(stmt_); }
  // Columns count from 0 while bound parameters count from 1. Column reads are valid only after
  // Step has returned SQLITE_ROW.
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  std::vector<uint8_t> Blob(int col) {
    // The pointer is fetched before the size, the order SQLite advises, because fetching the blob
    // may convert the column and change its length. A zero-length blob comes back as a null
    // pointer and becomes an empty vector.
    auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(p, p + n);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Splits a key path at backslashes, dropping empty components.
std::optional<std::vector<std::u16string_view>> SplitPath(std::u16string_view path) {
  // The parts are views into the caller's path, which must outlive them. For "A\B" the first pass
  // takes "A" and moves start to 2, the second takes "B" and moves it to 4, past the size of 3,
  // which ends the loop. An empty path gives an empty list, not a failure.
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    std::u16string_view part = path.substr(start, end - start);
    // One overlong component rejects the whole path, before a caller has touched the database.
    if (part.size() > kMaxKeyNameLength) return std::nullopt;
    if (!part.empty()) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Pairs one database connection with a table of open handles. A call resolves its handle to a row
// id through Lookup, checks the access stored with it, then runs its statement. The private
// helpers do not lock: they must be called with mutex_ held, and calling a public method from
// inside another would deadlock. Statements are declared after the lock guard, so they are
// finalised before the lock is released.
class SqliteRegistry : public Registry {
 public:
  explicit SqliteRegistry(sqlite3* db) : db_(db) {}
  // The object owns the connection passed to its constructor.
  ~SqliteRegistry() override { sqlite3_close_v2(db_); }

  int32_t CreateKey(HKey parent, std::u16string_view subKey, std::u16string_view keyClass,
                    uint32_t access, HKey* key, uint32_t* disposition) override;
  int32_t OpenKey(HKey parent, std::u16string_view subKey, uint32_t access, HKey* key) override;
  int32_t SetValue(HKey key, std::u16string_view name, uint32_t type,
                   std::span<const uint8_t> data) override;
  int32_t QueryValue(HKey key, std::u16string_view name, RegValue* value) override;
  int32_t DeleteValue(HKey key, std::u16string_view name) override;
  int32_t CloseKey(HKey key) override;

 private:
  // What a handle stands for: a reg_key row and the rights asked for when it was opened. Handles
  // live in memory only, and several may refer to one row.
  struct OpenKeyEntry {
    int64_t id;
    uint32_t access;
  };

  // The row id and access of a handle; nullopt for an unknown handle.
  std::optional<OpenKeyEntry> Lookup(HKey key) const;
  std::optional<int64_t> FindChild(int64_t parent, const std::string& fold);
  int64_t InsertChild(int64_t parent, std::u16string_view name, std::u16string_view keyClass);
  HKey NewHandle(int64_t id, uint32_t access);
  bool Exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  std::mutex mutex_;  // guards db_ use and handles_
  sqlite3* db_;
  std::map<HKey, OpenKeyEntry> handles_;
  HKey nextHandle_ = kFirstHandle;
};

std::optional<SqliteRegistry::OpenKeyEntry> SqliteRegistry::Lookup(HKey key) const {
  // Roots need no entry in handles_ and carry full access. The first root handle gives row 1 and
  // the one after it row 2, matching the ids fixed in kSchema.
  if (IsRoot(key))
    return OpenKeyEntry{static_cast<int64_t>(key - kHKeyClassesRoot + 1), kKeyAllAccess};
  auto it = handles_.find(key);
  if (it == handles_.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> SqliteRegistry::FindChild(int64_t parent, const std::string& fold) {
  Statement st(db_, "SELECT id FROM reg_key WHERE parent = ?1 AND fold = ?2");
  st.Bind(1, parent);
  st.Bind(2, fold);
  if (st.Step() != SQLITE_ROW) return std::nullopt;
  return st.Int(0);
}

// Returns the new row's id, or 0 on failure. 0 is free for this because the roots occupy 1 to 4
// and new rows get higher ids.
int64_t SqliteRegistry::InsertChild(int64_t parent, std::u16string_view name,
                                    std::u16string_view keyClass) {
  Statement st(db_, "INSERT INTO reg_key(parent, name, fold, class) VALUES (?1, ?2, ?3, ?4)");
  st.Bind(1, parent);
  st.Bind(2, WideToUtf8(name));
  st.Bind(3, Fold(name));
  st.Bind(4, WideToUtf8(keyClass));
  if (st.Step() != SQLITE_DONE) return 0;
  // id is an INTEGER PRIMARY KEY, hence the rowid itself. The value belongs to the connection, so
  // it must be read before another insert runs on it.
  return sqlite3_last_insert_rowid(db_);
}

HKey SqliteRegistry::NewHandle(int64_t id, uint32_t access) {
  // After the range has wrapped, low numbers may still belong to long-lived handles, so those in
  // use are skipped.
  while (handles_.count(nextHandle_) != 0) {
    nextHandle_ = nextHandle_ == kLastHandle ? kFirstHandle : nextHandle_ + 1;
  }
  HKey handle = nextHandle_;
  // Moving on at once means a closed handle's number is not reused until the range wraps, so a
  // stale handle is more likely to be refused than to reach another key.
  nextHandle_ = nextHandle_ == kLastHandle ? kFirstHandle : nextHandle_ + 1;
  handles_[handle] = OpenKeyEntry{id, access};
  return handle;
}

int32_t SqliteRegistry::CreateKey(HKey parent, std::u16string_view subKey,
                                  std::u16string_view keyClass, uint32_t access, HKey* key,
                                  uint32_t* disposition) {
  std::lock_guard lock(mutex_);
  auto start = Lookup(parent);
  if (!start) return kErrorInvalidHandle;
  auto parts = SplitPath(subKey);
  if (!parts) return kErrorInvalidParameter;
  // An empty path creates nothing: it just yields a further handle to the parent, so the right to
  // create subkeys is not required.
  if (!parts->empty() && (start->access & kKeyCreateSubKey) == 0) return kErrorAccessDenied;
  // Takes the write lock before the first lookup. No other process can then add the same key
  // between FindChild and InsertChild, and a path is created whole or not at all.
  if (!Exec("BEGIN IMMEDIATE")) return kErrorRegistryIoFailed;
  int64_t id = start->id;
  bool created = false;
  for (std::u16string_view part : *parts) {
    auto child = FindChild(id, Fold(part));
    // Overwritten on each pass, so the last component decides. With A present and B missing, "A\B"
    // reports a new key. That is enough, since below a newly created key everything is new as
    // well.
    created = !child;
    id = child ? *child : InsertChild(id, part, keyClass);
    if (id == 0) break;
  }
  // A failed insert skips COMMIT through the short circuit. The rollback also covers a failed
  // COMMIT, which can leave the transaction open and would make the next BEGIN fail.
  if (id == 0 || !Exec("COMMIT")) {
    Exec("ROLLBACK");
    return kErrorRegistryIoFailed;
  }
  *key = NewHandle(id, access);
  if (disposition != nullptr) *disposition = created ? kRegCreatedNewKey : kRegOpenedExistingKey;
  return kErrorSuccess;
}

int32_t SqliteRegistry::OpenKey(HKey parent, std::u16string_view subKey, uint32_t access,
                                HKey* key) {
  std::lock_guard lock(mutex_);
  auto start = Lookup(parent);
  if (!start) return kErrorInvalidHandle;
  auto parts = SplitPath(subKey);
  if (!parts) return kErrorInvalidParameter;
  // An empty path skips the loop and opens the parent again under a new handle with the requested
  // access.
  int64_t id = start->id;
  for (std::u16string_view part : *parts) {
    auto child = FindChild(id, Fold(part));
    if (!child) return kErrorFileNotFound;
    id = *child;
  }
  *key = NewHandle(id, access);
  return kErrorSuccess;
}

int32_t SqliteRegistry::SetValue(HKey key, std::u16string_view name, uint32_t type,
                                 std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  auto entry = Lookup(key);
  if (!entry) return kErrorInvalidHandle;
  if ((entry->access & kKeySetValue) == 0) return kErrorAccessDenied;
  if (name.size() > kMaxValueNameLength) return kErrorInvalidParameter;
  // On a repeated name only type and data are replaced, so the spelling first stored stays:
  // setting "Path" and then "PATH" leaves one value named "Path".
  Statement st(db_,
               "INSERT INTO reg_value(key, name, fold, type, data) VALUES (?1, ?2, ?3, ?4, ?5)"
               " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
  st.Bind(1, entry->id);
  st.Bind(2, WideToUtf8(name));
  st.Bind(3, Fold(name));
  st.Bind(4, static_cast<int64_t>(type));
  st.BindBlob(5, data);
  return st.Step() == SQLITE_DONE ? kErrorSuccess : kErrorRegistryIoFailed;
}

int32_t SqliteRegistry::QueryValue(HKey key, std::u16string_view name, RegValue* value) {
  std::lock_guard lock(mutex_);
  auto entry = Lookup(key);
  if (!entry) return kErrorInvalidHandle;
  if ((entry->access & kKeyQueryValue) == 0) return kErrorAccessDenied;
  Statement st(db_, "SELECT type, data FROM reg_value WHERE key = ?1 AND fold = ?2");
  st.Bind(1, entry->id);
  st.Bind(2, Fold(name));
  int rc = st.Step();
  // SQLITE_DONE on the first step means no row matched, which is kept apart from a database error.
  // In both cases *value is left as it was.
  if (rc == SQLITE_DONE) return kErrorFileNotFound;
  if (rc != SQLITE_ROW) return kErrorRegistryIoFailed;
  value->type = static_cast<uint32_t>(st.Int(0));
  value->data = st.Blob(1);
  return kErrorSuccess;
}

int32_t SqliteRegistry::DeleteValue(HKey key, std::u16string_view name) {
  std::lock_guard lock(mutex_);
  auto entry = Lookup(key);
  if (!entry) return kErrorInvalidHandle;
  if ((entry->access & kKeySetValue) == 0) return kErrorAccessDenied;
  Statement st(db_, "DELETE FROM reg_value WHERE key = ?1 AND fold = ?2");
  st.Bind(1, entry->id);
  st.Bind(2, Fold(name));
  if (st.Step() != SQLITE_DONE) return kErrorRegistryIoFailed;
  // A delete that matches nothing still succeeds in SQL, so the row count tells a missing value
  // from a removed one. The lock keeps other statements from changing that count in between.
  return sqlite3_changes(db_) == 0 ? kErrorFileNotFound : kErrorSuccess;
}

int32_t SqliteRegistry::CloseKey(HKey key) {
  // Closing a root succeeds without effect, and the root stays usable. For other handles a second
  // close finds no entry and is refused.
  if (IsRoot(key)) return kErrorSuccess;
  std::lock_guard lock(mutex_);
  return handles_.erase(key) == 1 ? kErrorSuccess : kErrorInvalidHandle;
}

}  // namespace

// Writes the low byte first whatever the host's byte order: "A" (0x0041) becomes 41 00, and 41 00
// 00 00 with the terminator.
std::vector<uint8_t> StringValueBytes(std::u16string_view text, bool withTerminator) {
  std::vector<uint8_t> bytes;
  bytes.reserve(2 * text.size() + 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (withTerminator) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

std::u16string StringFromValueBytes(std::span<const uint8_t> data) {
  std::u16string text;
  // Reads whole pairs, so an odd last byte is ignored: 41 00 42 gives "A". Text ends at the first
  // zero unit, and data without a terminator is taken in full.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

std::unique_ptr<Registry> OpenRegistryFile(const std::string& hostPath, int32_t* error) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so SqliteRegistry::mutex_ is what
  // keeps two threads from using it at once.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  bool ok = sqlite3_open_v2(hostPath.c_str(), &db, flags, nullptr) == SQLITE_OK;
  // The service may crash at any time: a committed value must be on disk.
  ok = ok && sqlite3_busy_timeout(db, kBusyTimeoutMs) == SQLITE_OK &&
       sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                    nullptr) == SQLITE_OK &&
       sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
  // Reached with the write lock held, so two processes opening a new store set it up one after the
  // other. The journal mode had to be set before BEGIN, as SQLite cannot switch to or from WAL
  // inside a transaction.
  if (ok) {
    ok = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
  if (!ok) {
    // SQLite usually hands back a connection even when opening fails, and it must still be closed;
    // closing a null one does nothing.
    sqlite3_close_v2(db);
    if (error != nullptr) *error = kErrorRegistryIoFailed;
    return nullptr;
  }
  if (error != nullptr) *error = kErrorSuccess;
  return std::make_unique<SqliteRegistry>(db);
}

}  // namespace platform
