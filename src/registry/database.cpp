/*
 * Wraps the SQLite C interface so that a failed open, prepare, bind or step becomes an exception.
 * A Database owns the connection and a Statement borrows it by reference, so the Database must
 * outlive its statements. Values are bound first, step then moves to a row, and the column readers
 * apply to that row until the next step or reset.
 */
#include "registry/database.hpp"

#include <stdexcept>
#include <utility>

#include <sqlite3.h>

#include "platform/os.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

Database::Database(fs::path file) : path(std::move(file)) {
    // SQLite takes UTF-8 names on every platform, so a Unicode folder works on Windows too.
    const int opened = sqlite3_open_v2(to_utf8(path).c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                       nullptr);
    if (opened != SQLITE_OK) {
        // A failed open usually still yields a handle carrying the message; without one, only the
        // result code can be described.
        const std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(opened);
        // The destructor does not run when a constructor throws, so the connection is closed here.
        sqlite3_close_v2(handle);
        handle = nullptr;
        throw std::runtime_error(to_utf8(path) + ": cannot open: " + message);
    }
    sqlite3_extended_result_codes(handle, 1);
}

Database::~Database() { sqlite3_close_v2(handle); }

void fail(Database& db, std::string_view doing) {
    throw std::runtime_error(to_utf8(db.path) + ": " + std::string(doing) + ": " + sqlite3_errmsg(db.handle));
}

void execute(Database& db, const char* sql) {
    if (sqlite3_exec(db.handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

std::string query_text(Database& db, const char* sql) {
    Statement statement(db, sql);
    return statement.step() ? statement.text(0) : std::string();
}

Statement::Statement(Database& database, const char* sql) : db(database) {
    // Only the first statement in the text is compiled. On failure SQLite leaves the handle null,
    // so throwing from this constructor leaks nothing.
    if (sqlite3_prepare_v3(db.handle, sql, -1, SQLITE_PREPARE_PERSISTENT, &handle, nullptr) != SQLITE_OK)
        fail(db, sql);
}

Statement::~Statement() { sqlite3_finalize(handle); }

Statement& Statement::bind(int at, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before step.
    if (sqlite3_bind_text64(handle, at, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        fail(db, "bind");
    return *this;
}

Statement& Statement::bind(int at, std::int64_t number) {
    if (sqlite3_bind_int64(handle, at, number) != SQLITE_OK) fail(db, "bind");
    return *this;
}

Statement& Statement::bind_null(int at) {
    if (sqlite3_bind_null(handle, at) != SQLITE_OK) fail(db, "bind");
    return *this;
}

bool Statement::step() {
    const int result = sqlite3_step(handle);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    // Copied before the reset, because later calls on the connection may overwrite SQLite's
    // message. The bindings survive this reset.
    const std::string message = sqlite3_errmsg(db.handle);
    sqlite3_reset(handle);
    throw std::runtime_error(to_utf8(db.path) + ": " + sqlite3_sql(handle) + ": " + message);
}

void Statement::run() {
    while (step()) {
    }
    reset();
}

void Statement::reset() {
    sqlite3_reset(handle);
    // sqlite3_reset alone keeps the bound values; clearing them turns each parameter to NULL, so
    // the next use must bind again.
    sqlite3_clear_bindings(handle);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(handle, column) == SQLITE_NULL; }

std::string Statement::text(int column) const {
    // The text is fetched before its size, since fetching may convert the value. NULL becomes an
    // empty string, which only is_null tells from a real one.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(handle, column));
    return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(handle, column))) : std::string();
}

std::int64_t Statement::number(int column) const { return sqlite3_column_int64(handle, column); }

}  // namespace mirrovane
