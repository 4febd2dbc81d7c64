#include "store/received_file.hpp"

#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mirrovane::testing {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
// Pages of the file that are in memory now.
std::size_t cached_pages(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const std::size_t size = fs::file_size(path);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_NE(map, MAP_FAILED);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::string resident((size + page - 1) / page, '\0');
    EXPECT_EQ(::mincore(map, size, reinterpret_cast<unsigned char*>(resident.data())), 0);
    ::munmap(map, size);
    std::size_t count = 0;
    for (const char flags : resident) count += flags & 1;
    return count;
}

// A photo is written once and not read again: once it is on the disk, the memory its bytes
// took is given back instead of crowding other files out of the cache.
TEST(ReceivedFile, FinishedPhotoIsOnDiskWholeAndNoLongerCached) {
    TempDir dir;
    struct statfs where {};
    ASSERT_EQ(::statfs(dir.path.c_str(), &where), 0);
    if (where.f_type == TMPFS_MAGIC) GTEST_SKIP() << "on tmpfs the cache is where files are kept";

    const std::string bytes(1 << 20, 'p');
    ReceivedFile file = receive_file_in(dir.path);
    append(file, bytes.substr(0, 300'000));
    append(file, bytes.substr(300'000));
    const fs::path path = file.path;
    ASSERT_GT(cached_pages(path), 0u);

    finish_receiving(file);
    EXPECT_EQ(cached_pages(path), 0u);
    EXPECT_EQ(read_file(path), bytes);
}
#endif

}  // namespace
}  // namespace mirrovane::testing
