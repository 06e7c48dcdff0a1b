// The camera's sensor-shift values: four 32-bit words per frame, the bits of a quaternion's
// floats (w, x, y, z) combined by exclusive or with the camera's 14-character serial (padded
// with two zero bytes to four little-endian words). Restoring needs only the container: the
// serial travels in its stream part. Results come out as (x, y, z, w).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "assemble.pb.h"

namespace sensor_shift {

// The serial block's four words, or false when the container has no 14-byte serial.
inline bool serialWords(const assemble::ProductMeta& c, uint32_t words[4]) {
    if (!c.has_stream_meta() || !c.stream_meta().has_camera_stream_meta()) return false;
    const assemble::StreamMetaOfCamera& cam = c.stream_meta().camera_stream_meta();
    if (!cam.has_device_sn() || cam.device_sn().device_sn().size() != 14) return false;
    uint8_t block[16] = {};
    std::memcpy(block, cam.device_sn().device_sn().data(), 14);
    std::memcpy(words, block, 16);  // host order (little-endian)
    return true;
}

inline double restore(uint32_t stored, uint32_t serialWord) {
    const uint32_t bits = stored ^ serialWord;
    float f;
    std::memcpy(&f, &bits, 4);
    return double(f);
}

// (x, y, z, w) from four values stored as (w, x, y, z).
inline std::vector<double> decode(const google::protobuf::RepeatedField<uint32_t>& e, const uint32_t s[4]) {
    return {restore(e.Get(1), s[1]), restore(e.Get(2), s[2]), restore(e.Get(3), s[3]), restore(e.Get(0), s[0])};
}

}  // namespace sensor_shift
