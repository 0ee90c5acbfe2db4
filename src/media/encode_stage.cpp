#include "media/encode_stage.h"

#include <algorithm>
#include <utility>

namespace tessara {

EncodeStage::EncodeStage(Encoder& encoder, size_t capacity)
    : encoder_(encoder), capacity_(std::max<size_t>(capacity, 1)), thread_([this] { run(); }) {}

EncodeStage::~EncodeStage() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        items_.clear();
    }
    itemsChanged_.notify_all();
    thread_.join();
}

void EncodeStage::encodeAt(FramePtr picture, int64_t pts) {
    if (picture) push(Item{std::move(picture), pts});
}

void EncodeStage::encode(FramePtr frame) {
    if (frame) push(Item{std::move(frame), std::nullopt});
}

void EncodeStage::push(Item item) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (finished_) return;
    itemsChanged_.wait(lock, [this] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    lock.unlock();
    itemsChanged_.notify_all();
}

PacketList EncodeStage::ready() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(packets_, PacketList());
}

PacketList EncodeStage::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!finished_) {
        finished_ = true;
        items_.push_back(Item{});
        itemsChanged_.notify_all();
    }
    itemsChanged_.wait(lock, [this] { return done_; });
    return std::exchange(packets_, PacketList());
}

bool EncodeStage::next(Item& item) {
    std::unique_lock<std::mutex> lock(mutex_);
    itemsChanged_.wait(lock, [this] { return quit_ || !items_.empty(); });
    if (quit_) return false;
    item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    // A slot is free for the caller.
    itemsChanged_.notify_all();
    return true;
}

void EncodeStage::run() {
    Item item;
    while (next(item)) {
        const bool end = !item.picture;
        PacketList packets = end       ? encoder_.flush()
                             : item.pts ? encoder_.encodeAt(std::move(item.picture), *item.pts)
                                        : encoder_.encode(std::move(item.picture));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            packets_.splice(packets_.end(), packets);
            if (end) done_ = true;
        }
        if (end) {
            itemsChanged_.notify_all();
            return;
        }
    }
}

}  // namespace tessara
