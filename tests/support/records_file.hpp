#pragma once

// Reads the idempotency records file as another process would, for tests that look at what
// the server kept.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

namespace mirrovane::testing {

// How many records the file holds (only those that hold an answer, with answered); 0 when
// there is no file.
inline std::int64_t records_in(const std::filesystem::path& path, bool answered = false) {
    if (!std::filesystem::exists(path)) return 0;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    const char* sql = answered ? "SELECT count(*) FROM records WHERE answer IS NOT NULL" : "SELECT count(*) FROM records";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &count, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(count), SQLITE_ROW);
    const std::int64_t n = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
    sqlite3_close(db);
    return n;
}

}  // namespace mirrovane::testing
