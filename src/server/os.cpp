/*
 * Wraps the path, clock and file calls that differ by platform, with one body for Windows and one
 * for POSIX picked at compile time. Files are written through an OutFile, which owns the handle or
 * descriptor: create_new_file opens it, write_all fills it, flush_to_disk and close_file finish
 * it, and a move can then give the file its final name. A name already taken is reported by the
 * return value; other failures leave as filesystem_error, mostly through fail. The copy that
 * stands in for a rename across POSIX file systems runs that same sequence.
 */
#include "server/os.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

// Being noreturn, it can end a function that has a result without a return after it.
[[noreturn]] void fail(const char* what, const fs::path& path, std::error_code code) {
    throw fs::filesystem_error(what, path, code);
}

#ifdef _WIN32
// Must be read straight after the failing call, since a later system call may overwrite the code.
// Win32 codes belong to system_category, the errno values of the POSIX twin to generic_category.
std::error_code last_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}
HANDLE handle_of(const OutFile& file) { return reinterpret_cast<HANDLE>(file.handle); }
#else
std::error_code last_error() { return {errno, std::generic_category()}; }
#endif

}  // namespace

fs::path to_path(std::string_view utf8) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string to_utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

std::string join_path(std::string_view left, std::string_view right) {
    std::string joined(left);
    const bool ends_in_separator =
        !left.empty() && (left.back() == '/' || left.back() == PATH_SEPARATOR);
#ifdef _WIN32
    // "D:photos" is relative to the current folder of drive D, while "D:\photos" starts at its
    // root, so adding a separator would name a different place.
    const bool bare_drive = left.size() == 2 && left[1] == ':';
#else
    const bool bare_drive = false;
#endif
    if (!left.empty() && !ends_in_separator && !bare_drive) joined += PATH_SEPARATOR;
    joined += right;
    return joined;
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string local_date() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    ::localtime_s(&local, &now);
#else
    ::localtime_r(&now, &local);
#endif
    // YYYY-MM-DD takes ten characters plus the terminator; strftime returns the ten, which becomes
    // the string's length.
    char text[16];
    return {text, std::strftime(text, sizeof text, "%Y-%m-%d", &local)};
}

std::string random_hex() {
    // One engine per thread needs no lock. Two draws from the random device fill the upper and
    // lower halves of the 64-bit seed.
    thread_local std::mt19937_64 engine{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                        std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::uint64_t value = engine();
    std::string text(16, '0');
    // Takes four bits at a time, lowest first: the value 0x1f gives "f1" followed by fourteen
    // zeros.
    for (char& c : text) {
        c = digits[value & 0xf];
        value >>= 4;
    }
    return text;
}

// Emptying the source leaves a single owner; otherwise both destructors would close the same
// handle.
OutFile::OutFile(OutFile&& other) noexcept : handle(other.handle) { other.handle = -1; }

OutFile& OutFile::operator=(OutFile&& other) noexcept {
    // Without this check, assigning a file to itself would move its handle into the temporary
    // below and close it.
    if (this != &other) {
        // Takes over the handle held so far and closes it at the end of this block, so assigning
        // an empty OutFile is a way to close a file early.
        OutFile old(std::move(*this));
        handle = other.handle;
        other.handle = -1;
    }
    return *this;
}

#ifdef _WIN32

namespace {

// Kept at namespace scope because Windows calls the handler with nothing but the event number.
std::function<void()> console_close_action;

BOOL WINAPI on_console_event(DWORD event) {
    // Ctrl+C and Ctrl+Break go on to the C runtime, which raises SIGINT and SIGBREAK.
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return FALSE;
    // Run under a service wrapper, the server must outlive any user's logoff.
    if (event == CTRL_LOGOFF_EVENT) return TRUE;
    // Runs on a thread that Windows starts for the event, so the action has to be fit to run
    // beside the main thread.
    console_close_action();
    // Windows ends the process as soon as this returns; main's return ends it sooner.
    ::Sleep(INFINITE);
    return TRUE;
}

}  // namespace

void on_console_close(std::function<void()> stop) {
    // Stored before the handler is registered, so that an event arriving at once finds it filled.
    console_close_action = std::move(stop);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

fs::path executable_dir() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(),
                                                  static_cast<DWORD>(buffer.size()));
        if (length == 0) fail("cannot find the executable", {}, last_error());
        // A path that does not fit is cut and the buffer's full size returned, so only a smaller
        // length means a whole path. The buffer then doubles: 260, 520, 1040 and so on.
        if (length < buffer.size()) return fs::path(std::wstring(buffer.data(), length)).parent_path();
        buffer.resize(buffer.size() * 2);
    }
}

OutFile::~OutFile() {
    if (handle != -1) ::CloseHandle(handle_of(*this));
}

OutFile create_new_file(const fs::path& path) {
    // CREATE_NEW checks for the name and creates the file in one step. FILE_SHARE_DELETE lets the
    // file be renamed or deleted while it is still open.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return OutFile{};
        fail("cannot create file", path, {static_cast<int>(code), std::system_category()});
    }
    return OutFile{reinterpret_cast<std::intptr_t>(h)};
}

void write_all(OutFile& file, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit length, so large input goes in pieces of at most 1 GiB; 2.5 GiB
        // takes at least three calls. Cast directly, a length of 4 GiB would become 0.
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle_of(file), bytes.data(), piece, &written, nullptr))
            fail("cannot write file", path, last_error());
        bytes.remove_prefix(written);
    }
}

void flush_to_disk(OutFile& file, const fs::path& path) {
    if (!::FlushFileBuffers(handle_of(file))) fail("cannot flush file", path, last_error());
}

void close_file(OutFile& file, const fs::path& path) {
    HANDLE h = handle_of(file);
    // Cleared before the close, so that the destructor does not close the handle again when this
    // throws.
    file.handle = -1;
    if (!::CloseHandle(h)) fail("cannot close file", path, last_error());
}

bool move_without_replacing(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists; COPY_ALLOWED
    // covers a target on another volume.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
        return true;
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
    fail("cannot move file", to, {static_cast<int>(code), std::system_category()});
}

// Without MOVEFILE_COPY_ALLOWED a target on another volume is an error, not a copy that readers
// could see half written.
void replace_file(const fs::path& from, const fs::path& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail("cannot replace file", to, last_error());
}

FileIdentity file_identity(const fs::path& path) {
    // Asking only for attributes opens even a file that another program holds without sharing.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
        fail("cannot look at file", path, {static_cast<int>(code), std::system_category()});
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(h, &info);
    // Saved before CloseHandle, which may overwrite it.
    const std::error_code code = last_error();
    ::CloseHandle(h);
    if (!known) fail("cannot look at file", path, code);
    const auto join = [](DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; };
    // FILETIME counts 100 ns steps from 1601; unsigned arithmetic keeps any stored time defined.
    constexpr std::uint64_t UNIX_EPOCH_IN_FILETIME = 116444736000000000u;
    const std::uint64_t ticks = join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
    // A time before 1970 wraps around and comes back negative: one tick before the epoch gives
    // -100 ns.
    return {.exists = true,
            .device = info.dwVolumeSerialNumber,
            .file = join(info.nFileIndexHigh, info.nFileIndexLow),
            .size = join(info.nFileSizeHigh, info.nFileSizeLow),
            .modified_ns = static_cast<std::int64_t>((ticks - UNIX_EPOCH_IN_FILETIME) * 100u)};
}

void flush_folder(const fs::path&) {}

#else

void on_console_close(std::function<void()>) {}

// The kernel marks a deleted executable by a suffix on the file name, which parent_path drops.
fs::path executable_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

OutFile::~OutFile() {
    if (handle != -1) ::close(static_cast<int>(handle));
}

OutFile create_new_file(const fs::path& path) {
    // O_EXCL makes the check and the creation one step, and refuses a symbolic link even when it
    // points nowhere. O_CLOEXEC keeps the descriptor out of programs started later.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return OutFile{};
        fail("cannot create file", path, last_error());
    }
    return OutFile{fd};
}

void write_all(OutFile& file, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        // May accept fewer bytes than asked; the loop goes on with the rest. EINTR means that
        // nothing was written, so the same bytes are tried again.
        const ssize_t n = ::write(static_cast<int>(file.handle), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write file", path, last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Covers the file's content; the durability of its name in the folder is up to flush_folder.
void flush_to_disk(OutFile& file, const fs::path& path) {
    if (::fsync(static_cast<int>(file.handle)) != 0) fail("cannot flush file", path, last_error());
}

void close_file(OutFile& file, const fs::path& path) {
    const int fd = static_cast<int>(file.handle);
    // Given up before the close: Linux frees the descriptor even when close reports an error, and
    // a second close could hit a file opened since by another thread.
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
        // Closes the source on every way out, including a throw from the loop.
        OutFile source_guard{source};
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t n = ::read(source, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("cannot read file", from, last_error());
            if (n == 0) break;
            write_all(target, {buffer.data(), static_cast<std::size_t>(n)}, to);
        }
        // The copy must be on disk and closed without error before the source is removed, or a
        // crash could lose both.
        flush_to_disk(target, to);
        close_file(target, to);
    } catch (...) {
        // Never leave a partial copy under the target's name.
        target = OutFile{};
        // A failed removal is swallowed so that the caller sees the error that stopped the copy.
        std::error_code ignored;
        fs::remove(to, ignored);
        throw;
    }
    // Outside the try block, so a failure here throws but keeps the finished copy.
    fs::remove(from);
    return true;
}

}  // namespace

bool move_without_replacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno == EXDEV) return copy_without_replacing(from, to);
    // These three codes say that the flag or the call is not supported, which leads to the hard
    // link below; others are real failures.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) fail("cannot move file", to, last_error());
    // The file system does not know RENAME_NOREPLACE: a hard link fails on an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        fail("cannot move file", to, last_error());
    }
    // Until this runs both names lead to the same file, so an interruption in between loses no
    // data.
    fs::remove(from);
    return true;
}

void replace_file(const fs::path& from, const fs::path& to) { fs::rename(from, to); }

FileIdentity file_identity(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // ENOTDIR means that a parent in the path is a plain file, so nothing can exist below it.
        if (errno == ENOENT || errno == ENOTDIR) return {};
        fail("cannot look at file", path, last_error());
    }
    return {.exists = true,
            .device = static_cast<std::uint64_t>(info.st_dev),
            .file = static_cast<std::uint64_t>(info.st_ino),
            .size = static_cast<std::uint64_t>(info.st_size),
            .modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

void flush_folder(const fs::path& folder) {
    // An empty path, as parent_path gives for a bare file name, stands for the working folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("cannot open folder", folder, last_error());
    OutFile guard{fd};
    if (::fsync(fd) != 0) fail("cannot flush folder", folder, last_error());
}

#endif

}  // namespace mirrovane
