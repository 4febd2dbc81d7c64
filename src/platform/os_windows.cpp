#include "platform/os.hpp"

#include <windows.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <system_error>

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, std::error_code code) {
    throw fs::filesystem_error(what, path, code);
}

std::error_code last_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}
HANDLE handle_of(const OutFile& file) { return reinterpret_cast<HANDLE>(file.handle); }

std::function<void()> console_close_action;

BOOL WINAPI on_console_event(DWORD event) {
    // Ctrl+C and Ctrl+Break go on to the C runtime, which raises SIGINT and SIGBREAK.
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return FALSE;
    // Run under a service wrapper, the server must outlive any user's logoff.
    if (event == CTRL_LOGOFF_EVENT) return TRUE;
    console_close_action();
    // Windows ends the process as soon as this returns; main's return ends it sooner.
    ::Sleep(INFINITE);
    return TRUE;
}

}  // namespace

const bool REUSE_ADDRESS_IS_SAFE = false;

std::tm local_time(std::time_t moment) {
    std::tm local{};
    ::localtime_s(&local, &moment);
    return local;
}

std::vector<int> stop_signals() { return {SIGINT, SIGTERM, SIGBREAK}; }

void on_console_close(std::function<void()> stop) {
    console_close_action = std::move(stop);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

fs::path executable_dir() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(),
                                                  static_cast<DWORD>(buffer.size()));
        if (length == 0) fail("cannot find the executable", {}, last_error());
        if (length < buffer.size()) return fs::path(std::wstring(buffer.data(), length)).parent_path();
        buffer.resize(buffer.size() * 2);
    }
}

OutFile::~OutFile() {
    if (handle != -1) ::CloseHandle(handle_of(*this));
}

OutFile create_new_file(const fs::path& path) {
    // Without FILE_SHARE_DELETE nobody can remove the file while it is open.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return OutFile{};
        fail("cannot create file", path, {static_cast<int>(code), std::system_category()});
    }
    return OutFile{reinterpret_cast<std::intptr_t>(h)};
}

OutFile open_for_append(const fs::path& path) {
    // GENERIC_WRITE rather than FILE_APPEND_DATA alone: FlushFileBuffers needs it.
    // Readers such as log viewers ask to share writing; they get it, as the C runtime's files give it.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail("cannot open file", path, last_error());
    OutFile file{reinterpret_cast<std::intptr_t>(h)};
    if (!::SetFilePointerEx(h, LARGE_INTEGER{}, nullptr, FILE_END)) fail("cannot open file", path, last_error());
    return file;
}

void write_all(OutFile& file, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle_of(file), bytes.data(), piece, &written, nullptr))
            fail("cannot write file", path, last_error());
        bytes.remove_prefix(written);
    }
}

AppendResult append_whole(OutFile& file, std::string_view bytes) {
    HANDLE h = handle_of(file);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data() + done, piece, &written, nullptr) || written == 0) break;
        done += written;
    }
    if (done == bytes.size()) return AppendResult::written;
    if (done == 0) return AppendResult::not_written;
    // The file is appended to by this handle alone, so its last `done` bytes are this write's.
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(h, &size) && static_cast<std::uint64_t>(size.QuadPart) >= done) {
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = size.QuadPart - static_cast<LONGLONG>(done);
        // The handle's position stays past the cut unless it is moved back to the end.
        if (::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end) &&
            ::SetFilePointerEx(h, LARGE_INTEGER{}, nullptr, FILE_END))
            return AppendResult::not_written;
    }
    return AppendResult::torn;
}

void flush_to_disk(OutFile& file, const fs::path& path) {
    if (!::FlushFileBuffers(handle_of(file))) fail("cannot flush file", path, last_error());
}

// Windows has no call that starts writing a range without waiting for it.
void start_writeback(OutFile&, std::uint64_t, std::uint64_t) {}

void close_file(OutFile& file, const fs::path& path) {
    HANDLE h = handle_of(file);
    file.handle = -1;
    if (!::CloseHandle(h)) fail("cannot close file", path, last_error());
}

MoveResult move_without_replacing(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists, and without
    // MOVEFILE_COPY_ALLOWED it never copies to another volume, which would leave a partial
    // file under the target's name if the process died meanwhile.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return MoveResult::moved;
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return MoveResult::name_taken;
    if (code == ERROR_NOT_SAME_DEVICE) return MoveResult::other_file_system;
    fail("cannot move file", to, {static_cast<int>(code), std::system_category()});
}

bool remove_if_abandoned(const fs::path& path) {
    // Fails with a sharing violation while create_new_file's handle is open.
    return ::DeleteFileW(path.c_str()) != 0;
}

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
    // The change time is only in FILE_BASIC_INFO; BY_HANDLE_FILE_INFORMATION has the rest.
    FILE_BASIC_INFO basic{};
    const bool known = ::GetFileInformationByHandle(h, &info) &&
                       ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
    const std::error_code code = last_error();
    ::CloseHandle(h);
    if (!known) fail("cannot look at file", path, code);
    const auto join = [](DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; };
    // FILETIME counts 100 ns steps from 1601; unsigned arithmetic keeps any stored time defined.
    const auto unix_ns = [](std::uint64_t ticks) {
        constexpr std::uint64_t UNIX_EPOCH_IN_FILETIME = 116444736000000000u;
        return static_cast<std::int64_t>((ticks - UNIX_EPOCH_IN_FILETIME) * 100u);
    };
    return {.exists = true,
            .device = info.dwVolumeSerialNumber,
            .file = join(info.nFileIndexHigh, info.nFileIndexLow),
            .size = join(info.nFileSizeHigh, info.nFileSizeLow),
            .modified_ns = unix_ns(join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)),
            .changed_ns = unix_ns(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart))};
}

void flush_folder(const fs::path&) {}

std::uint64_t raise_open_file_limit() { return 0; }

std::string host_name() {
    wchar_t name[256] = {};
    DWORD size = static_cast<DWORD>(std::size(name));
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    return to_utf8(fs::path(std::wstring(name, size)));
}

}  // namespace mirrovane
