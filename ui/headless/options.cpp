/*
 * Holds the usage text and turns the argument list into Options in one left-to-right pass. Each
 * argument is a bare flag or a --name=value pair matched by exact, case-sensitive prefix. The
 * first unknown argument or bad value ends parsing with an error that quotes it, even when --help
 * came earlier.
 */
#include "options.hpp"

namespace ui::headless {

const char* const USAGE =
    "usage: morrowfeld-node [--discovery=avahi|none] [--pasteboard=memory|x11|wayland|auto]\n"
    "                      [--secret-store=none|libsecret] [--send PATH | --send=PATH] [--help]\n"
    "                      [--ping-ms=N] [--redial-ms=N]\n"
    "\n"
    "A headless Morrowfeld device. Requests arrive on standard input, one JSON object\n"
    "per line ({\"id\":N,\"cmd\":\"<name>\",\"args\":{...}}); standard output carries only\n"
    "JSON lines: {\"event\":...} for each engine event and {\"id\":N,\"ok\":...} or\n"
    "{\"id\":N,\"err\":\"...\"} for each answer. Logs go to standard error.\n"
    "\n"
    "Environment: HOME (data folder $HOME/.tallowmere), TALLOWMERE_PORT (default 47653),\n"
    "HOSTNAME (device name when there is no device_id file), XDG_DOWNLOAD_DIR,\n"
    "DISPLAY (x11), WAYLAND_DISPLAY (wayland; auto takes it when the compositor offers\n"
    "data control, else x11).\n";

namespace {

// The value of `--name=value` when `arg` has that form.
std::optional<std::string> value_of(const std::string& arg, const std::string& name) {
    const std::string prefix = "--" + name + "=";
    // "--send=" yields an empty string, which still counts as a match.
    if (arg.rfind(prefix, 0) != 0) return std::nullopt;
    return arg.substr(prefix.size());
}

// A whole number of milliseconds from 10 to 600000.
std::optional<std::chrono::milliseconds> millis(const std::string& text) {
    // The digit check turns away signs, spaces and exponents that stol would accept, and the
    // six-digit cap keeps stol from overflowing on input like twenty nines; "600001" passes here
    // and is refused by the range check below.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    // Cannot throw: at most six digits always fit in a long.
    const long n = std::stol(text);
    if (n < 10 || n > 600000) return std::nullopt;
    return std::chrono::milliseconds(n);
}

}  // namespace

tl::expected<Options, std::string> parse_options(std::span<const std::string> args) {
    Options o;
    bool send_seen = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // --help only sets a flag; the remaining arguments are still parsed and checked.
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--send") {
            // As on the desktop program: the argument after it, whatever it is; as the
            // last argument it names nothing.
            if (!send_seen && i + 1 < args.size()) o.send = args[i + 1];
            // The flag counts as seen even when nothing follows it, so a later --send=PATH is
            // ignored; ++i skips the consumed argument, so "--send --send=a" sends "--send=a".
            send_seen = true;
            ++i;
        } else if (auto v = value_of(a, "send")) {
            // Once any send was seen, this and every later one is ignored.
            if (!send_seen) o.send = *v;
            send_seen = true;
        } else if (auto v = value_of(a, "discovery")) {
            if (*v == "avahi") o.discovery = DiscoveryMode::Avahi;
            else if (*v == "none") o.discovery = DiscoveryMode::None;
            else return tl::unexpected("unknown discovery '" + *v + "' (avahi or none)");
        } else if (auto v = value_of(a, "pasteboard")) {
            if (*v == "memory") o.pasteboard = PasteboardMode::Memory;
            else if (*v == "x11") o.pasteboard = PasteboardMode::X11;
            else if (*v == "wayland") o.pasteboard = PasteboardMode::Wayland;
            else if (*v == "auto") o.pasteboard = PasteboardMode::Auto;
            else return tl::unexpected("unknown pasteboard '" + *v + "' (memory, x11, wayland or auto)");
        } else if (auto v = value_of(a, "secret-store")) {
            if (*v == "none") o.secret_store = SecretStoreMode::None;
            else if (*v == "libsecret") o.secret_store = SecretStoreMode::Libsecret;
            else return tl::unexpected("unknown secret store '" + *v + "' (none or libsecret)");
        } else if (auto v = value_of(a, "ping-ms")) {
            // A repeated flag overwrites the earlier value.
            o.ping_interval = millis(*v);
            if (!o.ping_interval) return tl::unexpected("bad --ping-ms '" + *v + "' (10 to 600000)");
        } else if (auto v = value_of(a, "redial-ms")) {
            o.redial_interval = millis(*v);
            if (!o.redial_interval) return tl::unexpected("bad --redial-ms '" + *v + "' (10 to 600000)");
        } else {
            return tl::unexpected("unknown argument '" + a + "'");
        }
    }
    return o;
}

}  // namespace ui::headless
