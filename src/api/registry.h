// Registry: the process-wide list that maps the integer handles of one family of exports to
// the entries holding their instances, host callbacks and user data.
//
// Entries are shared-owned, so an entry returned by a lookup stays alive after the mutex is
// released, also when its handle is destroyed meanwhile. The mutex is held only while the list
// is searched or changed, never while an instance works or a host callback runs. Handles count
// from 0 per registry and are never given out twice.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tessara {

// Runs the body of an export. What it throws (no thread could be started, memory ran out)
// ends here as `failure`: the host's C code cannot take an exception.
template <class Body>
int guardedExport(int failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception&) {
    } catch (...) {
    }
    return failure;
}

// Entry needs a public `int handle` member; everything else in it belongs to the family.
template <class Entry>
class Registry {
public:
    using EntryPtr = std::shared_ptr<Entry>;

    // Marks the calling thread as delivering a report of `handle` to the host while alive, so
    // that a destroy called from inside a host callback can tell that it runs on a job's own
    // thread.
    class ReportScope {
    public:
        explicit ReportScope(int handle) : previous_(reporting_) { reporting_ = handle; }
        ~ReportScope() { reporting_ = previous_; }
        ReportScope(const ReportScope&) = delete;
        ReportScope& operator=(const ReportScope&) = delete;

    private:
        int previous_;
    };

    // True inside a ReportScope of this registry on the calling thread.
    static bool insideReport() { return reporting_ >= 0; }

    // Appends the entry that make(handle) builds (under the mutex) for the next handle and
    // returns that handle.
    template <class Make>
    int create(Make&& make) {
        std::lock_guard lock(mutex_);
        const int handle = static_cast<int>(count_);
        live_.push_back(make(handle));
        ++count_;
        return handle;
    }

    // The last live entry with `handle`, or null.
    EntryPtr find(int handle) const {
        std::lock_guard lock(mutex_);
        return lastOf(live_, handle);
    }

    // Calls change(entry) under the mutex on the last live entry with `handle` and returns that
    // entry, or null (and calls nothing) when the handle is unknown.
    template <class Change>
    EntryPtr update(int handle, Change&& change) {
        std::lock_guard lock(mutex_);
        EntryPtr entry = lastOf(live_, handle);
        if (entry) change(*entry);
        return entry;
    }

    // Calls read(entry) under the mutex on the entry that the reports of `handle` go to: the
    // last live one, else one being closed that still takes reports. False when there is none.
    template <class Read>
    bool read(int handle, Read&& read) const {
        std::lock_guard lock(mutex_);
        EntryPtr entry = lastOf(live_, handle);
        if (!entry) {
            const auto it =
                std::find_if(closing_.rbegin(), closing_.rend(), [handle](const Closing& c) {
                    return c.reporting && c.entry->handle == handle;
                });
            if (it != closing_.rend()) entry = it->entry;
        }
        if (!entry) return false;
        read(static_cast<const Entry&>(*entry));
        return true;
    }

    // Takes every live entry with `handle` out of the list: lookups no longer find them, and
    // they count as closing until release(). With `keepReporting` they still receive reports
    // until then. Without, the reports of `handle` end now, also those of the entries that an
    // earlier take() kept reporting: the first destroy that ends them ends them for all.
    std::vector<EntryPtr> take(int handle, bool keepReporting) {
        std::lock_guard lock(mutex_);
        std::vector<EntryPtr> taken;
        if (!keepReporting) {
            for (Closing& c : closing_) {
                if (c.entry->handle == handle) c.reporting = false;
            }
        }
        for (auto it = live_.begin(); it != live_.end();) {
            if ((*it)->handle != handle) {
                ++it;
                continue;
            }
            closing_.push_back({*it, keepReporting});
            taken.push_back(std::move(*it));
            it = live_.erase(it);
        }
        return taken;
    }

    // Ends the reports and the closing of an entry that take() took.
    void release(const EntryPtr& entry) { release(entry.get()); }

    // Runs finish(entry) on a thread of its own and drops the entry there. For a destroy that
    // runs on the job's own thread, which cannot wait for that job's end itself.
    // When no thread can be started (or its start fails for want of memory) the entry is kept
    // for the rest of the process, and false returned: releasing it here would make the job
    // wait for itself.
    template <class Finish>
    static bool finishElsewhere(EntryPtr entry, Finish finish) {
        try {
            std::thread([entry, finish = std::move(finish)]() mutable {
                finish(*entry);
                entry.reset();
            }).detach();
            return true;
        } catch (...) {
            static std::mutex keptMutex;
            static std::vector<EntryPtr> kept;
            std::lock_guard lock(keptMutex);
            kept.push_back(std::move(entry));
            return false;
        }
    }

    // The destroy of every live entry with `handle`: finish(entry) stops and waits for its
    // job, then the entry goes with its last reference (normally this one; a host call still
    // holding a lookup keeps it a moment). On a job's own thread (a host callback calling
    // destroy) nobody may wait for that job: the handle's reports end at once, also those
    // that a destroy already waiting on another thread still let through, and the finish runs
    // on a thread of its own. Elsewhere the destroy returns only once no entry of `handle` is
    // closing, also one that another destroy closes: whichever destroy comes first, no report
    // of the handle, and no callback that destroyed it, runs after either has returned.
    template <class Finish>
    void destroy(int handle, Finish finish) {
        const bool onJobThread = insideReport();
        for (auto& entry : take(handle, !onJobThread)) {
            if (onJobThread) {
                const Entry* const closing = entry.get();
                const bool started = finishElsewhere(std::move(entry), [this, finish](Entry& e) {
                    finish(e);
                    release(&e);
                });
                // Kept for the rest of the process: nobody is to wait for it.
                if (!started) release(closing);
                continue;
            }
            finish(*entry);
            release(entry);
            entry.reset();
        }
        if (!onJobThread) waitClosed(handle);
    }

private:
    // An entry taken out of the live list whose finish has not ended yet.
    struct Closing {
        EntryPtr entry;
        bool reporting = false;  // reports of its handle still reach it
    };

    // The list's reference goes after the mutex is released: were it the last one, the
    // instance's destruction waits for its job, whose reports need the mutex.
    void release(const Entry* entry) {
        std::list<Closing> released;
        {
            std::lock_guard lock(mutex_);
            for (auto it = closing_.begin(); it != closing_.end();) {
                const auto next = std::next(it);
                if (it->entry.get() == entry) released.splice(released.end(), closing_, it);
                it = next;
            }
        }
        closed_.notify_all();
    }

    // Blocks until no entry with `handle` is closing.
    void waitClosed(int handle) {
        std::unique_lock lock(mutex_);
        closed_.wait(lock, [&] {
            return std::none_of(closing_.begin(), closing_.end(),
                                [handle](const Closing& c) { return c.entry->handle == handle; });
        });
    }

    static EntryPtr lastOf(const std::list<EntryPtr>& list, int handle) {
        const auto it = std::find_if(list.rbegin(), list.rend(),
                                     [handle](const EntryPtr& e) { return e->handle == handle; });
        return it != list.rend() ? *it : nullptr;
    }

    // Handles are never negative, so -1 means "not inside a report".
    static inline thread_local int reporting_ = -1;

    mutable std::mutex mutex_;
    std::list<EntryPtr> live_;
    std::list<Closing> closing_;
    std::condition_variable closed_;
    // 64 bits so that the count itself cannot overflow; handles beyond INT_MAX would wrap.
    std::int64_t count_ = 0;
};

}  // namespace tessara
