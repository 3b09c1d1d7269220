/*
 * Tests which executable paths count as installed, that an entry is written for an installed path
 * and left in place by a later call from a build folder, and how reserved characters in the path
 * are escaped. The file test works in a folder under the temp directory named by process id and
 * removes it at the end.
 */
#include "autostart.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace ui::app {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, CountsOnlyInstalledLocations) {
    struct Case {
        const char* exe;
        std::optional<std::string> home;
        bool installed;
    };
    // Negative rows cover .local/bin with no known home, a subfolder of it, a home folder that is
    // not a bin directory, and /usr/bin2, whose name merely starts like /usr/bin.
    const Case cases[] = {
        {"/usr/bin/morrowfeld", std::nullopt, true},
        {"/usr/local/bin/morrowfeld", "/home/u", true},
        {"/home/u/.local/bin/morrowfeld", "/home/u", true},
        {"/home/u/.local/bin/morrowfeld", std::nullopt, false},
        {"/home/u/.local/bin/sub/morrowfeld", "/home/u", false},
        {"/home/u/Downloads/morrowfeld", "/home/u", false},
        {"/usr/bin2/morrowfeld", "/home/u", false},
        {"/work/build/bin/morrowfeld", "/home/u", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exe);
        EXPECT_EQ(runs_from_installed_location(c.exe, c.home), c.installed);
    }
}

TEST(Autostart, WritesAnEntryWithoutArgumentsAndNeverRemovesOne) {
    fs::path home = fs::temp_directory_path() / ("mf-autostart-" + std::to_string(::getpid()));
    fs::path config = home / ".config";
    fs::path entry = config / "autostart" / "morrowfeld.desktop";
    std::string exe = (home / ".local" / "bin" / "morrowfeld").string();

    EXPECT_TRUE(enable_autostart_if_installed(exe, home.string(), config.string()));
    std::ifstream in(entry);
    std::stringstream text;
    text << in.rdbuf();
    // The test path has no reserved characters, so it appears unchanged between the quotes.
    EXPECT_NE(text.str().find("Exec=\"" + exe + "\"\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("[Desktop Entry]\n"), std::string::npos);

    // Started from a build folder: the entry written before stays.
    EXPECT_FALSE(enable_autostart_if_installed("/tmp/build/morrowfeld", home.string(), config.string()));
    EXPECT_TRUE(fs::exists(entry));
    fs::remove_all(home);
}

TEST(Autostart, EscapesReservedCharactersInThePath) {
    std::string entry = autostart_entry("/home/a \"b\"$c/.local/bin/morrowfeld");
    // In the file, each " and $ carries a backslash from Exec quoting that value escaping doubles,
    // giving \\" and \\$; the C++ literal escapes each of those characters again.
    EXPECT_NE(entry.find("Exec=\"/home/a \\\\\"b\\\\\"\\\\$c/.local/bin/morrowfeld\"\n"), std::string::npos) << entry;
}

}  // namespace
}  // namespace ui::app
