/*
 * Moves encoding to a worker thread that shares a queue of items and a list of finished packets
 * with the caller. One mutex guards both, and one condition variable serves the waits for a free
 * slot, for an item and for the end; the encoder itself runs outside the lock. The end of the
 * stream travels through the queue as an item without a picture, so it is reached after the
 * pictures before it. VideoEncodeRun creates such a stage when the first picture arrives.
 */
#include "media/encode_stage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "exec/log.h"

namespace tessara {
namespace {

// Filtered pictures waiting for the video encoder's own thread: enough to ride out the
// unevenness of both sides, few enough to hold little memory (at most this many bytes).
constexpr size_t kQueuedPictures = 8;
constexpr size_t kQueuedPictureBytes = size_t{32} << 20;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// With 32 MiB and a limit of 8, a 1920x1080 yuv420p picture of 3110400 bytes would fit 10 times
// and gives 8; a 3840x2160 one of 12441600 bytes gives 2. The minimum of 2 wins over the byte
// budget for larger pictures, and a size FFmpeg cannot compute gives the full limit.
size_t picturesWithin(const AVFrame& picture, size_t bytes, size_t most) {
    constexpr size_t kLeast = 2;
    const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(picture.format),
                                              picture.width, picture.height, 1);
    if (size <= 0) return std::max(most, kLeast);
    return std::clamp(bytes / static_cast<size_t>(size), kLeast, std::max(most, kLeast));
}

// A capacity of 0 is raised to 1, or push() would wait for a slot that can never exist.
EncodeStage::EncodeStage(Encoder& encoder, size_t capacity, std::string what)
    : encoder_(encoder),
      capacity_(std::max<size_t>(capacity, 1)),
      what_(std::move(what)),
      thread_([this] { run(); }) {}

EncodeStage::~EncodeStage() {
    {
        // Set under the lock, so the thread cannot miss it between testing its condition and going
        // to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        items_.clear();
    }
    itemsChanged_.notify_all();
    thread_.join();
}

// A null picture is dropped here, since run() would take an empty item for the end of the stream.
void EncodeStage::encodeAt(FramePtr picture, int64_t pts) {
    if (picture) push(Item{std::move(picture), pts});
}

void EncodeStage::encode(FramePtr frame) {
    if (frame) push(Item{std::move(frame), std::nullopt});
}

void EncodeStage::push(Item item) {
    std::unique_lock<std::mutex> lock(mutex_);
    rethrow();
    if (finished_) return;
    if (items_.size() >= capacity_) {
        const auto start = std::chrono::steady_clock::now();
        // A failure also ends the wait, and the rethrow below then leaves this picture unqueued.
        itemsChanged_.wait(lock, [this] { return items_.size() < capacity_ || failure_; });
        heldBackSeconds_ += secondsSince(start);
        rethrow();
    }
    items_.push_back(std::move(item));
    lock.unlock();
    itemsChanged_.notify_all();
}

PacketList EncodeStage::ready() {
    std::lock_guard<std::mutex> lock(mutex_);
    rethrow();
    return std::exchange(packets_, PacketList());
}

PacketList EncodeStage::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!finished_) {
        finished_ = true;
        // The end marker ignores the capacity, so it never waits for a slot. finished_ keeps a
        // repeated call, such as one after an exception, from queuing a second marker.
        items_.push_back(Item{});
        itemsChanged_.notify_all();
    }
    itemsChanged_.wait(lock, [this] { return done_ || failure_; });
    rethrow();
    if (!what_.empty()) {
        char line[160];
        std::snprintf(line, sizeof(line),
                      "%s stage: encoding %.3f s, waiting for input %.3f s, input held back %.3f s.",
                      what_.c_str(), encodingSeconds_, idleSeconds_, heldBackSeconds_);
        what_.clear();
        log(LogTag::encoder, line);
    }
    return std::exchange(packets_, PacketList());
}

bool EncodeStage::next(Item& item) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto start = std::chrono::steady_clock::now();
    itemsChanged_.wait(lock, [this] { return quit_ || !items_.empty(); });
    idleSeconds_ += secondsSince(start);
    if (quit_) return false;
    item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    // A slot is free for the caller.
    itemsChanged_.notify_all();
    return true;
}

void EncodeStage::rethrow() {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void EncodeStage::run() {
    Item item;
    while (next(item)) {
        // Decided before the picture is moved into the encoder, which would leave it empty.
        const bool end = !item.picture;
        const auto start = std::chrono::steady_clock::now();
        PacketList packets;
        std::exception_ptr failure;
        // An exception leaving the thread's function would terminate the program, so it is kept
        // for the caller.
        try {
            packets = end       ? encoder_.flush()
                      : item.pts ? encoder_.encodeAt(std::move(item.picture), *item.pts)
                                 : encoder_.encode(std::move(item.picture));
        } catch (...) {
            failure = std::current_exception();
        }
        const double encoding = secondsSince(start);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            encodingSeconds_ += encoding;
            packets_.splice(packets_.end(), packets);
            // Set even when the flush threw, so a later finish() does not wait forever.
            if (end) done_ = true;
            if (failure && !failure_) failure_ = failure;
        }
        if (end || failure) itemsChanged_.notify_all();
        if (end) return;
    }
}

void VideoEncodeRun::encodeAt(Encoder& encoder, FramePtr picture, int64_t pts) {
    if (!stage_) {
        // The first picture sizes the queue, so it is measured before it is moved away. Later
        // calls use the encoder given here.
        stage_ = std::make_unique<EncodeStage>(
            encoder, picturesWithin(*picture, kQueuedPictureBytes, kQueuedPictures), "video");
    }
    stage_->encodeAt(std::move(picture), pts);
}

PacketList VideoEncodeRun::ready() { return stage_ ? stage_->ready() : PacketList(); }

PacketList VideoEncodeRun::finish(Encoder& encoder) {
    return stage_ ? stage_->finish() : encoder.flush();
}

}  // namespace tessara
