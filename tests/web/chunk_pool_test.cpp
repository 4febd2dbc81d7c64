// The pool's chunks as uploads use them: the running server reads the bodies of many uploads
// at once through the same few chunks, on several threads, and each photo must come out
// with its own bytes, not with those of another body that passed through the same chunk.

#include "web/chunk_pool.hpp"

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/server.hpp"

namespace mirrovane::testing {
namespace {

TEST(ChunkPoolTest, ConcurrentUploadsEachStoreTheirOwnBytes) {
    RunningServer server;
    // Each several chunks long, of sizes that leave a chunk partly filled at the end; a few
    // rounds, since two connections meet in one chunk only when their reads overlap.
    constexpr int ROUNDS = 3, UPLOADS = 8;
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<std::string> bodies(UPLOADS);
        std::vector<fs::path> files(UPLOADS);
        for (int u = 0; u < UPLOADS; ++u) {
            std::mt19937_64 engine(static_cast<std::uint64_t>(round * UPLOADS + u) + 1);
            bodies[u].resize(300 * 1024 + engine() % (3 << 20));
            for (char& c : bodies[u]) c = static_cast<char>(engine());
            files[u] = server.base.path / ("photo-" + std::to_string(u) + ".jpg");
            write_file(files[u], bodies[u]);
        }
        std::vector<HttpReply> replies(UPLOADS);
        std::vector<std::thread> uploaders;
        for (int u = 0; u < UPLOADS; ++u)
            uploaders.emplace_back([&, u] {
                replies[u] = server.get("/upload", {"-F", "project=P", "-F", "device_id=dev-" + std::to_string(u), "-F",
                                                    "file=@" + files[u].string()});
            });
        for (auto& uploader : uploaders) uploader.join();
        for (int u = 0; u < UPLOADS; ++u) {
            SCOPED_TRACE("round " + std::to_string(round) + ", upload " + std::to_string(u) + " of " +
                         std::to_string(bodies[u].size()) + " bytes");
            ASSERT_EQ(replies[u].status, 200) << replies[u].body;
            const std::string saved_as = nlohmann::json::parse(replies[u].body)["saved_as"];
            // Compared whole, not printed: a mismatch of megabytes says nothing more.
            ASSERT_TRUE(read_file(local_path(server.base.path, saved_as)) == bodies[u]) << saved_as;
        }
    }
}

}  // namespace
}  // namespace mirrovane::testing
