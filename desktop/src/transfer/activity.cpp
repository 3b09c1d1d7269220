#include "transfer/activity.hpp"

#include <atomic>

#include "base/heap.hpp"
#include "base/offload.hpp"
#include "filetransfer/file_message.hpp"
#include "transport/secure_stream.hpp"

namespace desktop::transfer {
namespace {

std::atomic<long> running{0};

}  // namespace

TransferActivity::TransferActivity() noexcept {
    if (running.fetch_add(1) != 0) return;
    core::filetransfer::keep_chunk_buffers(true);
    core::transport::keep_spare_frames(true);
}

TransferActivity::~TransferActivity() {
    if (running.fetch_sub(1) != 1) return;
    // Off the task's strand: trimming a heap can take milliseconds. A task that
    // starts meanwhile only finds the pools empty.
    release_when_idle();
}

void release_when_idle() {
    if (running.load() != 0) return;
    base::blocking_pool().post([] { release_idle_buffers(); });
}

void release_idle_buffers() noexcept {
    if (running.load() != 0) return;
    core::filetransfer::keep_chunk_buffers(false);
    core::transport::keep_spare_frames(false);
    // A task may have started while the pools were being emptied: it keeps again.
    if (running.load() != 0) {
        core::filetransfer::keep_chunk_buffers(true);
        core::transport::keep_spare_frames(true);
    }
    base::trim_heap();
}

}  // namespace desktop::transfer
