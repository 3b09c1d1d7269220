#include "clipboard/clipboard_thread.hpp"

#include <thread>

#include "clipboard/image_codec.hpp"

namespace desktop::clipboard {
namespace {

using core::message::Clip;
using core::message::ClipContent;
using core::message::ImageContent;
using core::message::TextContent;
using Clock = std::chrono::steady_clock;

void emit(const ClipboardState& s, base::NodeEvent e) { base::emit(s.context.events, std::move(e)); }

void set_current(const ClipboardState& s, const Clip& clip) {
    if (!s.context.current) return;
    std::optional<CurrentClip> old;
    {
        auto current = s.context.current->lock();
        old = std::exchange(*current, CurrentClip{clip, Clock::now()});
    }
    // The old clip's bytes are let go after the lock is released.
}

// True when this device's own clip is newer than one copied `age` ago elsewhere.
bool own_clip_newer(const ClipboardState& s, std::chrono::milliseconds age) {
    if (!s.context.current) return false;
    auto current = s.context.current->lock();
    return *current && (*current)->at > Clock::now() - age;
}

void push(const ClipboardState& s, const ClipContent& content, const core::message::Digest& digest) {
    if (!s.context.history) return;
    auto h = s.context.history->lock();
    history::push_history(*h, content, digest);
}

// The image a clip pushed down the history is deflated a little later, so the
// history holds one screenshot's pixels instead of one per picture it keeps. Not at
// once: the clip's own work (sealing it, the peer serving it) goes first.
void pack_history_later(ClipboardState& s) {
    if (s.context.history && !s.pack_after) s.pack_after = Clock::now() + PACK_DELAY;
}

void pack_history_when_due(ClipboardState& s) {
    if (!s.pack_after || Clock::now() < *s.pack_after) return;
    s.pack_after.reset();
    history::pack_older_images(*s.context.history);
}

// The chosen item's content; a packed image is inflated after the lock is released.
std::optional<ClipContent> chosen_item(history::SharedHistory& history, std::uint64_t id) {
    std::optional<history::HistoryItem> item;
    {
        auto h = history.lock();
        item = history::find_item(*h, id);
    }
    if (!item) return std::nullopt;
    return history::unpack(*item);
}

void read_failure(ClipboardState& s, const ClipboardError& error) {
    // The first failure of a run is reported, then every thirtieth.
    if (s.read_failures % 30 == 0) emit(s, base::event::Error{"clipboard read failed: " + error.message()});
    ++s.read_failures;
}

void local_clip(ClipboardState& s, ClipContent content) {
    s.read_failures = 0;
    const std::string kind = core::message::kind_name(content);
    Clip clip{s.context.device_id, std::move(content)};
    const auto digest = clip.digest();
    // The clipboard still (or again) holds the clip last broadcast or applied.
    if (s.last_digest == digest) return;
    s.last_digest = digest;
    push(s, clip.content, digest);
    set_current(s, clip);
    // No session listening is not an error; the clip is not kept for later.
    if (s.context.outbound) (void)s.context.outbound.send(core::message::SyncMessage{std::move(clip)});
    emit(s, base::event::ClipBroadcast{kind});
    emit(s, base::event::HistoryUpdated{});
    pack_history_later(s);
}

// The decoded picture as image/x-tallowmere-rgba data, in the pixels' own buffer:
// the decoders leave room for the size header, so the pixels move up within it
// instead of being copied into a second buffer of their size.
Bytes rgba_data(RgbaImage image) {
    Bytes data = std::move(image.pixels);
    const std::uint8_t head[RGBA_HEAD_ROOM] = {
        static_cast<std::uint8_t>(image.width >> 24),  static_cast<std::uint8_t>(image.width >> 16),
        static_cast<std::uint8_t>(image.width >> 8),   static_cast<std::uint8_t>(image.width),
        static_cast<std::uint8_t>(image.height >> 24), static_cast<std::uint8_t>(image.height >> 16),
        static_cast<std::uint8_t>(image.height >> 8),  static_cast<std::uint8_t>(image.height)};
    data.insert(data.begin(), std::begin(head), std::end(head));
    return data;
}

tl::expected<void, ClipboardError> attempt(Clipboard& clipboard, const ClipContent& content) {
    if (const auto* text = std::get_if<TextContent>(&content)) return clipboard.write_text(text->text);
    const auto& image = std::get<ImageContent>(content);
    if (image.mime != core::message::RGBA_MIME)
        return tl::unexpected(ClipboardError(ClipboardErrorKind::UnsupportedMime, image.mime));
    const auto rgba = core::message::parse_rgba(image.data);
    // A picture without pixels cannot be put on any clipboard; it is refused like one
    // whose size does not match.
    if (!rgba || rgba->width == 0 || rgba->height == 0 ||
        std::uint64_t{rgba->width} * rgba->height >= (std::uint64_t{1} << 62))
        return tl::unexpected(ClipboardError(ClipboardErrorKind::MalformedRgba));
    return clipboard.write_shared_image(rgba->width, rgba->height, SharedPixels{image.data.owner(), rgba->pixels});
}

}  // namespace

tl::expected<void, std::string> write_clipboard(Clipboard& clipboard, const ClipContent& content) {
    std::string last;
    for (const auto wait : WRITE_WAITS) {
        if (wait.count() > 0) std::this_thread::sleep_for(wait);
        auto r = attempt(clipboard, content);
        if (r) return {};
        last = r.error().message();
    }
    return tl::unexpected(std::move(last));
}

void probe_and_read(ClipboardState& s) {
    const auto count = s.clipboard->change_count();
    if (count && s.baseline_taken && s.baseline && *count == *s.baseline) return;
    s.baseline = count;
    s.baseline_taken = true;

    // A password manager's copy stays on this machine: it is not read at all.
    auto secret = s.clipboard->holds_secret();
    if (!secret) return read_failure(s, secret.error());
    if (*secret) {
        s.read_failures = 0;
        return;
    }

    auto text = s.clipboard->read_text();
    if (!text) return read_failure(s, text.error());
    // Only the empty text falls through to the image; white space counts as text.
    if (*text && !(*text)->empty()) return local_clip(s, TextContent{std::move(**text)});

    auto image = s.clipboard->read_image();
    if (!image) return read_failure(s, image.error());
    if (!*image) {
        s.read_failures = 0;
        return;
    }
    auto decoded = decode_image(**image);
    image->reset();  // the encoded bytes are not needed past this point
    if (!decoded) return read_failure(s, decoded.error());
    local_clip(s, ImageContent{core::message::RGBA_MIME, rgba_data(std::move(*decoded))});
}

void apply_remote_clip(ClipboardState& s, ClipboardRequest request) {
    if (auto* apply = std::get_if<ClipboardRequest::Apply>(&request.kind)) {
        const Clip& clip = apply->clip;
        const auto digest = clip.digest();
        if (s.last_digest == digest) return;
        if (apply->age && own_clip_newer(s, *apply->age)) return;
        // Recorded before writing, whatever the outcome, so a failed clip is not
        // retried by its echo either.
        s.last_digest = digest;
        auto written = write_clipboard(*s.clipboard, clip.content);
        if (!written) {
            emit(s, base::event::Error{"clipboard write failed: " + written.error()});
            return;
        }
        push(s, clip.content, digest);
        set_current(s, clip);
        emit(s, base::event::ClipApplied{clip.origin, core::message::kind_name(clip.content)});
        emit(s, base::event::HistoryUpdated{});
        // The write moved the count; taking it as the baseline keeps the next poll
        // from reading this clip back as a local copy. Received clips are never relayed.
        s.baseline = s.clipboard->change_count();
        s.baseline_taken = true;
        pack_history_later(s);
        return;
    }
    auto& paste = std::get<ClipboardRequest::WriteAndReply>(request.kind);
    auto written = write_clipboard(*s.clipboard, paste.content);
    // A command that stopped waiting has dropped its end; the outcome is then lost.
    WriteOutcome outcome;
    if (!written) outcome = tl::unexpected(std::move(written.error()));
    if (paste.reply) (void)paste.reply.try_send(std::move(outcome));
}

void run_clipboard_thread(Clipboard* clipboard, const ClipboardError& unavailable, ClipboardReceiver requests,
                          ClipboardContext context) {
    if (clipboard == nullptr) {
        base::emit(context.events, base::event::Error{"clipboard unavailable: " + unavailable.message()});
        return;
    }
    ClipboardState s;
    s.clipboard = clipboard;
    s.context = std::move(context);
    // A layer that hears of other programs' copies ends the wait at once; the poll
    // stays for the layers that do not, and for a notice that never comes.
    clipboard->on_change(requests.nudge());
    struct StopListening {
        Clipboard* c;
        ~StopListening() { c->on_change(nullptr); }
    } stop_listening{clipboard};
    auto next_poll = Clock::now() + s.context.poll_interval;
    for (;;) {
        pack_history_when_due(s);
        auto got = requests.receive_until(s.pack_after ? std::min(next_poll, *s.pack_after) : next_poll);
        if (got) {
            apply_remote_clip(s, std::move(*got));
            // Whatever is already queued is handled before the next poll, so a
            // steady stream of requests postpones noticing local copies.
            while (auto more = requests.try_receive()) apply_remote_clip(s, std::move(*more));
            next_poll = Clock::now() + s.context.poll_interval;
            continue;
        }
        if (got.error() == base::ReceiveError::Closed) return;
        // Woken only to pack: the poll keeps its time.
        if (got.error() == base::ReceiveError::TimedOut && Clock::now() < next_poll) continue;
        probe_and_read(s);
        next_poll = Clock::now() + s.context.poll_interval;
    }
}

void clipboard_thread(ClipboardReceiver requests, std::string device_id, base::EventSender events,
                      base::OutboundSender outbound, std::shared_ptr<history::SharedHistory> history) {
    clipboard_thread(std::move(requests),
                     ClipboardContext{std::move(device_id), std::move(events), std::move(outbound), std::move(history)});
}

void clipboard_thread(ClipboardReceiver requests, ClipboardContext context) {
    auto opened = open_system_clipboard();
    if (!opened) return run_clipboard_thread(nullptr, opened.error(), std::move(requests), std::move(context));
    run_clipboard_thread(opened->get(), ClipboardError(ClipboardErrorKind::Unavailable), std::move(requests),
                         std::move(context));
}

bool clip_history_copy(history::SharedHistory& history,
                       base::Guarded<std::optional<ClipboardSender>>& clipboard_tx, const std::string& device_id,
                       std::uint64_t id) {
    // The history lock is released before clipboard_tx is taken.
    auto content = chosen_item(history, id);
    if (!content) return false;
    auto tx = clipboard_tx.lock();
    if (!*tx || !**tx) return false;
    ClipboardRequest request{ClipboardRequest::Apply{Clip{device_id, std::move(*content)}}};
    return (*tx)->try_send(std::move(request)).has_value();
}

bool clip_history_paste_step(history::SharedHistory& history,
                             base::Guarded<std::optional<ClipboardSender>>& clipboard_tx, std::uint64_t id,
                             std::chrono::milliseconds wait) {
    auto content = chosen_item(history, id);
    if (!content) return false;
    std::optional<ClipboardSender> tx;
    {
        auto g = clipboard_tx.lock();
        tx = *g;
    }
    if (!tx || !*tx) return false;
    auto [reply_tx, reply_rx] = base::make_channel<WriteOutcome>(1);
    ClipboardRequest request{ClipboardRequest::WriteAndReply{std::move(*content), std::move(reply_tx)}};
    if (!tx->try_send(std::move(request))) return false;
    const auto deadline = Clock::now() + wait;
    // Closed (the thread dropped the request unanswered) and a late answer both mean
    // not copied.
    auto reply = reply_rx.receive_until(deadline);
    return reply && reply->has_value();
}

}  // namespace desktop::clipboard
