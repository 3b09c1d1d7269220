// Memory that comes back: while any transfer task runs, chunk and frame buffers are
// kept for reuse; once the last one has ended they are freed and the allocator is
// asked to hand its free memory back to the system, so that a burst of transfers
// (many devices sending at once) leaves no raised floor behind it.
#pragma once

namespace desktop::transfer {

// Held by each running transfer task for its whole life. Any thread.
class TransferActivity {
public:
    TransferActivity() noexcept;
    ~TransferActivity();
    TransferActivity(const TransferActivity&) = delete;
    TransferActivity& operator=(const TransferActivity&) = delete;
};

// The release itself (run on the blocking pool when the last task ends); it does
// nothing while a task runs.
void release_idle_buffers() noexcept;
// The release, on the blocking pool: for a session that ended, whose buffers went
// back to the pools after the last transfer had ended. Any thread.
void release_when_idle();

}  // namespace desktop::transfer
