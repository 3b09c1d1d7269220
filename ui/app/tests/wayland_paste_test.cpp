// Paste-back through the program's virtual keyboard on a real compositor (headless
// sway, run through desktop/src/clipboard/tests/run-under-sway.sh): a GTK entry on
// GTK's Wayland backend, focused by the compositor, gets the clipboard's text when the
// keyboard types Ctrl+V; the keyboard is made once, before the entry exists.
#include "wayland_input.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace ui::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The test entry (tests/test_entry.c) under its own limit, with its output read here.
class Entry {
public:
    Entry() {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::setenv("GDK_BACKEND", "wayland", 1);
            ::execlp("timeout", "timeout", "-k", "2", "30", MF_ENTRY, "25", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
    }
    ~Entry() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    // True once a line starting with `prefix` has been printed, within `within`.
    bool wait_line(const std::string& line, std::chrono::milliseconds within) {
        const auto deadline = Clock::now() + within;
        for (;;) {
            for (auto at = seen_.find(line); at != std::string::npos; at = seen_.find(line, at + 1))
                if (at == 0 || seen_[at - 1] == '\n') return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || fd_ < 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            const auto n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return false;
            seen_.append(buf, static_cast<std::size_t>(n));
        }
    }
    const std::string& seen() const { return seen_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string seen_;
};

TEST(WaylandPasteBack, CtrlVFromTheVirtualKeyboardPastesIntoTheFocusedWaylandEntry) {
    const int copied = std::system("timeout -k 2 10 wl-copy 'pasted through the virtual keyboard' >/dev/null 2>&1");
    ASSERT_EQ(copied, 0);
    std::string why;
    auto target = WaylandPasteTarget::open(nullptr, why);
    ASSERT_TRUE(target) << why;
    EXPECT_TRUE(target->can_post_keys());

    Entry entry;
    ASSERT_TRUE(entry.wait_line("MAPPED", 10s)) << entry.seen();
    // The entry binds the seat's keyboard and takes the focus the compositor gives it.
    std::this_thread::sleep_for(300ms);
    target->paste_into(std::nullopt);
    EXPECT_TRUE(entry.wait_line("TEXT pasted through the virtual keyboard\n", 10s)) << entry.seen();

    // Again, on the same keyboard: each request types once more.
    target->paste_into(std::nullopt);
    EXPECT_TRUE(entry.wait_line("TEXT pasted through the virtual keyboardpasted through the virtual keyboard\n", 10s))
        << entry.seen();
}

TEST(WaylandPasteBack, NoCompositorMeansNoVirtualKeyboardAndSaysWhy) {
    std::string why;
    auto target = WaylandPasteTarget::open("wayland-mf-nothing-here", why);
    EXPECT_FALSE(target);
    EXPECT_EQ(why, "no Wayland compositor could be reached");
}

}  // namespace
}  // namespace ui::app
