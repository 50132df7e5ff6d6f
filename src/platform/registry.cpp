/*
 * Stores registry keys and values in two SQLite tables. Lookups trim the key, open the file
 * through Db and run one Stmt on a shared read-only connection, whose mutex the Db holds until it
 * goes out of scope. Writes run inside WriteTransaction on a connection of their own, closed at
 * the end. A Stmt is declared after its Db, so it is finalized first, while the connection is
 * still open and locked.
 */
#include "platform/registry.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/message_sink.h"
#include "platform/syscalls.h"

namespace lumikit::platform {

namespace {

constexpr const char* kDefaultRegistryPath = "/var/lib/lumikit/registry.db";
// Another process may be in the middle of a write; wait for it rather than fail.
constexpr int kBusyTimeoutMs = 2000;

// NOCASE on the key columns makes "A\B" and "a\b" the same row. The data column has no type, so
// numbers and texts are stored as they were bound.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS reg_keys("
    "  path TEXT PRIMARY KEY COLLATE NOCASE) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS reg_values("
    "  key TEXT NOT NULL COLLATE NOCASE,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data,"
    "  PRIMARY KEY(key, name)) WITHOUT ROWID;";

// Turns "A\B\\" into "A\B"; a key of backslashes alone becomes empty. The result still points into
// the caller's text.
std::string_view Normalize(std::string_view key) {
    while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
    return key;
}

// Each unusable registry file is reported once per process, not at every lookup.
void ReportUnusable(const std::string& path, const char* why) {
    static std::mutex mutex;
    static std::set<std::string> reported;
    {
        // Guards only the set. The message is shown after the release, so a sink that ends up here
        // again does not block on this mutex.
        std::lock_guard lock(mutex);
        if (!reported.insert(path).second) return;
    }
    ShowMessage("lumikit: the registry file " + path + " cannot be used (" + why +
                "); its settings are ignored and the built-in and INI settings apply");
}

// The read-only connection of the last file read, kept open between lookups: the
// engine reads hundreds of settings in a row, and opening the database for each costs
// far more than the lookup. SQLite notices changes made by other connections by
// itself; a file replaced by another (new inode) or a forked child opens afresh.
struct ReadCache {
    std::mutex mutex;
    sqlite3* db = nullptr;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    pid_t pid = 0;
};

ReadCache& TheReadCache() {
    static ReadCache* cache = new ReadCache;  // never destroyed: lookups may run at exit
    return *cache;
}

// One use of the database: either the cached connection, borrowed together with its lock, or a
// connection that this object owns and closes.
class Db {
public:
    ~Db() {
        if (m_db && !m_cached) sqlite3_close_v2(m_db);
    }
    sqlite3* get() const { return m_db; }

    // Read-only open. False (quietly) when the file does not exist or is empty.
    bool OpenForRead(const std::string& path) {
        struct stat st {};
        if (sys::Stat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) ReportUnusable(path, "cannot be accessed");
            return false;
        }
        // An empty file has no tables yet, so preparing a query would fail and be reported as an
        // unusable registry.
        if (S_ISREG(st.st_mode) && st.st_size == 0) return false;
        ReadCache& cache = TheReadCache();
        // Kept for the life of this Db, not just for the opening: connections are opened with
        // SQLITE_OPEN_NOMUTEX, so only one thread at a time may use the shared one.
        m_cacheLock = std::unique_lock(cache.mutex);
        // The journal may also belong to a writer still at work. SQLite tells the two cases apart;
        // here its presence only means that the cached connection is not reused.
        const bool journal = sys::Access((path + "-journal").c_str(), F_OK) == 0;
        if (!journal && cache.db && cache.pid == ::getpid() && cache.path == path && cache.dev == st.st_dev &&
            cache.ino == st.st_ino) {
            m_db = cache.db;
            m_cached = true;
            return true;
        }
        // A connection inherited through fork() must not be used or closed by the child.
        if (cache.db && cache.pid == ::getpid()) sqlite3_close_v2(cache.db);
        // Cleared before the new open, so that a failure below leaves no pointer to a closed
        // connection in the cache.
        cache.db = nullptr;
        if (journal) RollBackInterruptedWrite(path);
        if (!Open(path, SQLITE_OPEN_READONLY)) return false;
        cache.db = m_db;
        cache.path = path;
        cache.dev = st.st_dev;
        cache.ino = st.st_ino;
        cache.pid = ::getpid();
        // From here the cache owns the connection and the destructor leaves it open.
        m_cached = true;
        return true;
    }

    // A writer killed inside its transaction leaves a hot journal beside the file. A
    // read-only connection cannot roll it back and would find the whole registry
    // unreadable until the next write: when this process may write, let a writing
    // connection roll it back first (SQLite does so on its first read).
    static void RollBackInterruptedWrite(const std::string& path) {
        if (sys::Access(path.c_str(), W_OK) != 0) return;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
            SQLITE_OK) {
            sqlite3_busy_timeout(db, kBusyTimeoutMs);
            // Opening alone does not read the file; this query forces the first read. Its result
            // does not matter.
            sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        }
        sqlite3_close_v2(db);
    }

    bool OpenForWrite(const std::string& path) {
        return Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    }

    bool Exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    void Report(const std::string& path) { ReportUnusable(path, sqlite3_errmsg(m_db)); }

private:
    bool Open(const std::string& path, int flags) {
        if (sqlite3_open_v2(path.c_str(), &m_db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            // SQLite usually hands out a connection even when opening fails. It carries the error
            // text and must still be closed, so the message is built first.
            ReportUnusable(path, m_db ? sqlite3_errmsg(m_db) : "cannot be opened");
            sqlite3_close_v2(m_db);
            m_db = nullptr;
            return false;
        }
        sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
        return true;
    }

    sqlite3* m_db = nullptr;
    bool m_cached = false;
    std::unique_lock<std::mutex> m_cacheLock;
};

class Stmt {
public:
    // SQLite reads the file late, so one that is no database or lacks the tables often shows up
    // only here. The statement then stays null, which callers test before binding.
    Stmt(Db& db, const char* sql) { sqlite3_prepare_v2(db.get(), sql, -1, &m_stmt, nullptr); }
    ~Stmt() { sqlite3_finalize(m_stmt); }
    explicit operator bool() const { return m_stmt != nullptr; }

    Stmt& Bind(int i, std::string_view text) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call.
        sqlite3_bind_text(m_stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& Bind(int i, int64_t n) {
        sqlite3_bind_int64(m_stmt, i, n);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return sqlite3_step(m_stmt); }
    void Reset() { sqlite3_reset(m_stmt); }

    std::string Text(int col) {
        // The pointer is fetched before the length, as fetching it may convert the value. Taking
        // the length from SQLite keeps NUL characters inside a text.
        const void* p = sqlite3_column_blob(m_stmt, col);
        int n = sqlite3_column_bytes(m_stmt, col);
        return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
    }
    int64_t Int(int col) { return sqlite3_column_int64(m_stmt, col); }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

// Expects name, type and data in three columns in a row, starting at `firstCol`. Any type other
// than Dword is read as text.
RegValue ReadValue(Stmt& s, int firstCol) {
    RegValue v;
    v.name = s.Text(firstCol);
    v.type = static_cast<uint32_t>(s.Int(firstCol + 1));
    if (v.type == static_cast<uint32_t>(RegType::Dword))
        v.dword = static_cast<uint32_t>(s.Int(firstCol + 2));
    else
        v.text = s.Text(firstCol + 2);
    return v;
}

// Runs `body` inside one write transaction on the registry file; nothing of it stays
// when any step fails.
template <typename Body>
bool WriteTransaction(const std::string& path, Body body) {
    Db db;
    if (!db.OpenForWrite(path)) return false;
    // IMMEDIATE takes the write lock at once, so the wait for another writer happens here, up to
    // kBusyTimeoutMs, and not halfway through `body`.
    if (!db.Exec("BEGIN IMMEDIATE")) {
        db.Report(path);
        return false;
    }
    // Run at every write, so the first one sets up a new file; being inside the transaction, the
    // tables vanish again if a later step fails.
    if (!db.Exec(kSchema)) {
        db.Report(path);
        db.Exec("ROLLBACK");
        return false;
    }
    // The statements of `body` are local to it and so finalized before COMMIT. A COMMIT that fails
    // may leave the transaction open, hence the rollback in both cases.
    if (!body(db) || !db.Exec("COMMIT")) {
        db.Exec("ROLLBACK");
        return false;
    }
    return true;
}

// Inserts the key and every key above it, as a registry hive does.
bool InsertKeyPath(Db& db, std::string_view key) {
    Stmt s(db, "INSERT OR IGNORE INTO reg_keys(path) VALUES(?1)");
    if (!s) return false;
    // The end of the key counts as a separator: "A\B\C" stops at 1, 3 and 5 and inserts "A", "A\B"
    // and "A\B\C".
    for (size_t i = 0; i <= key.size(); ++i) {
        if (i < key.size() && key[i] != '\\') continue;
        std::string_view prefix = Normalize(key.substr(0, i));
        if (prefix.empty()) continue;
        if (s.Bind(1, prefix).Step() != SQLITE_DONE) return false;
        // A statement that has been stepped takes no new binding until it is reset.
        s.Reset();
    }
    return true;
}

}  // namespace

Registry::Registry() : m_path(DefaultPath()) {}

std::string Registry::DefaultPath() {
    const char* env = std::getenv("LUMIKIT_REGISTRY");
    return env && *env ? std::string(env) : std::string(kDefaultRegistryPath);
}

bool Registry::KeyExists(std::string_view key) const {
    key = Normalize(key);
    if (key.empty()) return false;
    Db db;
    if (!db.OpenForRead(m_path)) return false;
    Stmt s(db, "SELECT 1 FROM reg_keys WHERE path = ?1");
    if (!s) {
        db.Report(m_path);
        return false;
    }
    return s.Bind(1, key).Step() == SQLITE_ROW;
}

std::optional<RegValue> Registry::QueryValue(std::string_view key, std::string_view name) const {
    key = Normalize(key);
    Db db;
    if (key.empty() || !db.OpenForRead(m_path)) return std::nullopt;
    Stmt s(db, "SELECT name, type, data FROM reg_values WHERE key = ?1 AND name = ?2");
    if (!s) {
        db.Report(m_path);
        return std::nullopt;
    }
    if (s.Bind(1, key).Bind(2, name).Step() != SQLITE_ROW) return std::nullopt;
    return ReadValue(s, 0);
}

std::vector<std::string> Registry::ListKeys(std::string_view key) const {
    key = Normalize(key);
    std::vector<std::string> keys;
    Db db;
    if (!db.OpenForRead(m_path)) return keys;
    // The closing backslash keeps siblings out: "A\B\" matches "A\B\C" but not "A\BC". An empty
    // prefix has length 0 and matches every path. Comparing with substr rather than LIKE keeps "%"
    // and "_" in keys literal.
    std::string prefix = key.empty() ? std::string() : std::string(key) + "\\";
    Stmt s(db,
           "SELECT path FROM reg_keys WHERE substr(path, 1, length(?1)) = ?1 COLLATE NOCASE "
           "AND path <> ?1 ORDER BY path");
    if (!s) {
        db.Report(m_path);
        return keys;
    }
    s.Bind(1, prefix);
    while (s.Step() == SQLITE_ROW) keys.push_back(s.Text(0));
    return keys;
}

std::vector<RegValue> Registry::ListValues(std::string_view key) const {
    key = Normalize(key);
    std::vector<RegValue> values;
    Db db;
    if (key.empty() || !db.OpenForRead(m_path)) return values;
    Stmt s(db, "SELECT name, type, data FROM reg_values WHERE key = ?1 ORDER BY name");
    if (!s) {
        db.Report(m_path);
        return values;
    }
    s.Bind(1, key);
    while (s.Step() == SQLITE_ROW) values.push_back(ReadValue(s, 0));
    return values;
}

bool Registry::CreateKey(std::string_view key) {
    key = Normalize(key);
    if (key.empty()) return false;
    return WriteTransaction(m_path, [&](Db& db) { return InsertKeyPath(db, key); });
}

bool Registry::SetValue(std::string_view key, const RegValue& value) {
    key = Normalize(key);
    if (key.empty()) return false;
    return WriteTransaction(m_path, [&](Db& db) {
        // In the same transaction as the value, so a value is not stored without its key and the
        // keys above it.
        if (!InsertKeyPath(db, key)) return false;
        // Names match without regard to case, so setting "gamma" over "Gamma" replaces that row,
        // spelling and type included.
        Stmt s(db, "INSERT OR REPLACE INTO reg_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4)");
        if (!s) return false;
        // Widening to 64 bits keeps large numbers positive: 0xFFFFFFFF is stored as 4294967295 and
        // narrowed back by ReadValue.
        s.Bind(1, key).Bind(2, value.name).Bind(3, int64_t{value.type});
        if (value.type == static_cast<uint32_t>(RegType::Dword))
            s.Bind(4, int64_t{value.dword});
        else
            s.Bind(4, value.text);
        return s.Step() == SQLITE_DONE;
    });
}

bool Registry::SetDword(std::string_view key, std::string_view name, uint32_t value) {
    RegValue v;
    v.name = name;
    v.type = static_cast<uint32_t>(RegType::Dword);
    v.dword = value;
    return SetValue(key, v);
}

bool Registry::SetString(std::string_view key, std::string_view name, std::string_view text) {
    RegValue v;
    v.name = name;
    v.type = static_cast<uint32_t>(RegType::Sz);
    v.text = text;
    return SetValue(key, v);
}

bool Registry::DeleteValue(std::string_view key, std::string_view name) {
    key = Normalize(key);
    // Checked through a read first, since opening for write would create a missing file just to
    // delete nothing from it.
    if (key.empty() || !KeyExists(key)) return false;
    return WriteTransaction(m_path, [&](Db& db) {
        Stmt s(db, "DELETE FROM reg_values WHERE key = ?1 AND name = ?2");
        // A value that was not there counts as a failure, so the caller gets false.
        return s && s.Bind(1, key).Bind(2, name).Step() == SQLITE_DONE && sqlite3_changes(db.get()) > 0;
    });
}

bool Registry::DeleteKey(std::string_view key) {
    key = Normalize(key);
    if (key.empty() || !KeyExists(key)) return false;
    // As in ListKeys, the backslash limits the match to keys below: deleting "A\B" takes "A\B\C"
    // along and leaves "A\BC".
    std::string below = std::string(key) + "\\";
    return WriteTransaction(m_path, [&](Db& db) {
        Stmt values(db,
                    "DELETE FROM reg_values WHERE key = ?1 "
                    "OR substr(key, 1, length(?2)) = ?2 COLLATE NOCASE");
        Stmt keys(db,
                  "DELETE FROM reg_keys WHERE path = ?1 "
                  "OR substr(path, 1, length(?2)) = ?2 COLLATE NOCASE");
        // Both statements must be ready before either runs, and a failure in the second also
        // undoes the first.
        return values && keys && values.Bind(1, key).Bind(2, below).Step() == SQLITE_DONE &&
               keys.Bind(1, key).Bind(2, below).Step() == SQLITE_DONE;
    });
}

}  // namespace lumikit::platform
