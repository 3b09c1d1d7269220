#include "transfer/send.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "crypto/crypto.hpp"
#include "transfer/activity.hpp"
#include "transfer/blocking.hpp"
#include "transfer/file_io.hpp"

namespace desktop::transfer {
namespace {

using core::filetransfer::Accept;
using core::filetransfer::Cancel;
using core::filetransfer::Chunk;
using core::filetransfer::Done;
using core::filetransfer::Offer;
using core::filetransfer::transfer_id_hex;
using core::message::SyncMessage;

// The final component of the path as text; "file" when there is none.
std::string offered_name(const std::string& path) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const auto slash = p.rfind('/');
    const auto last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (last.empty() || last == "." || last == ".." || last == "/") return "file";
    return lossy_utf8(last);
}

// What the task does with one message from its inbox.
enum class Answer { Keep, Accepted, Canceled, Saved, Lost };

struct Seen {
    Answer answer = Answer::Keep;
    std::uint64_t offset = 0;
    std::string reason;
};

// Reads of one trip to the pool: with a chunk's read costing less than the trip
// itself on a busy machine, a few are made back to back.
constexpr std::size_t READS_PER_TRIP = 4;

// What one read of the file being hashed takes, for the same reason: two trips to
// the pool a piece. Its two buffers live only until the offer is made.
constexpr std::size_t HASH_PIECE = 4 * CHUNK_SIZE;

struct ReadChunks {
    // In file order, one read each; an empty one is the end of the file.
    std::vector<std::vector<std::uint8_t>> chunks;
    // The failure of the read after the last chunk.
    std::optional<base::IoError> error;
};

// Up to READS_PER_TRIP reads of at most CHUNK_SIZE bytes, stopping after the end of
// the file or a failure. The buffers are ones given back by the session writer
// once it sealed earlier chunks, read over without being cleared first. With
// `sha`, each chunk is fed to it as it is read, while the bytes are still in cache.
ReadChunks read_chunks(const base::FileHandle& file, core::crypto::Sha256* sha) {
    ReadChunks out;
    try {
        out.chunks.reserve(READS_PER_TRIP);
        while (out.chunks.size() < READS_PER_TRIP) {
            auto buf = core::filetransfer::take_chunk_buffer(CHUNK_SIZE);
            if (auto read = read_into(file, buf, CHUNK_SIZE); !read) {
                core::filetransfer::recycle_chunk_buffer(std::move(buf));
                out.error = read.error();
                break;
            }
            const bool end = buf.empty();
            if (sha && !end) sha->update(buf);
            out.chunks.push_back(std::move(buf));
            if (end) break;
        }
    } catch (const std::bad_alloc&) {
        out.error = base::IoError::from_errno(ENOMEM);
    }
    return out;
}

// One inbox message read as an answer from the receiver. A task whose inbox entry
// was removed or taken over stops at once, whatever was still queued for it.
Seen classify(Transfers& t, const TransferId& id, const InboxReceiver& inbox,
              tl::expected<FileMessage, base::ReceiveError> got) {
    if (!got) return {got.error() == base::ReceiveError::Closed ? Answer::Lost : Answer::Keep, 0, {}};
    if (!t.owns_inbox(id, inbox)) return {Answer::Lost, 0, {}};
    if (const auto* a = std::get_if<Accept>(&*got)) return {Answer::Accepted, a->offset, {}};
    if (auto* c = std::get_if<Cancel>(&*got)) return {Answer::Canceled, 0, std::move(c->reason)};
    if (std::holds_alternative<Done>(*got)) return {Answer::Saved, 0, {}};
    return {};
}

// The records go first, so that whoever sees `file_sent` finds none left.
void report_sent(Transfers& t, const SendJob& job) {
    t.finish_transfer(job.id, std::nullopt);
    base::emit(t.events, base::event::FileSent{transfer_id_hex(job.id), job.name, job.dest});
}

// The end of an outgoing transfer that failed: this side could not read the file,
// or the receiver would not take it.
void report_failed(Transfers& t, const SendJob& job, std::string reason) {
    t.finish_transfer(job.id, std::nullopt);
    base::emit(t.events, base::event::FileCanceled{transfer_id_hex(job.id), std::move(reason), job.name, "send", true});
}

// True when `seen` ends the task, after doing what that end asks: a lost inbox
// ends it quietly, a cancel with the receiver's reason, a Done as a sent file.
bool ends_task(Transfers& t, const SendJob& job, const Seen& seen) {
    switch (seen.answer) {
        case Answer::Lost: return true;
        case Answer::Canceled:
            if (chosen_by_a_person(seen.reason)) {
                t.finish_transfer(job.id, seen.reason);
            } else {
                report_failed(t, job, seen.reason);
            }
            return true;
        case Answer::Saved: report_sent(t, job); return true;
        case Answer::Keep:
        case Answer::Accepted: return false;
    }
    return false;
}

// How long a session that has just started is given to announce its features
// before its peer is taken for one that speaks only the base vocabulary.
constexpr auto FEATURES_WAIT = std::chrono::milliseconds(1500);
constexpr auto FEATURES_STEP = std::chrono::milliseconds(10);

// True when the device's session announced that it takes a file's digest after
// its last chunk; waits a bounded time for a session that has announced nothing yet.
asio::awaitable<bool> digest_at_end(Transfers& t, const std::string& device_id) {
    if (!t.peer_features) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + FEATURES_WAIT;
    for (;;) {
        if (auto bits = t.peer_features(device_id)) {
            co_return (*bits & core::message::feature::TRANSFER_HASH_AT_END) != 0;
        }
        if (std::chrono::steady_clock::now() >= until) co_return false;
        timer.expires_after(FEATURES_STEP);
        const auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
    }
}

// Hands the chunks of one read trip to the session, looking at the inbox before
// each; `at_eof` once the empty chunk of the file's end is met. False when the task
// must end (the receiver's answer ended it, or the session is gone); the chunks not
// sent are recycled either way.
asio::awaitable<bool> send_chunks(Transfers& t, const SendJob& job, const base::Outbox& outbox,
                                  const InboxReceiver& inbox, ReadChunks& got, std::uint64_t& position,
                                  bool& at_eof) {
    const auto& id = job.id;
    bool going = true;
    for (auto& data : got.chunks) {
        if (!going || at_eof) {
            core::filetransfer::recycle_chunk_buffer(std::move(data));
            continue;
        }
        if (data.empty()) {
            core::filetransfer::recycle_chunk_buffer(std::move(data));
            at_eof = true;
            continue;
        }
        // Between chunks the inbox is only looked at, never waited on.
        if (ends_task(t, job, classify(t, id, inbox, inbox.try_receive())) || !t.owns_inbox(id, inbox)) {
            going = false;
            core::filetransfer::recycle_chunk_buffer(std::move(data));
            continue;
        }
        const auto n = data.size();
        SyncMessage chunk{FileMessage{Chunk{id, position, std::move(data)}}};
        if (!co_await outbox.send(std::move(chunk))) {
            going = false;
            continue;
        }
        position += n;
        base::emit(t.events, base::event::FileProgress{transfer_id_hex(id), "send", position, job.size});
    }
    co_return going;
}

}  // namespace

namespace detail {

void spawn_transfer_task(Transfers& t, asio::awaitable<void> task, const char* what) {
    auto runtime = t.stored_runtime();
    asio::any_io_executor ex = runtime ? *runtime : asio::any_io_executor(blocking_pool().get_executor());
    asio::co_spawn(asio::make_strand(ex), std::move(task), [what](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& err) {
            std::cerr << what << " ended: " << err.what() << "\n";
        } catch (...) {
            std::cerr << what << " ended by an unknown exception\n";
        }
    });
}

}  // namespace detail

asio::awaitable<tl::expected<Sha256Digest, base::IoError>> hash_file(std::filesystem::path path) {
    // The next piece is read while the last one is hashed, on two pool threads, so
    // the offer waits for the slower of the two rather than for their sum. Two
    // buffers take turns; each belongs to one job at a time.
    // Named, never temporaries inside the co_await: see blocking.hpp.
    auto open = [path = std::move(path)] { return open_for_reading(path); };
    auto opened = co_await detail::run_blocking(std::move(open));
    if (!opened) co_return tl::unexpected(opened.error());
    auto file = std::make_shared<base::FileHandle>(std::move(*opened));
    auto sha = std::make_shared<core::crypto::Sha256>();
    using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;
    const auto read_job = [file](Buffer buf) {
        return [file, buf]() -> tl::expected<void, base::IoError> {
            try {
                return read_into(*file, *buf, HASH_PIECE);
            } catch (const std::bad_alloc&) {
                return tl::unexpected(base::IoError::from_errno(ENOMEM));
            }
        };
    };
    auto current = std::make_shared<std::vector<std::uint8_t>>();
    auto next = std::make_shared<std::vector<std::uint8_t>>();
    auto first = read_job(current);
    if (auto read = co_await detail::run_blocking(std::move(first)); !read) co_return tl::unexpected(read.error());
    while (!current->empty()) {
        auto read = detail::run_blocking(read_job(next));
        auto hash = [current, sha] {
            sha->update(*current);
            return true;
        };
        auto hashing = detail::run_blocking(std::move(hash));
        using namespace asio::experimental::awaitable_operators;
        auto [got, hashed] = co_await (std::move(read) && std::move(hashing));
        (void)hashed;
        if (!got) co_return tl::unexpected(got.error());
        std::swap(current, next);
    }
    co_return digest_of(*sha);
}

tl::expected<std::string, TransferError> send_file(const std::shared_ptr<Transfers>& t, const std::string& device_id,
                                                   std::optional<base::Outbox> session, const std::string& path) {
    if (!session) return tl::unexpected(TransferError::not_connected());

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return tl::unexpected(TransferError::unreadable(path, base::IoError::from_errno(errno)));
    }
    if (!S_ISREG(st.st_mode)) return tl::unexpected(TransferError::not_a_file());
    // Any size the disk holds: the receiver decides what it can take, and answers
    // a file it cannot take with a Cancel whose reason the user is shown.
    const auto size = static_cast<std::uint64_t>(st.st_size);

    SendJob job;
    core::crypto::random_bytes(job.id);
    job.name = offered_name(path);
    job.path = path;
    job.dest = device_id;
    job.size = size;
    // A record that cannot be written only costs the resumption.
    (void)t->write_job(job);
    const auto hex = transfer_id_hex(job.id);
    start_send(t, std::move(job), std::move(*session));
    return hex;
}

namespace {

// True when `path` is `folder` or lies inside it, both as the file system resolves them.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    std::error_code ec;
    const auto p = std::filesystem::canonical(path, ec);
    if (ec) return false;
    const auto f = std::filesystem::canonical(folder, ec);
    if (ec) return false;
    return std::mismatch(f.begin(), f.end(), p.begin(), p.end()).first == f.end();
}

// The regular files in the tree under `folder`, appended to `found` in path order;
// links and other entries are passed over, and so is `keep_out` (this node's data
// folder, which holds its keys: a home folder sent whole does not carry them).
// Stops, true, once `found` holds more than `limit`.
tl::expected<bool, TransferError> files_under(const std::string& folder, const std::filesystem::path& keep_out,
                                              std::size_t limit, std::vector<std::string>& found) {
    if (inside(folder, keep_out)) return false;
    std::vector<std::string> here;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::none, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        const auto status = it->symlink_status(type_ec);
        if (type_ec) continue;
        if (std::filesystem::is_directory(status)) {
            if (std::filesystem::equivalent(it->path(), keep_out, type_ec)) it.disable_recursion_pending();
            continue;
        }
        if (!std::filesystem::is_regular_file(status)) continue;
        here.push_back(it->path().string());
        if (found.size() + here.size() > limit) return true;
    }
    if (ec) return tl::unexpected(TransferError::unreadable(folder, base::IoError::from_errno(ec.value())));
    std::sort(here.begin(), here.end());
    found.insert(found.end(), here.begin(), here.end());
    return false;
}

// The jobs of one request, each started when the one before it has ended, so that
// a folder's files never crowd the receiver. Every job's inbox is registered up
// front: cancelling a file that has not started removes it, and it is passed over.
// A file left unfinished (the session ended) leaves the rest to the next session,
// which resumes every job.
asio::awaitable<void> send_in_turn(std::shared_ptr<Transfers> t, std::vector<std::pair<SendJob, InboxReceiver>> jobs,
                                   base::Outbox outbox) {
    for (auto& [job, inbox] : jobs) {
        if (!t->owns_inbox(job.id, inbox)) continue;
        const auto id = job.id;
        co_await send_task(t, std::move(job), outbox, std::move(inbox));
        if (t->has_inbox(id)) co_return;
        std::error_code ec;
        if (std::filesystem::exists(t->job_path(id), ec)) co_return;
    }
}

}  // namespace

tl::expected<std::vector<StartedSend>, TransferError> send_files(const std::shared_ptr<Transfers>& t,
                                                                 const std::string& device_id,
                                                                 std::optional<base::Outbox> session,
                                                                 const std::vector<std::string>& paths) {
    if (!session) return tl::unexpected(TransferError::not_connected());
    std::vector<std::string> files;
    for (const auto& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            return tl::unexpected(TransferError::unreadable(path, base::IoError::from_errno(errno)));
        }
        if (S_ISREG(st.st_mode)) {
            files.push_back(path);
        } else if (S_ISDIR(st.st_mode)) {
            // send_dir is `{data}/transfers/send`.
            const auto data_dir = t->send_dir.parent_path().parent_path();
            auto past_limit = files_under(path, data_dir, MAX_FILES_PER_SEND, files);
            if (!past_limit) return tl::unexpected(past_limit.error());
            if (*past_limit) return tl::unexpected(TransferError::too_many_files());
        } else {
            return tl::unexpected(TransferError::not_a_file());
        }
        if (files.size() > MAX_FILES_PER_SEND) return tl::unexpected(TransferError::too_many_files());
    }
    if (files.empty()) return tl::unexpected(TransferError::no_files());

    std::vector<std::pair<SendJob, InboxReceiver>> jobs;
    std::vector<StartedSend> started;
    for (const auto& path : files) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            return tl::unexpected(TransferError::unreadable(path, base::IoError::from_errno(errno)));
        }
        SendJob job;
        core::crypto::random_bytes(job.id);
        job.name = offered_name(path);
        job.path = path;
        job.dest = device_id;
        job.size = static_cast<std::uint64_t>(st.st_size);
        started.push_back(StartedSend{transfer_id_hex(job.id), job.name});
        jobs.emplace_back(std::move(job), InboxReceiver{});
    }
    // Records and inboxes only once every path has passed: a refusal leaves nothing.
    for (auto& [job, inbox] : jobs) {
        // A record that cannot be written only costs the resumption.
        (void)t->write_job(job);
        inbox = t->open_inbox(job.id, job.dest, *session);
    }
    detail::spawn_transfer_task(*t, send_in_turn(t, std::move(jobs), std::move(*session)), "send batch");
    return started;
}

void start_send(const std::shared_ptr<Transfers>& t, SendJob job, base::Outbox outbox) {
    auto inbox = t->open_inbox(job.id, job.dest, outbox);
    detail::spawn_transfer_task(*t, send_task(t, std::move(job), std::move(outbox), std::move(inbox)), "send task");
}

asio::awaitable<void> send_task(std::shared_ptr<Transfers> t, SendJob job, base::Outbox outbox,
                                InboxReceiver inbox) {
    const TransferActivity active;
    const auto& id = job.id;

    // A peer of this program is offered the file at once and sent its digest after
    // the last chunk, computed from the chunks as they are read; any other peer
    // gets the digest in the offer, computed first unless this file's is known.
    const bool at_end = co_await digest_at_end(*t, job.dest);
    Sha256Digest digest{};
    if (at_end) {
        // A file that cannot be looked at fails at its opening, after the answer.
        if (const auto key = file_key(job.path.c_str())) digest = version_tag(*key);
    } else {
        const auto before = file_key(job.path.c_str());
        auto known = before ? t->hash_at_end.known_digest(*before) : std::nullopt;
        if (!known) {
            std::filesystem::path source = job.path;
            auto hashed = co_await hash_file(std::move(source));
            if (!hashed) {
                report_failed(*t, job, "can't read file: " + hashed.error().message());
                co_return;
            }
            // Only a file that stayed as it was while it was read is remembered.
            if (before && file_key(job.path.c_str()) == before) t->hash_at_end.remember_digest(*before, *hashed);
            known = *hashed;
        }
        digest = *known;
    }

    // A task whose entry was taken over while it hashed (the session's resumption
    // of the same job, started as the file was being sent) leaves the offer to the
    // newer task: two offers of one id would race each other at the receiver.
    if (!t->owns_inbox(id, inbox)) co_return;
    if (at_end) {
        SyncMessage deferred{core::message::Extension{core::message::HashDeferred{id}}};
        if (!co_await outbox.send(std::move(deferred))) co_return;
    }
    SyncMessage offer{FileMessage{Offer{id, job.name, job.size, digest, static_cast<std::uint32_t>(CHUNK_SIZE)}}};
    if (!co_await outbox.send(std::move(offer))) co_return;

    // The receiver's answer. A Done here is a receiver that saved this file in an
    // earlier session whose answer never arrived.
    std::uint64_t offset = 0;
    for (;;) {
        auto seen = classify(*t, id, inbox, co_await inbox.receive());
        if (ends_task(*t, job, seen)) co_return;
        if (seen.answer == Answer::Accepted) {
            offset = seen.offset;
            break;
        }
    }

    // The digest the end brings covers the whole file: a resumed transfer's prefix,
    // which the receiver has, is read here first.
    auto sha = at_end ? std::make_shared<core::crypto::Sha256>() : nullptr;
    auto open = [path = job.path, offset, sha]() -> tl::expected<base::FileHandle, std::string> {
        auto file = open_for_reading(path);
        if (!file) return tl::unexpected("open failed: " + file.error().message());
        if (offset == 0) return std::move(*file);
        if (!seek_to(*file, offset)) return tl::unexpected(std::string("seek failed"));
        if (sha) {
            if (auto fed = hash_prefix_blocking(path, offset, *sha); !fed) {
                return tl::unexpected("read failed: " + fed.error().message());
            }
        }
        return std::move(*file);
    };
    auto file = co_await detail::run_blocking(std::move(open));
    if (!file) {
        report_failed(*t, job, file.error());
        co_return;
    }
    auto shared_file = std::make_shared<base::FileHandle>(std::move(*file));
    const auto opened_as = at_end ? file_key(shared_file->get()) : std::nullopt;

    // The next chunks are read (and hashed) while the last ones are handed to the
    // session, so the reading never waits for the sealing or the other way round.
    std::uint64_t position = offset;
    bool at_eof = false;
    const auto read_next = [shared_file, sha] { return [shared_file, sha] { return read_chunks(*shared_file, sha.get()); }; };
    auto first = read_next();
    auto got = co_await detail::run_blocking(std::move(first));
    for (;;) {
        const bool last = got.error || std::any_of(got.chunks.begin(), got.chunks.end(),
                                                   [](const auto& c) { return c.empty(); });
        ReadChunks next;
        bool sent = false;
        if (last) {
            sent = co_await send_chunks(*t, job, outbox, inbox, got, position, at_eof);
        } else {
            auto sending = send_chunks(*t, job, outbox, inbox, got, position, at_eof);
            auto reading = detail::run_blocking(read_next());
            using namespace asio::experimental::awaitable_operators;
            auto both = co_await (std::move(sending) && std::move(reading));
            sent = std::get<0>(both);
            next = std::move(std::get<1>(both));
        }
        if (!sent) {
            for (auto& c : next.chunks) core::filetransfer::recycle_chunk_buffer(std::move(c));
            co_return;
        }
        if (at_eof) break;
        if (got.error) {
            report_failed(*t, job, "read failed: " + got.error->message());
            co_return;
        }
        got = std::move(next);
    }

    if (at_end) {
        const auto whole = digest_of(*sha);
        if (opened_as && offset == 0 && file_key(shared_file->get()) == opened_as) {
            t->hash_at_end.remember_digest(*opened_as, whole);
        }
        SyncMessage hash{core::message::Extension{core::message::FileHash{id, whole}}};
        if (!co_await outbox.send(std::move(hash))) co_return;
    }

    // Everything is queued, but the file counts as sent only once the receiver has
    // checked and saved it: a session that breaks now leaves the job to resume.
    for (;;) {
        auto seen = classify(*t, id, inbox, co_await inbox.receive());
        if (ends_task(*t, job, seen)) co_return;
    }
}

void resume_jobs(Transfers& t, const std::string& peer, const base::Outbox& outbox) {
    std::vector<SendJob> jobs;
    std::error_code ec;
    std::filesystem::directory_iterator it(t.send_dir, ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& p = it->path();
        if (p.extension() != ".job") continue;
        auto text = base::read_text_file(p);
        if (!text) continue;
        if (auto job = parse_job(*text)) jobs.push_back(std::move(*job));
    }
    auto self = t.shared_from_this();
    for (auto& job : jobs) {
        if (job.dest != peer) continue;
        (void)t.take_inbox(job.id);  // closes the older task's inbox
        start_send(self, std::move(job), outbox);
    }
}

}  // namespace desktop::transfer
