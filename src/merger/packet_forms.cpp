/*
 * Brings packets copied from one source stream to the form that the output template's parameters
 * describe. For each source stream, open() compares the two parameter sets and settles on a
 * bitstream filter, a rewrite of start codes to length prefixes, or nothing; convert() then sends
 * each packet down that path. The filter is built at the first packet that needs it and keeps its
 * state until reset(). fillAdtsConfig() runs the same conversion ahead of time on packets it reads
 * itself, to obtain an AAC configuration for parameters that have none.
 */
#include "merger/packet_forms.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

#include "exec/log.h"
#include "media/file_input.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::avmerger;
// Packets read for the first ADTS frame of the template's stream.
constexpr int kConfigSearchPackets = 2000;

bool isNalCodec(const AVCodecParameters* parameters) {
    return parameters->codec_id == AV_CODEC_ID_H264 || parameters->codec_id == AV_CODEC_ID_HEVC;
}

// The size of the NAL unit lengths that an avcC or hvcC record names; 0 for start codes (or
// extradata that is neither).
int nalLengthSize(const AVCodecParameters* parameters) {
    // Both records begin with version byte 1, while start-code extradata begins with zeros. The
    // low two bits of the tested byte hold the length size minus one: 0xFF gives 3 + 1 = 4. In
    // hvcC that byte is at offset 21, hence the larger minimum size.
    const uint8_t* data = parameters->extradata;
    const int size = parameters->extradata_size;
    if (data == nullptr || size < 7 || data[0] != 1) return 0;
    if (parameters->codec_id == AV_CODEC_ID_H264) return (data[4] & 3) + 1;
    return size >= 23 ? (data[21] & 3) + 1 : 0;
}

// The position after the start code at or after `from`, and where that start code begins.
const uint8_t* nextStartCode(const uint8_t* from, const uint8_t* end, const uint8_t** codeAt) {
    for (const uint8_t* p = from; p + 3 <= end; ++p) {
        // A zero before the three bytes belongs to a four-byte code: for 00 00 00 01 at the start,
        // the match is at offset 1, codeAt becomes 0 and the result is 4. The p > from test keeps
        // the look back inside the searched range.
        if (p[0] == 0 && p[1] == 0 && p[2] == 1) {
            *codeAt = p > from && p[-1] == 0 ? p - 1 : p;
            return p + 3;
        }
    }
    *codeAt = end;
    return end;
}

}  // namespace

bool isAdtsFrame(const AVCodecParameters* parameters, const AVPacket& packet) {
    // The sync word is the upper 12 bits, so FF F1 matches. An ADTS header takes at least 7 bytes,
    // and a packet must hold more than that.
    return parameters->codec_id == AV_CODEC_ID_AAC && packet.size > 7 &&
           (AV_RB16(packet.data) & 0xfff0) == 0xfff0;
}

void PacketForm::open(const AVCodecParameters* source, const AVCodecParameters* target,
                      AVRational timeBase) {
    reset();
    timeBase_ = timeBase;
    source_.reset(avcodec_parameters_alloc());
    if (!source_ || avcodec_parameters_copy(source_.get(), source) < 0) {
        // Without source_, convert() hands packets back unchanged.
        source_.reset();
        return;
    }
    if (source->codec_id == AV_CODEC_ID_AAC) {
        adts_ = true;
        keepsNewConfig_ = target->extradata_size == 0;
        // Without extradata the filter reads the configuration from the frames themselves.
        av_freep(&source_->extradata);
        // Clears the private copy; the caller's parameters, which may also be the target, keep
        // theirs.
        source_->extradata_size = 0;
        filterName_ = "aac_adtstoasc";
        return;
    }
    if (!isNalCodec(source) || source->codec_id != target->codec_id) return;
    const int sourceLength = nalLengthSize(source);
    const int targetLength = nalLengthSize(target);
    if (sourceLength > 0 && targetLength == 0) {
        filterName_ = source->codec_id == AV_CODEC_ID_H264 ? "h264_mp4toannexb" : "hevc_mp4toannexb";
    } else if (sourceLength == 0 && targetLength > 0) {
        lengthSize_ = targetLength;
    }
}

void PacketForm::reset() {
    filterName_ = nullptr;
    filter_.reset();
    source_.reset();
    lengthSize_ = 0;
    adts_ = false;
    keepsNewConfig_ = false;
    audioConfig_.clear();
}

PacketPtr PacketForm::convert(PacketPtr packet) {
    if (!packet || !source_) return packet;
    // Decided packet by packet, so AAC that is already raw passes through.
    if (adts_) return isAdtsFrame(source_.get(), *packet) ? filtered(std::move(packet)) : std::move(packet);
    if (filterName_ != nullptr) return filtered(std::move(packet));
    if (lengthSize_ > 0) return lengthPrefixed(std::move(packet));
    return packet;
}

PacketPtr PacketForm::filtered(PacketPtr packet) {
    if (!filter_) {
        const AVBitStreamFilter* filter = av_bsf_get_by_name(filterName_);
        AVBSFContext* allocated = nullptr;
        if (filter == nullptr || av_bsf_alloc(filter, &allocated) < 0) return {};
        filter_.reset(allocated);
        int result = avcodec_parameters_copy(filter_->par_in, source_.get());
        filter_->time_base_in = timeBase_;
        if (result >= 0) result = av_bsf_init(filter_.get());
        if (result < 0) {
            logError(kTag, result);
            filter_.reset();
            filterName_ = nullptr;
            return {};
        }
    }
    // Both filters give one packet for each packet.
    int result = av_bsf_send_packet(filter_.get(), packet.get());
    // A successful send takes the packet's contents and leaves it blank, so the same handle can
    // receive the result.
    if (result >= 0) result = av_bsf_receive_packet(filter_.get(), packet.get());
    if (result < 0) {
        logError(kTag, result);
        return {};
    }
    size_t size = 0;
    const uint8_t* config = av_packet_get_side_data(packet.get(), AV_PKT_DATA_NEW_EXTRADATA, &size);
    if (config != nullptr && audioConfig_.empty()) {
        // Copied because the side data belongs to the packet and may be freed below.
        audioConfig_.assign(config, config + size);
    } else {
        config = nullptr;  // only the first one is kept
    }
    // The template's parameters stand for the whole output stream; one without a
    // configuration (a source read only once, not looked at before) takes the first one given,
    // which the muxers write when it comes.
    if (!keepsNewConfig_ || audioConfig_.size() != size || config == nullptr) {
        av_packet_free_side_data(packet.get());
    }
    return packet;
}

PacketPtr PacketForm::lengthPrefixed(PacketPtr packet) const {
    const uint8_t* begin = packet->data;
    const uint8_t* end = begin + packet->size;
    const uint8_t* codeAt = nullptr;
    const uint8_t* nal = nextStartCode(begin, end, &codeAt);
    // Not in start codes after all: it stays as it is.
    if (codeAt != begin) return packet;
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(packet->size) + 16);
    while (nal < end) {
        const uint8_t* nextCode = nullptr;
        const uint8_t* after = nextStartCode(nal, end, &nextCode);
        const uint8_t* nalEnd = nextCode;
        while (nalEnd > nal && nalEnd[-1] == 0) --nalEnd;  // trailing zero bytes
        const size_t length = static_cast<size_t>(nalEnd - nal);
        if (length > 0) {
            // A NAL unit too long for its prefix loses the whole packet: with 2 bytes the limit is
            // 65535. Four bytes hold any length that an int packet size allows.
            if (lengthSize_ < 4 && length >= (size_t{1} << (8 * lengthSize_))) return {};
            // Big-endian, highest byte first: length 300 with a 2-byte prefix becomes 01 2C.
            for (int shift = 8 * (lengthSize_ - 1); shift >= 0; shift -= 8) {
                out.push_back(static_cast<uint8_t>(length >> shift));
            }
            out.insert(out.end(), nal, nalEnd);
        }
        nal = after;
    }
    PacketPtr converted = allocPacket();
    // The new buffer has no timestamps, flags or stream index until the properties are copied
    // over.
    if (!converted || av_new_packet(converted.get(), static_cast<int>(out.size())) < 0 ||
        av_packet_copy_props(converted.get(), packet.get()) < 0) {
        return {};
    }
    std::memcpy(converted->data, out.data(), out.size());
    return converted;
}

// Advances the input and does not rewind it. The parameters change only on success.
bool fillAdtsConfig(FileInput& input, int streamIndex, AVCodecParameters* parameters) {
    const AVStream* stream = input.stream(static_cast<unsigned>(streamIndex));
    if (stream == nullptr) return false;
    PacketForm form;
    form.open(parameters, parameters, stream->time_base);
    // Packets of other streams and retried reads count towards the bound too, so the loop ends
    // even if the stream stays silent.
    for (int i = 0; i < kConfigSearchPackets; ++i) {
        PacketPtr packet = input.read();
        if (!packet) {
            if (input.afterEmptyRead() == ReadOutcome::Retry) continue;
            return false;
        }
        if (packet->stream_index != streamIndex) continue;
        if (!isAdtsFrame(parameters, *packet)) return false;
        if (!form.convert(std::move(packet)) || form.audioConfig().empty()) return false;
        const std::vector<uint8_t>& config = form.audioConfig();
        // FFmpeg's readers may run past the end of extradata, so zeroed padding follows it and is
        // not counted in extradata_size.
        auto* extradata =
            static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (extradata == nullptr) return false;
        std::memcpy(extradata, config.data(), config.size());
        av_freep(&parameters->extradata);
        parameters->extradata = extradata;
        parameters->extradata_size = static_cast<int>(config.size());
        return true;
    }
    return false;
}

}  // namespace tessara
