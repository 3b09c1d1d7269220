// The guard over a real Unix socket, with real processes for the killed-instance case.
#include "single_instance.hpp"

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

namespace ui::app {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder under the temp directory, named by the process id and made
// owner-only, so sockets and lock files from other runs are never met; TearDown removes whatever a
// test left behind.
class Instance : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("mf-si-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        fs::permissions(dir_, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Collects handovers delivered on the server's thread.
    struct Inbox {
        std::mutex m;
        std::condition_variable cv;
        std::vector<Handover> got;
        void add(Handover h) {
            std::lock_guard l(m);
            got.push_back(std::move(h));
            cv.notify_all();
        }
        // Gives up after five seconds and returns false, so a handover that never arrives fails
        // the test instead of hanging it.
        bool wait_for(std::size_t n) {
            std::unique_lock l(m);
            return cv.wait_for(l, std::chrono::seconds(5), [&] { return got.size() >= n; });
        }
    };

    fs::path dir_;
};

TEST(HandoverWire, RoundTripsAndRejectsUnterminatedInput) {
    // The empty last argument survives the round trip because each text carries its own NUL.
    // "cwd\0arg" lacks the final NUL and is refused, while "/x\0" decodes to a cwd with no
    // arguments.
    Handover h{"/home/u", {"/usr/bin/morrowfeld", "--send", "a file.txt", ""}};
    EXPECT_EQ(decode_handover(encode_handover(h)), h);
    EXPECT_FALSE(decode_handover(""));
    EXPECT_FALSE(decode_handover(std::string("cwd\0arg", 7)));
    auto only_cwd = decode_handover(std::string("/x\0", 3));
    ASSERT_TRUE(only_cwd);
    EXPECT_TRUE(only_cwd->args.empty());
}

TEST_F(Instance, ASecondStartHandsItsArgumentsAndFolderToTheFirst) {
    auto first = claim_instance(dir_.string(), "mf.sock", Handover{"/a", {"mf"}});
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(*first);
    // The socket is bound under umask 0077 and then chmod'ed to 0600, so its permission bits must
    // read exactly 0600.
    struct stat st{};
    ASSERT_EQ(::stat((*first)->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Inbox inbox;
    (*first)->serve([&](Handover h) { inbox.add(std::move(h)); });
    Handover second{"/home/u/docs", {"mf", "--send", "a file.txt"}};
    auto r = claim_instance(dir_.string(), "mf.sock", second);
    ASSERT_TRUE(r);
    // A delivered handover comes back as a null server.
    EXPECT_FALSE(*r) << "second start became a first instance";
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.got[0], second);
}

// Six forked children race for the same socket name, and each reports through one shared pipe. The
// child that became first serves for two seconds and exits with 3 unless it received all five
// other handovers.
TEST_F(Instance, ManySimultaneousStartsMakeExactlyOneFirstInstance) {
    constexpr int STARTS = 6;
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < STARTS; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipefd[0]);
            auto r = claim_instance(dir_.string(), "mf.sock", Handover{"/", {"mf", std::to_string(i)}});
            // E for an error, P for becoming the first instance, H for a handover to the running
            // one.
            char c = !r ? 'E' : *r ? 'P' : 'H';
            if (::write(pipefd[1], &c, 1) != 1) ::_exit(2);
            if (r && *r) {
                int delivered = 0;
                std::mutex m;
                (*r)->serve([&](Handover) {
                    std::lock_guard l(m);
                    ++delivered;
                });
                ::sleep(2);
                std::lock_guard l(m);
                ::_exit(delivered == STARTS - 1 ? 0 : 3);
            }
            ::_exit(0);
        }
        kids.push_back(pid);
    }
    ::close(pipefd[1]);
    std::string outcomes;
    char c;
    while (::read(pipefd[0], &c, 1) == 1) outcomes += c;
    ::close(pipefd[0]);
    for (pid_t k : kids) {
        int status = 0;
        ::waitpid(k, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 'P'), 1) << outcomes;
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 'H'), STARTS - 1) << outcomes;
}

// SIGKILL skips the server's destructor, so the socket file stays with nobody listening. The next
// claim then sees ECONNREFUSED, removes the file as stale and binds afresh.
TEST_F(Instance, AKilledFirstInstanceIsReplacedByTheNextStart) {
    pid_t pid = ::fork();
    if (pid == 0) {
        auto r = claim_instance(dir_.string(), "mf.sock", Handover{"/", {"mf"}});
        if (!r || !*r) ::_exit(1);
        (*r)->serve([](Handover) {});
        ::pause();
        ::_exit(0);
    }
    fs::path sock = dir_ / "mf.sock";
    // Polls at most 100 times at 20 ms, about two seconds, for the child to bind.
    for (int i = 0; i < 100 && !fs::exists(sock); ++i) ::usleep(20000);
    ASSERT_TRUE(fs::exists(sock));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Without a leftover file, the next claim would take the no-server path, and the stale case
    // would go untested.
    ASSERT_TRUE(fs::exists(sock)) << "killed instance left no socket; the case is not exercised";

    auto next = claim_instance(dir_.string(), "mf.sock", Handover{"/", {"mf"}});
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_TRUE(*next) << "handed over to a dead instance";
    Inbox inbox;
    (*next)->serve([&](Handover h) { inbox.add(std::move(h)); });
    auto later = claim_instance(dir_.string(), "mf.sock", Handover{"/b", {"mf", "--send=x"}});
    ASSERT_TRUE(later && !*later);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.got[0].cwd, "/b");
}

TEST_F(Instance, TheSocketFileGoesAwayWithTheFirstInstance) {
    {
        auto first = claim_instance(dir_.string(), "mf.sock", Handover{"/", {"mf"}});
        ASSERT_TRUE(first && *first);
        (*first)->serve([](Handover) {});
    }
    // Destroying the server removes both the socket and the lock file, so nothing is left in the
    // folder.
    EXPECT_FALSE(fs::exists(dir_ / "mf.sock"));
    EXPECT_FALSE(fs::exists(dir_ / "mf.sock.lock")) << "the starts' lock file stays behind";
    EXPECT_TRUE(fs::is_empty(dir_));
}

// Starts and quits in several processes at once: the lock file comes and goes, yet
// never are two first instances up together (each writes "+" when it becomes the
// first and "-" before it quits, into one shared file).
TEST_F(Instance, StartsRacingQuittingInstancesNeverMakeTwoFirstInstances) {
    // Four processes claim six times each. A round that hands over to another process's instance
    // is skipped; a first instance writes "+", waits 20 ms, writes "-", then destroys its server.
    constexpr int PROCESSES = 4;
    constexpr int ROUNDS = 6;
    fs::path journal = dir_ / "journal";
    std::vector<pid_t> kids;
    for (int i = 0; i < PROCESSES; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            // O_APPEND keeps the one-byte writes of different processes from overwriting each
            // other.
            int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            for (int round = 0; round < ROUNDS; ++round) {
                auto r = claim_instance(dir_.string(), "mf.sock", Handover{"/", {"mf"}});
                if (!r) ::_exit(2);
                if (!*r) continue;
                (*r)->serve([](Handover) {});
                if (::write(fd, "+", 1) != 1) ::_exit(3);
                ::usleep(20000);
                if (::write(fd, "-", 1) != 1) ::_exit(3);
                // Runs the destructor, which takes the lock, stops the accept thread and removes
                // the socket and the lock file while holding the lock.
                r->reset();
            }
            ::_exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) {
        int status = 0;
        ::waitpid(k, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    std::string seen;
    {
        FILE* f = std::fopen(journal.c_str(), "r");
        ASSERT_NE(f, nullptr);
        for (int c; (c = std::fgetc(f)) != EOF;) seen.push_back(static_cast<char>(c));
        std::fclose(f);
    }
    ASSERT_FALSE(seen.empty());
    // A strict "+-" alternation means no two first instances overlapped; an overlap would show as
    // "++".
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i % 2 == 0 ? '+' : '-') << seen;
    EXPECT_FALSE(fs::exists(dir_ / "mf.sock.lock"));
}

// A world-writable folder is refused. After the permissions are narrowed to owner_all, the same
// path from XDG_RUNTIME_DIR is accepted unchanged.
TEST(InstanceDir, RefusesAFolderOthersCanWriteInto) {
    fs::path dir = fs::temp_directory_path() / ("mf-si-open-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    auto r = default_socket_dir();
    EXPECT_FALSE(r);
    fs::permissions(dir, fs::perms::owner_all);
    r = default_socket_dir();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, dir.string());
    fs::remove_all(dir);
}

}  // namespace
}  // namespace ui::app
