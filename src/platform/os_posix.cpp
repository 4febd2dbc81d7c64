#include "platform/os.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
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

std::error_code last_error() { return {errno, std::generic_category()}; }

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

OutFile::~OutFile() {
    if (handle != -1) ::close(static_cast<int>(handle));
}

OutFile create_new_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return OutFile{};
        fail("cannot create file", path, last_error());
    }
    return OutFile{fd};
}

void write_all(OutFile& file, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(static_cast<int>(file.handle), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write file", path, last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void flush_to_disk(OutFile& file, const fs::path& path) {
    if (::fsync(static_cast<int>(file.handle)) != 0) fail("cannot flush file", path, last_error());
}

void close_file(OutFile& file, const fs::path& path) {
    const int fd = static_cast<int>(file.handle);
    file.handle = -1;
    if (::close(fd) != 0) fail("cannot close file", path, last_error());
}

namespace {

// Copies into a newly created target; false when the target exists. Used only across file
// systems, where no rename can work.
bool copy_without_replacing(const fs::path& from, const fs::path& to) {
    OutFile target = create_new_file(to);
    if (target.handle == -1) return false;
    try {
        const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        if (source < 0) fail("cannot open file", from, last_error());
        OutFile source_guard{source};
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t n = ::read(source, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("cannot read file", from, last_error());
            if (n == 0) break;
            write_all(target, {buffer.data(), static_cast<std::size_t>(n)}, to);
        }
        flush_to_disk(target, to);
        close_file(target, to);
    } catch (...) {
        // Never leave a partial copy under the target's name.
        target = OutFile{};
        std::error_code ignored;
        fs::remove(to, ignored);
        throw;
    }
    fs::remove(from);
    return true;
}

}  // namespace

bool move_without_replacing(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno == EXDEV) return copy_without_replacing(from, to);
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) fail("cannot move file", to, last_error());
#endif
    // The file system does not know RENAME_NOREPLACE: a hard link fails on an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        if (errno == EXDEV) return copy_without_replacing(from, to);
        fail("cannot move file", to, last_error());
    }
    fs::remove(from);
    return true;
}

void replace_file(const fs::path& from, const fs::path& to) { fs::rename(from, to); }

void flush_folder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("cannot open folder", folder, last_error());
    OutFile guard{fd};
    if (::fsync(fd) != 0) fail("cannot flush folder", folder, last_error());
}

std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // Some systems refuse an unlimited or very large soft limit (macOS caps it at
        // OPEN_MAX): the old figure then stays in force.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace mirrovane
