// EncodeStage: runs one Encoder on a serial thread of its own, so that encoding overlaps the
// reading, decoding and filtering that feed it.
//
// Pictures (or audio frames) go in through a bounded queue counted in pictures: encodeAt() blocks while the
// queue is full, which bounds the memory held between the stages. The thread hands each
// picture to the encoder in the order given and keeps the packets it returns; ready() takes
// them without waiting, finish() waits for the queue to empty, flushes the encoder and returns
// the rest. The packets are those that the same calls made on the caller's thread would have
// returned, in the same order. The encoder's own failures stay as they are: logged, with no
// packets for that picture. An exception thrown while encoding goes to the caller: the next
// encodeAt(), encode(), ready() or finish() throws it.
//
// One caller thread uses a stage. The encoder is borrowed and must outlive the stage; while
// the stage exists only its thread touches the encoder. Destroying a stage drops the pictures
// still queued and waits for the picture being encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "media/encoder.h"
#include "media/serial_stage.h"
#include "media/utils.h"

namespace tessara {

// How many pictures the size of `picture` fit in `bytes`, at least 2 and at most `most`: a
// queue of 4K pictures is kept shorter than one of 720p ones.
size_t picturesWithin(const AVFrame& picture, size_t bytes, size_t most);

class EncodeStage {
public:
    // `what` names the stage in its log line; without it the stage logs nothing.
    EncodeStage(Encoder& encoder, size_t capacity, std::string what = {});
    EncodeStage(const EncodeStage&) = delete;
    EncodeStage& operator=(const EncodeStage&) = delete;
    ~EncodeStage();

    // Queues the picture for Encoder::encodeAt(picture, pts). Ignored after finish().
    void encodeAt(FramePtr picture, int64_t pts);
    // Queues the frame for Encoder::encode(frame), which stamps it with the encoder's counter.
    void encode(FramePtr frame);
    // The packets encoded so far, in order; does not wait.
    PacketList ready();
    // Waits for every queued picture, flushes the encoder and returns every packet not taken
    // yet. The stage takes no pictures after it. Logs where the stage's time went, which tells
    // whether the encoder or the stages before it set the job's pace:
    // "<what> stage: encoding S s, waiting for input S s, input held back S s." (the last: the
    // caller's time blocked on a full queue).
    PacketList finish();

private:
    struct Item {
        FramePtr picture;  // empty: the end of the stream, flush the encoder
        std::optional<int64_t> pts;  // none: the encoder's counter
    };

    void push(Item item);
    PacketList work(Item item);

    Encoder& encoder_;
    std::string what_;       // cleared once logged
    bool finished_ = false;  // finish() queued the end of the stream
    // Last: its thread uses the encoder, and ends before the members above go.
    SerialStage<Item, PacketPtr> stage_;
};

// The stage that runs a job's video encoder from its first picture on, with the queue bound
// every job's video uses (in pictures of that first one's size). Movable; reset() before the
// encoder it runs is replaced or closed.
class VideoEncodeRun {
public:
    // Queues the picture for encoder.encodeAt(picture, pts); the first starts the stage.
    void encodeAt(Encoder& encoder, FramePtr picture, int64_t pts);
    // The packets encoded so far, in order; none before the first picture.
    PacketList ready();
    // The stream's last packets: the stage's, or the encoder's own flush when no picture came.
    PacketList finish(Encoder& encoder);
    void reset() { stage_.reset(); }

private:
    std::unique_ptr<EncodeStage> stage_;
};

}  // namespace tessara
