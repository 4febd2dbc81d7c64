#pragma once

// SQLite's own file layer with every flush counted: while a SyncCountingVfs lives, databases
// opened in this process go through it, and it counts the flushes (xSync) of write-ahead logs
// and of database files. A test learns from it whether a commit reached stable storage, not
// just the database's memory, may make each flush slow to see commits grouped, and may hold
// the logs' flushes (LogSyncHold) to see what waits for a commit to be durable.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace mirrovane::testing {

// While one lives (and until release), every flush of a write-ahead log waits before it
// reaches the disk: the commit it belongs to is not durable yet, and whoever waits for that
// commit waits on. Released at the latest when it ends, so that a failed test never leaves
// the writer stuck; make it after what waits on the flushes, so that it ends first. Only
// databases opened while a SyncCountingVfs lives are held.
struct LogSyncHold {
    LogSyncHold() {
        const std::lock_guard<std::mutex> hold(state().lock);
        state().held = true;
    }
    ~LogSyncHold() { release(); }
    LogSyncHold(const LogSyncHold&) = delete;
    LogSyncHold& operator=(const LogSyncHold&) = delete;

    void release() {
        const std::lock_guard<std::mutex> hold(state().lock);
        state().held = false;
        state().changed.notify_all();
    }

    // Whether a log flush is waiting on the hold within `timeout`.
    bool wait_for_held_sync(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> hold(state().lock);
        return state().changed.wait_for(hold, timeout, [] { return state().waiting > 0; });
    }

    static void wait_while_held() {
        std::unique_lock<std::mutex> hold(state().lock);
        if (!state().held) return;
        ++state().waiting;
        state().changed.notify_all();
        state().changed.wait(hold, [] { return !state().held; });
        --state().waiting;
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool held = false;
        int waiting = 0;  // log flushes now waiting on the hold
    };
    static State& state() {
        static State shared;
        return shared;
    }
};

struct SyncCountingVfs {
    inline static std::atomic<int> log_syncs{0};
    inline static std::atomic<int> database_syncs{0};
    inline static std::chrono::milliseconds sync_delay{0};

    explicit SyncCountingVfs(std::chrono::milliseconds delay = {}) {
        log_syncs = 0;
        database_syncs = 0;
        sync_delay = delay;
        real() = sqlite3_vfs_find(nullptr);
        vfs = *real();
        vfs.zName = "mirrovane-sync-counting";
        vfs.szOsFile = static_cast<int>(sizeof(File)) + real()->szOsFile;
        vfs.xOpen = open;
        EXPECT_EQ(sqlite3_vfs_register(&vfs, 1), SQLITE_OK);
    }
    ~SyncCountingVfs() {
        sqlite3_vfs_unregister(&vfs);
        sqlite3_vfs_register(real(), 1);
    }
    SyncCountingVfs(const SyncCountingVfs&) = delete;
    SyncCountingVfs& operator=(const SyncCountingVfs&) = delete;

private:
    // Our part of an open file; SQLite's own file follows it in the same allocation.
    struct File {
        sqlite3_file base;
        bool is_log;
        sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };

    sqlite3_vfs vfs{};

    static sqlite3_vfs*& real() {
        static sqlite3_vfs* vfs = nullptr;
        return vfs;
    }
    static sqlite3_file* in(sqlite3_file* file) { return reinterpret_cast<File*>(file)->inner(); }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
        File* ours = reinterpret_cast<File*>(file);
        ours->base.pMethods = nullptr;
        ours->is_log = (flags & SQLITE_OPEN_WAL) != 0;
        const int result = real()->xOpen(real(), name, ours->inner(), flags, out_flags);
        if (ours->inner()->pMethods) ours->base.pMethods = &methods;
        return result;
    }

    static int sync(sqlite3_file* file, int flags) {
        const bool is_log = reinterpret_cast<File*>(file)->is_log;
        (is_log ? log_syncs : database_syncs)++;
        if (sync_delay.count()) std::this_thread::sleep_for(sync_delay);
        if (is_log) LogSyncHold::wait_while_held();
        return in(file)->pMethods->xSync(in(file), flags);
    }

    // Every other call goes straight to SQLite's own file.
    static constexpr sqlite3_io_methods methods = {
        3,
        [](sqlite3_file* f) { return in(f)->pMethods->xClose(in(f)); },
        [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return in(f)->pMethods->xRead(in(f), b, n, o); },
        [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return in(f)->pMethods->xWrite(in(f), b, n, o); },
        [](sqlite3_file* f, sqlite3_int64 n) { return in(f)->pMethods->xTruncate(in(f), n); },
        sync,
        [](sqlite3_file* f, sqlite3_int64* n) { return in(f)->pMethods->xFileSize(in(f), n); },
        [](sqlite3_file* f, int l) { return in(f)->pMethods->xLock(in(f), l); },
        [](sqlite3_file* f, int l) { return in(f)->pMethods->xUnlock(in(f), l); },
        [](sqlite3_file* f, int* r) { return in(f)->pMethods->xCheckReservedLock(in(f), r); },
        [](sqlite3_file* f, int op, void* a) { return in(f)->pMethods->xFileControl(in(f), op, a); },
        [](sqlite3_file* f) { return in(f)->pMethods->xSectorSize(in(f)); },
        [](sqlite3_file* f) { return in(f)->pMethods->xDeviceCharacteristics(in(f)); },
        [](sqlite3_file* f, int r, int s, int e, void volatile** p) { return in(f)->pMethods->xShmMap(in(f), r, s, e, p); },
        [](sqlite3_file* f, int o, int n, int l) { return in(f)->pMethods->xShmLock(in(f), o, n, l); },
        [](sqlite3_file* f) { in(f)->pMethods->xShmBarrier(in(f)); },
        [](sqlite3_file* f, int d) { return in(f)->pMethods->xShmUnmap(in(f), d); },
        [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return in(f)->pMethods->xFetch(in(f), o, n, p); },
        [](sqlite3_file* f, sqlite3_int64 o, void* p) { return in(f)->pMethods->xUnfetch(in(f), o, p); },
    };
};

}  // namespace mirrovane::testing
