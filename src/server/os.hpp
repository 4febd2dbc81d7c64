#pragma once

// The few things that differ between Windows and POSIX, behind plain functions. Everything
// else uses std::filesystem directly.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace mirrovane {

#ifdef _WIN32
inline constexpr std::string_view LINE_END = "\r\n";
inline constexpr char PATH_SEPARATOR = '\\';
#else
inline constexpr std::string_view LINE_END = "\n";
inline constexpr char PATH_SEPARATOR = '/';
#endif

// UTF-8 text to a path and back. On Windows std::filesystem::path(std::string) would go
// through the ANSI code page, so every conversion goes through these two.
std::filesystem::path to_path(std::string_view utf8);
std::string to_utf8(const std::filesystem::path& path);

// Joins two parts of a path as text: the platform's separator goes between them unless the
// left part is empty, already ends in a separator, or (on Windows) is a bare drive name "D:".
std::string join_path(std::string_view left, std::string_view right);

// The folder that holds the running executable, as the OS reports it.
std::filesystem::path executable_dir();

// Milliseconds since the Unix epoch, from the wall clock.
std::int64_t now_ms();

// Today's local calendar date as "YYYY-MM-DD".
std::string local_date();

// Sixteen random hexadecimal digits, for names of temporary files.
std::string random_hex();

// Windows: `stop` runs when the console window is closed or the system shuts down, and the
// process is held until it has ended on its own; a user's logoff is ignored. Elsewhere
// nothing: signals say it there.
void on_console_close(std::function<void()> stop);

// A file opened for writing; closed (not removed) when it goes out of scope.
struct OutFile {
    std::intptr_t handle = -1;

    OutFile() = default;
    explicit OutFile(std::intptr_t h) : handle(h) {}
    OutFile(OutFile&& other) noexcept;
    OutFile& operator=(OutFile&& other) noexcept;
    ~OutFile();
};

// Creates a new file for writing; never opens one that exists. Returns an OutFile without a
// handle when the name is taken; throws std::filesystem::filesystem_error on any other failure.
OutFile create_new_file(const std::filesystem::path& path);

// Writes all bytes, flushes them to stable storage, closes. Each throws filesystem_error.
void write_all(OutFile& file, std::string_view bytes, const std::filesystem::path& path);
void flush_to_disk(OutFile& file, const std::filesystem::path& path);
void close_file(OutFile& file, const std::filesystem::path& path);

// Moves a file to a name that must not exist yet; returns false, moving nothing, when it does.
// Falls back to copy-then-remove when the two lie on different file systems.
bool move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames a file over another in one step, so that a reader sees the old or the new file.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// What tells one version of a file from another without reading it. Two readings are equal
// while nobody replaced, moved, removed or wrote the file in between.
struct FileIdentity {
    bool exists = false;
    std::uint64_t device = 0;      // POSIX st_dev; Windows volume serial number
    std::uint64_t file = 0;        // POSIX inode; Windows file index
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // last write, nanoseconds since the Unix epoch

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at path (links followed); exists is false when there is none.
// Throws filesystem_error when the file cannot be looked at for another reason.
FileIdentity file_identity(const std::filesystem::path& path);

// Makes a folder's entries (a file just created or renamed in it) durable. Does nothing on
// Windows, which has no such call for folders; there the moves themselves are written
// through (MOVEFILE_WRITE_THROUGH).
void flush_folder(const std::filesystem::path& folder);

}  // namespace mirrovane
