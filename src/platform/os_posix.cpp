/*
 * Implements the platform functions with POSIX calls, turning most failures into filesystem_error
 * through fail and last_error. An OutFile owns its descriptor, and the advisory lock taken in
 * create_new_file lives as long as that open file does. remove_if_abandoned tries for the same
 * lock to tell a leftover from a file still being written. For a durable replacement the order is
 * write, flush, close, rename, then flush of the folder.
 */
#include "platform/os.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, std::error_code code) {
    throw fs::filesystem_error(what, path, code);
}

// Reads errno, so it must run before another call can overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// For example, 2 s and 5 ns give 2'000'000'005.
std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

const bool REUSE_ADDRESS_IS_SAFE = true;

std::tm local_time(std::time_t moment) {
    std::tm local{};
    ::localtime_r(&moment, &local);
    return local;
}

std::vector<int> stop_signals() { return {SIGINT, SIGTERM}; }

void on_console_close(std::function<void()>) {}

// Linux names the running executable here; other POSIX systems would need their own call.
fs::path executable_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// An error from close is lost here; a writer that must know of it calls close_file first.
OutFile::~OutFile() {
    if (handle != -1) ::close(static_cast<int>(handle));
}

OutFile create_new_file(const fs::path& path) {
    // O_EXCL makes the check for an existing name and the creation one step. O_CLOEXEC keeps a
    // program started from here from inheriting the descriptor, and with it the lock, which would
    // then outlast this process.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return OutFile{};
        fail("cannot create file", path, last_error());
    }
    // Owned before the lock is tried, so that a failure there still closes the descriptor.
    OutFile file{fd};
    // Held until the file is closed; a new file has no other holder, so this never waits.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) fail("cannot lock file", path, last_error());
    return file;
}

OutFile open_for_append(const fs::path& path) {
    // With O_APPEND the kernel puts each write at the current end, so append_whole needs no seek
    // after cutting the file back.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot open file", path, last_error());
    return OutFile{fd};
}

bool remove_if_abandoned(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Closes the descriptor on each return, which also drops the lock; it is still held during the
    // unlink.
    const OutFile guard{fd};
    // The lock is held by the process writing the file, and ends with that process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    return ::unlink(path.c_str()) == 0;
}

void write_all(OutFile& file, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        // A write may take only part: if 6 of 10 bytes go out, the next round starts at the
        // seventh.
        const ssize_t n = ::write(static_cast<int>(file.handle), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write file", path, last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

AppendResult append_whole(OutFile& file, std::string_view bytes) {
    const int fd = static_cast<int>(file.handle);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, or the loop could spin without progress.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done == bytes.size()) return AppendResult::written;
    if (done == 0) return AppendResult::not_written;
    // The file is appended to by this handle alone, so its last `done` bytes are this write's.
    struct stat info {};
    // If 20 of 50 bytes reached a file of 100, its size is now 120 and it is cut back to 100. The
    // size check keeps the new length from going negative.
    if (::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) >= done &&
        ::ftruncate(fd, info.st_size - static_cast<off_t>(done)) == 0)
        return AppendResult::not_written;
    return AppendResult::torn;
}

void flush_to_disk(OutFile& file, const fs::path& path) {
    if (::fsync(static_cast<int>(file.handle)) != 0) fail("cannot flush file", path, last_error());
}

void start_writeback(OutFile& file, std::uint64_t offset, std::uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
    ::sync_file_range(static_cast<int>(file.handle), static_cast<off_t>(offset), static_cast<off_t>(length),
                      SYNC_FILE_RANGE_WRITE);
#else
    (void)file, (void)offset, (void)length;
#endif
}

void close_file(OutFile& file, const fs::path& path) {
    const int fd = static_cast<int>(file.handle);
    // Cleared before the close, even one that fails: the destructor would otherwise close the
    // number again, by then perhaps another thread's file.
    file.handle = -1;
    if (::close(fd) != 0) fail("cannot close file", path, last_error());
}

MoveResult move_without_replacing(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return MoveResult::moved;
    if (errno == EEXIST) return MoveResult::name_taken;
    if (errno == EXDEV) return MoveResult::other_file_system;
    // These three codes mean the flag or the call is not supported, and lead on to the hard link
    // below.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) fail("cannot move file", to, last_error());
#endif
    // The file system does not know RENAME_NOREPLACE: a hard link fails on an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return MoveResult::name_taken;
        if (errno == EXDEV) return MoveResult::other_file_system;
        fail("cannot move file", to, last_error());
    }
    // Both names refer to the file until this point. Linking first means a crash in between leaves
    // an extra name rather than no file.
    fs::remove(from);
    return MoveResult::moved;
}

// rename swaps the name atomically but only within one file system, which is why
// replace_file_durably puts its temporary file beside the target.
void replace_file(const fs::path& from, const fs::path& to) { fs::rename(from, to); }

FileIdentity file_identity(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // ENOTDIR means a parent in the path is not a folder, so no file can exist there either.
        if (errno == ENOENT || errno == ENOTDIR) return {};
        fail("cannot look at file", path, last_error());
    }
    return {.exists = true,
            .device = static_cast<std::uint64_t>(info.st_dev),
            .file = static_cast<std::uint64_t>(info.st_ino),
            .size = static_cast<std::uint64_t>(info.st_size),
            .modified_ns = nanoseconds(info.st_mtim),
            .changed_ns = nanoseconds(info.st_ctim)};
}

void flush_folder(const fs::path& folder) {
    // A bare name such as "a.txt" has an empty parent path, which stands for the working folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("cannot open folder", folder, last_error());
    OutFile guard{fd};
    if (::fsync(fd) != 0) fail("cannot flush folder", folder, last_error());
}

std::string host_name() {
    // The last byte is kept out of the call's reach and stays zero, since a name cut short may
    // come back without a terminator.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        // A process may raise its soft limit up to the hard one without privileges: 1024 under a
        // hard limit of 4096 becomes 4096.
        raised.rlim_cur = limit.rlim_max;
        // Some systems refuse an unlimited or very large soft limit (macOS caps it at
        // OPEN_MAX): the old figure then stays in force.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace mirrovane
