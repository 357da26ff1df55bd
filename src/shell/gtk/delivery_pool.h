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
    // Starts `threads` threads named `name` (at most 15 bytes are kept by the system).
    DeliveryPool(std::size_t threads, std::string const& name);
    ~DeliveryPool();
    DeliveryPool(DeliveryPool const&) = delete;
    DeliveryPool& operator=(DeliveryPool const&) = delete;

    // Queues one job; jobs start in order of posting. A fault inside a job is caught and written to
    // standard error. Callable from any thread.
    void post(std::function<void()> job);

    struct Queue; // shared with the threads

private:
    std::shared_ptr<Queue> m_queue;
};

} // namespace tolvek::gtk
