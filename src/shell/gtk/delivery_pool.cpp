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
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    bool closed = false;
};

namespace {

void work_loop(std::shared_ptr<DeliveryPool::Queue> queue)
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(queue->lock);
            queue->ready.wait(lock, [&] { return queue->closed || !queue->jobs.empty(); });
            if (queue->jobs.empty())
                return;
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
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

DeliveryPool::DeliveryPool(std::size_t threads, std::string const& name)
    : m_queue(std::make_shared<Queue>())
{
    for (std::size_t i = 0; i < threads; ++i) {
        std::thread thread(work_loop, m_queue);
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

void DeliveryPool::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_queue->lock);
        m_queue->jobs.push_back(std::move(job));
    }
    m_queue->ready.notify_one();
}

} // namespace tolvek::gtk
