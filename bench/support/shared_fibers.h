// Boost.Fiber on n threads that share one ready queue (algo::shared_work):
// the peer of Kiv's slaves on n cores, whose one master hands every core its
// work.
#ifndef KIV_BENCH_SHARED_FIBERS_H
#define KIV_BENCH_SHARED_FIBERS_H

#include <boost/fiber/all.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace kivbench {

// Runs body on the calling thread's main fiber while n - 1 more threads run
// the fibers of the shared queue, until body returns.  The fibers that body
// makes run on any of the n threads.
template <typename F>
void withSharedFiberThreads(int n, F &&body) {
    // A thread's algorithm is chosen once: the calling thread's for good.
    static const bool sharing = (boost::fibers::use_scheduling_algorithm<boost::fibers::algo::shared_work>(), true);
    (void)sharing;
    boost::fibers::mutex lock;
    boost::fibers::condition_variable cond;
    bool done = false;
    std::vector<std::thread> helpers;
    for (int t = 1; t < n; ++t)
        helpers.emplace_back([&] {
            boost::fibers::use_scheduling_algorithm<boost::fibers::algo::shared_work>();
            std::unique_lock<boost::fibers::mutex> hold(lock);
            cond.wait(hold, [&] { return done; });
        });
    body();
    {
        std::unique_lock<boost::fibers::mutex> hold(lock);
        done = true;
    }
    cond.notify_all();
    for (auto &t : helpers) t.join();
}

} // namespace kivbench

#endif
