#pragma once

// A small fixed pool of threads on which page events reach their native listeners, so that no
// listener ever runs on the main loop and several can run at once. The threads live for the
// process; the pool object may go away before them.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tolvek::gtk {

class DeliveryPool {
public:
    // Starts `threads` threads named `name` (at most 15 bytes are kept by the system). The jobs
    // waiting for a thread may carry at most `max_waiting_bytes` bytes between them.
    DeliveryPool(std::size_t threads, std::string const& name, std::size_t max_waiting_bytes);
    ~DeliveryPool();
    DeliveryPool(DeliveryPool const&) = delete;
    DeliveryPool& operator=(DeliveryPool const&) = delete;

    // Queues one job that carries `bytes` bytes (of its payload); jobs start in order of posting.
    // False, and the job is dropped, when the jobs waiting already carry so many that this one
    // would pass the limit; a job always fits into an empty queue. A fault inside a job is caught
    // and written to standard error. Callable from any thread.
    bool post(std::function<void()> job, std::size_t bytes = 0);

    struct Queue; // shared with the threads

private:
    std::shared_ptr<Queue> m_queue;
};

} // namespace tolvek::gtk
