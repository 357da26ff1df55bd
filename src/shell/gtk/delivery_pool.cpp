/*
 * Runs posted jobs on detached threads that share one Queue through shared_ptr. post appends under
 * the mutex and wakes one thread, and each work_loop takes jobs from the front in posting order.
 * The destructor only sets closed and wakes every thread. Each thread holds its own shared_ptr, so
 * the Queue outlives the pool object, and jobs still waiting at close are run before the threads
 * return.
 */
#include "shell/gtk/delivery_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace tolvek::gtk {

struct DeliveryPool::Queue {
    struct Job {
        std::function<void()> run;
        std::size_t bytes = 0;
    };
    std::mutex lock;
    std::condition_variable ready;
    std::deque<Job> jobs;
    // Sum of the bytes of jobs still in the deque. A job leaves this count when a thread takes it,
    // not when it finishes.
    std::size_t waiting_bytes = 0;
    std::size_t max_waiting_bytes = 0;
    bool closed = false;
};

namespace {

void work_loop(std::shared_ptr<DeliveryPool::Queue> queue)
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(queue->lock);
            // Wakes on close or on new work. After close, remaining jobs still run, and the thread
            // returns only once the deque is empty.
            queue->ready.wait(lock, [&] { return queue->closed || !queue->jobs.empty(); });
            if (queue->jobs.empty())
                return;
            job = std::move(queue->jobs.front().run);
            queue->waiting_bytes -= queue->jobs.front().bytes;
            queue->jobs.pop_front();
        }
        // The job runs outside the lock so other threads can take jobs meanwhile. Exceptions are
        // caught so that a throwing listener does not end the thread.
        try {
            job();
        } catch (std::exception const& error) {
            std::fprintf(stderr, "fault in an event listener: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "fault in an event listener\n");
        }
    }
}

} // namespace

DeliveryPool::DeliveryPool(std::size_t threads, std::string const& name, std::size_t max_waiting_bytes)
    : m_queue(std::make_shared<Queue>())
{
    m_queue->max_waiting_bytes = max_waiting_bytes;
    for (std::size_t i = 0; i < threads; ++i) {
        std::thread thread(work_loop, m_queue);
        // Cut to 15 bytes because Linux refuses longer thread names.
        pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
        thread.detach();
    }
}

DeliveryPool::~DeliveryPool()
{
    {
        std::lock_guard lock(m_queue->lock);
        m_queue->closed = true;
    }
    m_queue->ready.notify_all();
}

bool DeliveryPool::post(std::function<void()> job, std::size_t bytes)
{
    {
        std::lock_guard lock(m_queue->lock);
        // An empty queue takes a job of any size. With a limit of 100 and 60 bytes waiting, a
        // 50-byte job is refused, but once the queue drains the same job is accepted.
        if (!m_queue->jobs.empty() && m_queue->waiting_bytes + bytes > m_queue->max_waiting_bytes)
            return false;
        m_queue->jobs.push_back(Queue::Job { std::move(job), bytes });
        m_queue->waiting_bytes += bytes;
    }
    m_queue->ready.notify_one();
    return true;
}

} // namespace tolvek::gtk
