// Small synchronisation helpers shared by the thread pool and worker tests.
#pragma once

#include <chrono>
#include <future>
#include <thread>

namespace tessara::test {

// A one-shot barrier: tasks wait() until the test open()s it.
class Gate {
public:
    void open() { promise_.set_value(); }
    void wait() const { opened_.wait(); }

private:
    std::promise<void> promise_;
    std::shared_future<void> opened_ = promise_.get_future().share();
};

// Polls `condition` until it holds. The bound only turns a hang into a failure; no test
// asserts how long anything takes.
template <class Condition>
bool eventually(Condition condition) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits for a future, bounded like eventually().
inline bool finishes(const std::future<void>& future) {
    return future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

}  // namespace tessara::test
