// SerialStage: runs one piece of work on a serial thread of its own, so that it overlaps the
// work of the stages before and after it.
//
// Items go in through a bounded queue: push() blocks while `capacity` items wait, which bounds
// what is held between the stages. The thread hands each item to the work in the order given
// and keeps what it returns; ready() takes that without waiting, drain() waits until every
// item pushed so far has been worked. The results are those that the same calls made on the
// caller's thread would have returned, in the same order. The stage can be used again after
// drain(). An exception the work throws goes to the caller: the next push(), ready() or
// drain() throws it, as the call on the caller's own thread would have.
//
// One caller thread uses a stage. Whatever the work touches belongs to the stage's thread
// while the stage exists. Destroying a stage drops the items still queued and waits for the
// item being worked.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <utility>

#include "media/ordered_stage.h"

namespace tessara {

// The one-thread form of an OrderedStage that keeps what the work returns for the caller.
template <class In, class Out>
class SerialStage {
public:
    using Results = std::list<Out>;
    using Work = std::function<Results(In)>;

    SerialStage(size_t capacity, Work work)
        : stage_(
              1, capacity,
              [work = std::move(work)](size_t, In item) { return work(std::move(item)); },
              [this](Results results) {
                  std::lock_guard<std::mutex> lock(resultsMutex_);
                  results_.splice(results_.end(), results);
              }) {}
    SerialStage(const SerialStage&) = delete;
    SerialStage& operator=(const SerialStage&) = delete;

    void push(In item) { stage_.push(std::move(item)); }

    Results ready() {
        stage_.check();
        return takeResults();
    }

    Results drain() {
        stage_.drain();
        return takeResults();
    }

    StageTimes times() { return stage_.times(); }

private:
    Results takeResults() {
        std::lock_guard<std::mutex> lock(resultsMutex_);
        return std::exchange(results_, Results());
    }

    std::mutex resultsMutex_;
    Results results_;
    // Last: its thread hands results on into the members above, so it ends before them.
    OrderedStage<In, Out> stage_;
};

}  // namespace tessara
