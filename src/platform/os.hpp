#pragma once

// The few things that differ between Windows and POSIX, behind plain functions: one
// implementation file per platform (os_posix.cpp, os_windows.cpp), chosen by the build.
// Everything else uses std::filesystem directly.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mirrovane {

// HOME_VARIABLE names the environment variable that holds the user's home folder.
#ifdef _WIN32
inline constexpr std::string_view LINE_END = "\r\n";
inline constexpr char PATH_SEPARATOR = '\\';
inline constexpr const char* HOME_VARIABLE = "USERPROFILE";
#else
inline constexpr std::string_view LINE_END = "\n";
inline constexpr char PATH_SEPARATOR = '/';
inline constexpr const char* HOME_VARIABLE = "HOME";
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

// The local calendar time of a moment.
std::tm local_time(std::time_t moment);

// Today's local calendar date as "YYYY-MM-DD".
std::string local_date();

// Sixteen random hexadecimal digits, for names of temporary files.
std::string random_hex();

// This machine's name on the network, as the OS reports it; empty when it cannot tell.
std::string host_name();

// The signals that ask the server to stop: SIGINT and SIGTERM, and on Windows SIGBREAK
// (Ctrl+Break).
std::vector<int> stop_signals();

// Whether a listening socket may set SO_REUSEADDR. On POSIX it only lets a restarted server
// take back a port whose old connections linger; on Windows it would let a second server take
// a port that is in use.
extern const bool REUSE_ADDRESS_IS_SAFE;

// Windows: `stop` runs when the console window is closed or the system shuts down, and the
// process is held until it has ended on its own; a user's logoff is ignored. Elsewhere
// nothing: signals say it there.
void on_console_close(std::function<void()> stop);

// A file opened for writing; closed (not removed) when it goes out of scope.
struct OutFile {
    std::intptr_t handle = -1;
    std::uint64_t written = 0;       // bytes written by write_behind
    std::uint64_t written_back = 0;  // of those, bytes whose writing to the disk has been started

    OutFile() = default;
    explicit OutFile(std::intptr_t h) : handle(h) {}
    OutFile(OutFile&& other) noexcept;
    OutFile& operator=(OutFile&& other) noexcept;
    ~OutFile();
};

// Creates a new file for writing; never opens one that exists. Returns an OutFile without a
// handle when the name is taken; throws std::filesystem::filesystem_error on any other failure.
// While the file is open it is marked as in use, so that remove_if_abandoned leaves it alone.
OutFile create_new_file(const std::filesystem::path& path);

// Opens a file for writing at its end, creating it when there is none. Throws
// std::filesystem::filesystem_error.
OutFile open_for_append(const std::filesystem::path& path);

// Removes a file that no process holds open from create_new_file: a temporary file that a
// crashed process left behind. Returns false, removing nothing, for a file still in use or
// already gone.
bool remove_if_abandoned(const std::filesystem::path& path);

enum class AppendResult { written, not_written, torn };

// Writes all bytes at the end of a file opened by open_for_append, or none of them: a write
// that fails part-way (a full disk) is cut back to the file's length before it. `torn` when
// that cut failed too, and the file ends in the first part of the bytes. Never throws.
AppendResult append_whole(OutFile& file, std::string_view bytes);

// Writes all bytes, flushes them to stable storage, closes. Each throws filesystem_error.
void write_all(OutFile& file, std::string_view bytes, const std::filesystem::path& path);
void flush_to_disk(OutFile& file, const std::filesystem::path& path);
void close_file(OutFile& file, const std::filesystem::path& path);

// Asks the OS to start writing a range of the file to stable storage now, without waiting
// for it, so that a later flush_to_disk finds most of the file written already. Where the OS
// has no such call this does nothing; it never fails: the flush that follows reports errors.
void start_writeback(OutFile& file, std::uint64_t offset, std::uint64_t length);

// Writes all bytes after those written so far, as write_all, and has the OS start writing
// each further megabyte to the disk at once: the flush after the last byte of a large file
// then has little left to do. For a file written from its start by these calls alone.
// Throws filesystem_error.
void write_behind(OutFile& file, std::string_view bytes, const std::filesystem::path& path);

struct RemovedFiles {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
};

// Removes the abandoned files (see remove_if_abandoned) in a folder whose names start with
// `prefix` and end with `suffix`. A folder that does not exist or cannot be read holds none.
RemovedFiles remove_abandoned_files(const std::filesystem::path& folder, std::string_view prefix,
                                    std::string_view suffix);

enum class MoveResult { moved, name_taken, other_file_system };

// Moves a file to a name that must not exist yet, in one step. Moves nothing when the name is
// taken, or when the two names lie on different file systems (the caller then copies).
// Throws filesystem_error on any other failure.
MoveResult move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames a file over another in one step, so that a reader sees the old or the new file.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// What tells one version of a file from another without reading it. Two readings are equal
// while nobody replaced, moved, removed or wrote the file in between: a write in place that
// keeps the size and puts the old modification time back still moves the change time, which
// no program can set.
struct FileIdentity {
    bool exists = false;
    std::uint64_t device = 0;      // POSIX st_dev; Windows volume serial number
    std::uint64_t file = 0;        // POSIX inode; Windows file index
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // last write, nanoseconds since the Unix epoch
    std::int64_t changed_ns = 0;   // last change of data or metadata (POSIX st_ctim; Windows
                                   // ChangeTime), nanoseconds since the Unix epoch

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at path (links followed); exists is false when there is none.
// Throws filesystem_error when the file cannot be looked at for another reason.
FileIdentity file_identity(const std::filesystem::path& path);

// Writes a new version of `target` in one step: `write` fills a temporary file beside it,
// ".<target's name>.<random>.tmp", marked in use while open, which is then flushed, moved over
// the target and its folder flushed. Returns the new file's identity as it stands after the
// move, or as it was before it when more than the move's own change time differs by then.
// Throws filesystem_error (or what `write` throws); the temporary file is then removed.
FileIdentity replace_file_durably(const std::filesystem::path& target,
                                  const std::function<void(OutFile& file, const std::filesystem::path& path)>& write);

// Removes the temporary files of replace_file_durably for `target` that a crash left behind.
RemovedFiles remove_abandoned_replacements(const std::filesystem::path& target);

// Makes a folder's entries (a file just created or renamed in it) durable. Does nothing on
// Windows, which has no such call for folders; there the moves themselves are written
// through (MOVEFILE_WRITE_THROUGH).
void flush_folder(const std::filesystem::path& folder);

// Raises this process's soft limit of open descriptors to its hard limit, so that a service
// started with a low default can hold more connections. Returns the limit now in force, or 0
// when there is none to tell (unlimited, unknown, or Windows, whose sockets count against no
// such limit). Never throws: a limit that cannot be raised is left as it was.
std::uint64_t raise_open_file_limit();

}  // namespace mirrovane
