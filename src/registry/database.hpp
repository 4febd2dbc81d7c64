#pragma once

// The little of SQLite the records need: a connection and prepared statements, each failure
// thrown as std::runtime_error naming the database file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace mirrovane {

// One open connection to a database file; closed when it goes out of scope.
struct Database {
    sqlite3* handle = nullptr;
    std::filesystem::path path;

    // Opens the file, creating it when there is none. Throws std::runtime_error.
    explicit Database(std::filesystem::path file);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
};

// Runs SQL text that returns no rows we need. Throws std::runtime_error.
void execute(Database& db, const char* sql);

// The first column of the first row of a query, as text (empty when there is no row).
// Throws std::runtime_error.
std::string query_text(Database& db, const char* sql);

// Throws std::runtime_error naming the database and SQLite's own message.
[[noreturn]] void fail(Database& db, std::string_view doing);

// A prepared statement, reused: bind, step through its rows, and reset, which also ends the
// read it holds so that it never pins an old snapshot of the database.
struct Statement {
    Database& db;
    sqlite3_stmt* handle = nullptr;

    Statement(Database& database, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1.
    Statement& bind(int at, std::string_view text);
    Statement& bind(int at, std::int64_t number);
    Statement& bind_null(int at);
    // True while a row is there to read, false once the statement is done. Throws.
    bool step();
    // Runs the statement to its end and resets it. Throws.
    void run();
    void reset();

    // Columns of the current row count from 0.
    bool is_null(int column) const;
    std::string text(int column) const;
    std::int64_t number(int column) const;
};

}  // namespace mirrovane
