#include "platform/os.hpp"

// What every platform shares; the rest is in os_posix.cpp and os_windows.cpp.

#include <chrono>
#include <random>
#include <utility>

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

// Large enough that a small file is flushed in one go at its end, small enough that the disk
// starts on a large one while it is still being written.
constexpr std::uint64_t WRITE_BEHIND_BYTES = 1 << 20;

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
    // "D:" names the working folder of drive D on Windows; a separator would make it its root.
    const bool bare_drive = PATH_SEPARATOR == '\\' && left.size() == 2 && left[1] == ':';
    if (!left.empty() && !ends_in_separator && !bare_drive) joined += PATH_SEPARATOR;
    joined += right;
    return joined;
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string local_date() {
    const std::tm local = local_time(std::time(nullptr));
    char text[16];
    return {text, std::strftime(text, sizeof text, "%Y-%m-%d", &local)};
}

std::string random_hex() {
    thread_local std::mt19937_64 engine{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                        std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::uint64_t value = engine();
    std::string text(16, '0');
    for (char& c : text) {
        c = digits[value & 0xf];
        value >>= 4;
    }
    return text;
}

RemovedFiles remove_abandoned_files(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
    RemovedFiles removed;
    std::error_code ec;
    // Any entry that cannot be looked at is left where it is: this only tidies up.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = to_utf8(it->path().filename());
        if (!name.starts_with(prefix) || !name.ends_with(suffix) || !it->is_regular_file(ec)) continue;
        const std::uintmax_t size = it->file_size(ec);
        if (ec || !remove_if_abandoned(it->path())) continue;
        ++removed.count;
        removed.bytes += size;
    }
    return removed;
}

namespace {

constexpr std::string_view REPLACEMENT_SUFFIX = ".tmp";

// Built with += : g++ 12 warns falsely about "." + text + ".".
std::string replacement_prefix(const fs::path& target) {
    std::string prefix = ".";
    prefix += to_utf8(target.filename());
    prefix += '.';
    return prefix;
}

}  // namespace

FileIdentity replace_file_durably(const fs::path& target,
                                  const std::function<void(OutFile& file, const fs::path& path)>& write) {
    const fs::path folder = target.parent_path();
    fs::path temporary;
    OutFile file;
    do {
        temporary = folder / (replacement_prefix(target) + random_hex() + std::string(REPLACEMENT_SUFFIX));
        file = create_new_file(temporary);
    } while (file.handle == -1);
    FileIdentity written;
    try {
        write(file, temporary);
        flush_to_disk(file, temporary);
        close_file(file, temporary);
        written = file_identity(temporary);
        replace_file(temporary, target);
    } catch (...) {
        file = OutFile{};
        std::error_code ignored;  // the write's own failure is what the caller must hear about
        fs::remove(temporary, ignored);
        throw;
    }
    flush_folder(folder);
    // The move itself sets the change time. Looked at again, a file that is otherwise the one
    // written stands for it with that time; one that differs in more was changed by someone
    // else already, and keeping the identity from before the move lets the caller see that.
    FileIdentity moved = file_identity(target);
    FileIdentity expected = moved;
    expected.changed_ns = written.changed_ns;
    return expected == written ? moved : written;
}

RemovedFiles remove_abandoned_replacements(const fs::path& target) {
    return remove_abandoned_files(target.parent_path(), replacement_prefix(target), REPLACEMENT_SUFFIX);
}

OutFile::OutFile(OutFile&& other) noexcept
    : handle(std::exchange(other.handle, -1)), written(other.written), written_back(other.written_back) {}

OutFile& OutFile::operator=(OutFile&& other) noexcept {
    if (this != &other) {
        OutFile old(std::move(*this));
        handle = std::exchange(other.handle, -1);
        written = other.written;
        written_back = other.written_back;
    }
    return *this;
}

void write_behind(OutFile& file, std::string_view bytes, const fs::path& path) {
    write_all(file, bytes, path);
    file.written += bytes.size();
    if (file.written - file.written_back >= WRITE_BEHIND_BYTES) {
        start_writeback(file, file.written_back, file.written - file.written_back);
        file.written_back = file.written;
    }
}

}  // namespace mirrovane
