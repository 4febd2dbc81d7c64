/*
 * Checks how log records are formatted, cut, rotated into backups and held back while the disk is
 * full, and also the level table, the text of failures and the logging setup. The sink tests log
 * through SmallLog, which gives each its own folder and size limit, and then judge the files on
 * disk. They read those files without a flush, so a record has to be in its file when the logging
 * call returns. FullDisk changes limits of the whole process, so it is kept to a narrow scope. The
 * setup test works on the shared global loggers and has to empty their sinks before it ends.
 */
#include "logsetup/logsetup.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mirrovane::testing {
namespace {

// Names are matched exactly: lower-case "debug", an unknown name and an empty one fall back to
// INFO. NOTSET is the one row whose two levels differ.
TEST(LogThreshold, FollowsTheLevelTable) {
    using namespace spdlog::level;
    const struct {
        const char* name;
        level_enum logger, file;
    } cases[] = {
        {"DEBUG", debug, debug},  {"INFO", info, info},      {"WARNING", warn, warn}, {"WARN", warn, warn},
        {"ERROR", err, err},      {"CRITICAL", critical, critical},                  {"FATAL", critical, critical},
        {"NOTSET", warn, trace},  {"VERBOSE", info, info},   {"", info, info},         {"debug", info, info},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LogThreshold threshold = threshold_for(c.name);
        EXPECT_EQ(threshold.logger_level, c.logger);
        EXPECT_EQ(threshold.file_level, c.file);
    }
}

// A logger writing through a rotating sink with a small limit, as the server's does.
struct SmallLog {
    // Declared before `log` so that it is destroyed after it: the logger lets go of its sink
    // before the folder goes.
    TempDir dir;
    fs::path file = dir.path / "test.log";
    std::shared_ptr<spdlog::logger> log;
    // "YYYY-MM-DD HH:MM:SS | INFO | t | " and the line end around each INFO message.
    std::size_t line_overhead = 33 + LINE_END.size();

    // The logger is built directly and not registered with spdlog, so several SmallLogs can use
    // the name "t" at once. `held_records` is how many records the sink keeps while it cannot
    // write; the full disk test lowers it to 2.
    explicit SmallLog(std::uint64_t max_bytes, std::size_t held_records = LOG_HELD_RECORDS) {
        auto sink = make_rotating_file_sink(file, max_bytes, LOG_BACKUPS, held_records);
        sink->set_formatter(make_record_formatter());
        log = std::make_shared<spdlog::logger>("t", sink);
    }
    // Writes a record of exactly `bytes` bytes, line end included.
    void record_of(std::size_t bytes, char fill) { log->info(std::string(bytes - line_overhead, fill)); }
    // Backup 1 is the newest; higher numbers are older.
    fs::path backup(int n) const { return fs::path(file.string() + "." + std::to_string(n)); }
};

// A record joins the current file only if the sum stays below the limit: 100 + 99 = 199 fits under
// 200, 100 + 100 = 200 does not.
TEST(RotatingSink, RotatesBeforeARecordThatWouldReachTheLimit) {
    SmallLog small(200);
    small.record_of(100, 'a');
    small.record_of(99, 'b');  // 199 bytes: just under the limit
    EXPECT_FALSE(fs::exists(small.backup(1)));
    small.record_of(1 + small.line_overhead, 'c');  // would make 200 + overhead
    ASSERT_TRUE(fs::exists(small.backup(1)));
    EXPECT_EQ(fs::file_size(small.backup(1)), 199u);
    EXPECT_EQ(read_file(small.file).find('c') != std::string::npos, true);
    EXPECT_EQ(fs::file_size(small.file), 1 + small.line_overhead);

    SmallLog exact(200);
    exact.record_of(100, 'a');
    exact.record_of(100, 'b');  // exactly reaches the limit: goes to a fresh file
    EXPECT_EQ(fs::file_size(exact.backup(1)), 100u);
    EXPECT_EQ(fs::file_size(exact.file), 100u);
}

// 500 bytes can never fit under a limit of 200, so the record gets a file to itself, and the next
// one, however small, rotates again.
TEST(RotatingSink, WritesAnOversizedRecordWholeIntoAFreshFile) {
    SmallLog small(200);
    small.record_of(50, 'a');
    small.record_of(500, 'b');
    EXPECT_EQ(fs::file_size(small.backup(1)), 50u);
    EXPECT_EQ(fs::file_size(small.file), 500u);
    small.record_of(50, 'c');
    EXPECT_EQ(fs::file_size(small.backup(1)), 500u);
    EXPECT_EQ(fs::file_size(small.file), 50u);
}

TEST(RotatingSink, KeepsFiveBackupsAndDropsTheSixth) {
    SmallLog small(100);
    // None of these letters occurs in a record's prefix, whose one lower-case letter is the
    // logger's "t", so finding a letter means finding its record.
    const std::string fills = "abcdefg";
    // 60 + 60 passes 100, so seven records make six rotations: 'g' is in the current file, 'f' to
    // 'b' are in backups 1 to 5.
    for (char fill : fills) small.record_of(60, fill);  // every record after the first rotates
    EXPECT_FALSE(fs::exists(small.backup(6)));
    EXPECT_NE(read_file(small.file).find('g'), std::string::npos);
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        // Backup 1 is checked for fills[5], 'f', and backup 5 for fills[1], 'b'.
        EXPECT_NE(read_file(small.backup(n)).find(fills[fills.size() - 1 - static_cast<std::size_t>(n)]),
                  std::string::npos);
    }
    // 'a' went with the sixth backup.
    for (const auto& entry : fs::directory_iterator(small.dir.path))
        EXPECT_EQ(read_file(entry.path()).find('a'), std::string::npos) << entry.path();
}

#ifndef _WIN32
// A full disk, played by a file size limit: writes past it fail with EFBIG as they would with
// ENOSPC (after writing what fits), and lifting it is the space coming back.
struct FullDisk {
    rlimit old{};
    // By default SIGXFSZ ends the process; ignored, it lets the write fail with EFBIG instead. As
    // a member initializer this runs before the constructor body lowers the limit.
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    // `room` is the largest size a file may reach, not the bytes still free. Only the soft limit
    // is lowered, so the destructor may raise it again without privileges.
    explicit FullDisk(std::uintmax_t room) {
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit full = old;
        full.rlim_cur = static_cast<rlim_t>(room);
        ::setrlimit(RLIMIT_FSIZE, &full);
    }
    ~FullDisk() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        // Restored after the limit, so that no write can meet the low limit with the default
        // handler in place.
        std::signal(SIGXFSZ, old_handler);
    }
};

TEST(RotatingSink, WritesHeldRecordsOnceSpaceReturnsAndCountsThoseBeyond) {
    SmallLog small(1 << 20, 2);
    small.log->info("before");
    {
        // The limit equals the file's present size, so not one byte of the next records fits. Two
        // are held, and the two after them are only counted.
        const FullDisk full(fs::file_size(small.file));
        small.log->info("held one");
        small.log->info("held two");
        small.log->info("lost one");
        small.log->info("lost two");
    }
    // The first record after space returns: the held ones and the count of lost ones must come
    // before it.
    small.log->info("after");

    const std::string log = read_file(small.file);
    EXPECT_EQ(log.find("lost"), std::string::npos) << log;
    const std::vector<std::string> order = {"| INFO | t | before", "| INFO | t | held one", "| INFO | t | held two",
                                            "| WARNING | t | 2 log records could not be written",
                                            "| INFO | t | after"};
    std::size_t at = 0;
    for (const std::string& line : order) {
        SCOPED_TRACE(line);
        // Each search starts where the last match was found, which makes this a check of order and
        // not just of presence.
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << log;
    }
    // Five line ends for five expected records: nothing was written twice and no stray piece is
    // left.
    EXPECT_EQ(count_of(log, LINE_END), order.size()) << log;
}

TEST(RotatingSink, AWriteCutShortByAFullDiskLeavesNoPieceToGlueTo) {
    SmallLog small(1 << 20);
    small.log->info("before");
    const std::string before = read_file(small.file);
    const std::string cut = "a record longer than the room left on the disk";
    {
        // Ten bytes of the next record fit before the write fails, which leaves a partial record
        // for the sink to remove.
        const FullDisk full(before.size() + 10);
        small.log->warn(cut);
        // The ten bytes that fitted were taken back.
        EXPECT_EQ(read_file(small.file), before);
    }
    small.log->info("after");

    const std::string log = read_file(small.file);
    // The message part allows only lower-case letters and spaces, so a record glued to a leftover
    // piece, with its digits and bars, would not match.
    const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| (INFO|WARNING) \| t \| [a-z ]+)");
    std::vector<std::string> messages;
    std::size_t start = 0;
    for (std::size_t end; (end = log.find(LINE_END, start)) != std::string::npos; start = end + LINE_END.size()) {
        const std::string line = log.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(line, record)) << line;
        messages.push_back(line.substr(line.rfind(" | ") + 3));
    }
    EXPECT_EQ(start, log.size()) << "the log ends mid-line";
    EXPECT_EQ(messages, (std::vector<std::string>{"before", cut, "after"}));
}
#endif

// Records of many threads, sharing writes and rotating as they go: every record is whole, in
// one file, in the order its thread logged it.
TEST(RotatingSink, RecordsOfConcurrentThreadsStayWholeAndInOrder) {
    // 2400 records of roughly 70 bytes come to more than twice this limit, so rotation happens
    // while the threads are still writing.
    constexpr std::uint64_t MAX_BYTES = 64 * 1024;
    constexpr int THREADS = 8;
    constexpr int RECORDS = 300;
    SmallLog small(MAX_BYTES);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            // The 0 to 39 trailing x's vary the record length, so that writes and rotations fall
            // at differing offsets.
            for (int i = 0; i < RECORDS; ++i) small.log->info("thread {} record {} {}", t, i, std::string(static_cast<std::size_t>(i % 40), 'x'));
        });
    // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable would terminate the process.
    for (std::thread& thread : threads) thread.join();

    std::string all;
    // From the oldest backup to the current file, so that `all` holds the records in the order
    // they were written.
    for (int n = LOG_BACKUPS; n >= 1; --n) {
        if (!fs::exists(small.backup(n))) continue;
        EXPECT_LT(fs::file_size(small.backup(n)), MAX_BYTES);
        all += read_file(small.backup(n));
    }
    all += read_file(small.file);
    // The thread number is matched as a single digit, so THREADS can't go above 10 without a
    // change here.
    const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| INFO \| t \| thread (\d) record (\d+) x*)");
    // The index expected next from each thread; -1 until its first surviving record is seen.
    std::vector<int> next(THREADS, -1);
    std::size_t lines = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = all.find(LINE_END, start)) != std::string::npos; start = end + LINE_END.size()) {
        const std::string line = all.substr(start, end - start);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, record)) << line;
        const int thread = std::stoi(match[1]);
        const int index = std::stoi(match[2]);
        // Backups past the fifth are gone, so a thread's first records may be missing.
        if (next[thread] >= 0) {
            // A lost, repeated or reordered record of the thread breaks this equality.
            EXPECT_EQ(index, next[thread]) << line;
        }
        next[thread] = index + 1;
        ++lines;
    }
    EXPECT_EQ(start, all.size());
    EXPECT_GT(lines, 0u);
    // The newest records are all there: each thread's last one is in the current file.
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(next[t], RECORDS) << "thread " << t;
}

TEST(RecordFormat, WritesTimeLevelNameAndMessageWithThePlatformLineEnd) {
    SmallLog small(1 << 20);
    // A spdlog logger starts at info level, which would drop the debug record.
    small.log->set_level(spdlog::level::debug);
    small.log->debug("d");
    // The inner line feed must become the platform's line end too, and the second line gets no
    // prefix of its own.
    small.log->warn("two\nlines");
    small.log->critical("c");
    const std::string eol(LINE_END);
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
    const std::regex expected(stamp + R"( \| DEBUG \| t \| d)" + eol + stamp + R"( \| WARNING \| t \| two)" + eol +
                              "lines" + eol + stamp + R"( \| CRITICAL \| t \| c)" + eol);
    EXPECT_TRUE(std::regex_match(read_file(small.file), expected)) << read_file(small.file);
}

TEST(RecordFormat, CutsAMessageTooLongForARecordOnACharacterBoundary) {
    {
        SmallLog small(LOG_MAX_BYTES);
        small.record_of(LOG_MAX_RECORD_BYTES, 'a');  // the longest record written whole
        EXPECT_EQ(fs::file_size(small.file), LOG_MAX_RECORD_BYTES);
        EXPECT_EQ(count_of(read_file(small.file), "a"), LOG_MAX_RECORD_BYTES - small.line_overhead);
    }
    const std::string eol(LINE_END);
    // Converting "\r\n" to "\n" shrinks this text by a third, so twice the limit still leaves 4/3
    // of it and the message is certain to be cut.
    std::string lines;
    while (lines.size() < 2 * LOG_MAX_RECORD_BYTES) lines += "x\r\n";
    std::string euros;
    while (euros.size() < 3 * LOG_MAX_RECORD_BYTES) euros += "\u20AC";
    const struct {
        const char* label;
        std::string message;
    } cases[] = {
        {"one byte over", std::string(LOG_MAX_RECORD_BYTES - 33 - LINE_END.size() + 1, 'b')},
        // Three offsets, so that the cut meets every byte of a character.
        {"3-byte characters", euros},
        {"3-byte characters after 1 byte", "a" + euros},
        {"3-byte characters after 2 bytes", "aa" + euros},
        {"many lines", lines},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SmallLog small(LOG_MAX_BYTES);
        small.log->info(c.message);
        const std::string record = read_file(small.file);
        EXPECT_LE(record.size(), LOG_MAX_RECORD_BYTES);
        // Cut no shorter than the note and one character require.
        EXPECT_GT(record.size() + 30, LOG_MAX_RECORD_BYTES);
        const std::size_t note = record.rfind(" ... [");
        ASSERT_NE(note, std::string::npos);
        const std::string written = record.substr(33, note - 33);
        EXPECT_TRUE(record.ends_with(" bytes left out]" + eol));
        // Skips the six characters of " ... [" to reach the number; stoul stops at the space after
        // it. The count is in bytes of the original message, before line ends are converted.
        const std::size_t left_out = std::stoul(record.substr(note + 6));
        ASSERT_LT(left_out, c.message.size());
        const std::string kept = c.message.substr(0, c.message.size() - left_out);
        // What was left out starts with a whole character.
        EXPECT_NE(static_cast<unsigned char>(c.message[kept.size()]) & 0xC0, 0x80);
        // The kept part is taken from the original message, so its line ends are converted before
        // it is compared with the file.
        EXPECT_EQ(written, std::regex_replace(kept, std::regex("\r\n"), eol));
    }
}

TEST(RotatingSink, HugeRecordsDoNotRotateTheHistoryAway) {
    SmallLog small(LOG_MAX_BYTES);
    small.log->info("first");
    // Each message alone is larger than the file limit. Cut to LOG_MAX_RECORD_BYTES first, all
    // three fit behind "first" without a rotation.
    for (int i = 0; i < 3; ++i) small.log->info(std::string(LOG_MAX_BYTES + 1, 'h'));
    EXPECT_FALSE(fs::exists(small.backup(1)));
    // Position 33 is just after the first record's prefix, so "first" still opens the file.
    EXPECT_EQ(read_file(small.file).find("first"), 33u);
    EXPECT_LE(fs::file_size(small.file), 4 * LOG_MAX_RECORD_BYTES);
}

TEST(DescribeFailure, NamesTheTypeMessageAndNestedFailures) {
    std::exception_ptr failure;
    try {
        try {
            throw std::out_of_range("inner problem");
        } catch (...) {
            // Has to be called inside the handler, since it takes the exception being handled as
            // the nested one.
            std::throw_with_nested(std::runtime_error("outer problem"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    const std::string text = describe_failure(failure);
    // Only part of the outer name is checked: throw_with_nested throws an unspecified type derived
    // from runtime_error, and its name differs between libraries.
    EXPECT_NE(text.find("runtime_error"), std::string::npos) << text;
    EXPECT_NE(text.find(": outer problem\ncaused by: std::out_of_range: inner problem"), std::string::npos) << text;
    EXPECT_EQ(describe_failure(std::make_exception_ptr(42)), "unknown failure (not a std::exception)");
}

TEST(SetupLogging, SettingUpTwiceAttachesOneSink) {
    TempDir base;
    _setup_logging(base.path / "logs");
    _setup_logging(base.path / "logs");
    logger->info("only once");
    // With a second sink on the same file "only once" would be written twice. The initialization
    // line does appear twice, as each call logs its own.
    EXPECT_EQ(logger->sinks().size(), 1u);
    EXPECT_EQ(http_logger->sinks(), logger->sinks());
    const std::string log = read_file(base.path / "logs" / "mirrovane_server.log");
    EXPECT_EQ(count_of(log, "only once"), 1u);
    EXPECT_EQ(count_of(log, "Logging initialized. Level="), 2u);
    // Later tests of this process must not write into a removed folder.
    logger->sinks().clear();
    http_logger->sinks().clear();
}

}  // namespace
}  // namespace mirrovane::testing
