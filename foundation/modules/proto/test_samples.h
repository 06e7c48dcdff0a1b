// Hand-made metadata samples of both camera models, written straight in the protocol-buffer
// wire form from the schemas' field numbers, without the generated classes.
//
// Two users: the schema tests, which parse these bytes with the generated classes and check
// that every value lands in the field the metadata reader takes it from (so the bytes must not
// be produced by the code under test), and the synthetic-recording tool, which embeds one
// sample per video frame in a metadata track.
//
// How it works: `Wire` appends records (tag = field number << 3 | wire type, then the value)
// to a byte string. Scalar helpers skip default values, as a proto3 writer does, so a sample
// written field by field in ascending order is exactly the canonical serialisation and parsing
// it and serialising it again gives the same bytes. The sample builders then lay out one
// `zyq410.ProductMeta` ("ZORV 360") or `vmx270.ProductMeta` ("DEV EDIVODAZIDO") per frame; the
// first sample of a track also carries the clip and stream parts (calibration, sensor timing).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace pano_samples {

// The enumerator values are the protocol-buffer wire-type numbers that `tag` ORs into the low
// three bits of every record key.
enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

class Wire {
public:
    // Writes base-128 groups, lowest seven bits first, setting the high bit on every byte except
    // the last. For example, 300 becomes 0xAC 0x02. A zero writes the single byte 0x00, and a full
    // 64-bit value takes at most ten bytes.
    static void putVarint(std::string& out, uint64_t v) {
        while (v >= 0x80) {
            out.push_back(char(uint8_t(v) | 0x80));
            v >>= 7;
        }
        out.push_back(char(uint8_t(v)));
    }

    // The key is the field number shifted past the three type bits. For example, field 26 as
    // length-delimited gives (26 << 3) | 2 = 210, which is written as 0xD2 0x01.
    Wire& tag(uint32_t field, WireType type) {
        putVarint(buf_, (uint64_t(field) << 3) | type);
        return *this;
    }
    // Unsigned and bool fields; a negative int32 or enum is sign-extended to ten bytes.
    Wire& u64(uint32_t field, uint64_t v, bool force = false) {
        // Zero is the proto3 default, so it is left out unless `force` is set; this keeps the
        // output identical to a canonical serialisation.
        if (v == 0 && !force) return *this;
        tag(field, kVarint);
        putVarint(buf_, v);
        return *this;
    }
    Wire& i32(uint32_t field, int32_t v, bool force = false) { return u64(field, uint64_t(int64_t(v)), force); }
    Wire& f32(uint32_t field, float v, bool force = false) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        // The test is on the bit pattern, not the float value. So +0.0 is skipped, but -0.0 (sign
        // bit set) is written, as a proto3 writer also treats it as non-default.
        if (bits == 0 && !force) return *this;
        // `force` is passed as true because `fixed32` would otherwise skip the zero pattern that a
        // forced `f32` call has to write.
        return fixed32(field, bits, true);
    }
    Wire& f64(uint32_t field, double v, bool force = false) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        if (bits == 0 && !force) return *this;
        return fixed64(field, bits, true);
    }
    Wire& fixed32(uint32_t field, uint32_t v, bool force = false) {
        if (v == 0 && !force) return *this;
        tag(field, kFixed32);
        // Bytes are emitted least significant first by shifting, so this path gives little-endian
        // output on any host.
        for (int i = 0; i < 4; ++i) buf_.push_back(char(uint8_t(v >> (8 * i))));
        return *this;
    }
    Wire& fixed64(uint32_t field, uint64_t v, bool force = false) {
        if (v == 0 && !force) return *this;
        tag(field, kFixed64);
        for (int i = 0; i < 8; ++i) buf_.push_back(char(uint8_t(v >> (8 * i))));
        return *this;
    }
    Wire& bytes(uint32_t field, std::string_view v, bool force = false) {
        // An empty string or payload is the default and is omitted. A forced call still writes the
        // key followed by a zero length byte.
        if (v.empty() && !force) return *this;
        tag(field, kLengthDelimited);
        // The length prefix is a varint, so payloads of 128 bytes or more get a length of two or
        // more bytes.
        putVarint(buf_, v.size());
        buf_.append(v.data(), v.size());
        return *this;
    }
    // An embedded message is written whenever it is given, also when it is empty.
    Wire& msg(uint32_t field, const Wire& sub) { return bytes(field, sub.buf_, true); }
    Wire& packedVarints(uint32_t field, const std::vector<uint64_t>& values) {
        // A packed repeated field is one length-delimited record whose payload is all values back
        // to back. For example, {20, 10} gives key, 0x02, 0x14, 0x0A. An empty list writes nothing
        // at all, not even an empty record.
        if (values.empty()) return *this;
        std::string payload;
        for (uint64_t v : values) putVarint(payload, v);
        return bytes(field, payload, true);
    }
    Wire& packedFloats(uint32_t field, const std::vector<float>& values) {
        if (values.empty()) return *this;
        // Four bytes per float, copied in host order.
        std::string payload(values.size() * 4, '\0');
        std::memcpy(payload.data(), values.data(), payload.size());  // little-endian host
        return bytes(field, payload, true);
    }
    // Appends bytes as they are, with no key or length, so the caller must supply complete
    // records.
    Wire& raw(std::string_view bytes) {
        buf_.append(bytes.data(), bytes.size());
        return *this;
    }

    // The reference points into the builder's buffer and stays valid only while this `Wire` lives
    // and is not appended to.
    const std::string& str() const { return buf_; }
    bool empty() const { return buf_.empty(); }

private:
    // Holds the serialised records in the order the calls were made. The canonical form therefore
    // depends on callers writing fields in ascending number.
    std::string buf_;
};

// ---------------------------------------------------------------------------------------------
// Values of a sample. Quaternions are w, x, y, z, as the metadata stores them.

using Quat = std::array<float, 4>;

// The defaults already produce output: `lensModel` 8 and both quaternions present. So even a
// default calibration serialises to a non-empty message.
struct LensCalibration {
    float fx = 0, fy = 0, cx = 0, cy = 0;
    std::array<float, 9> k{};  // k1..k9
    float xi = 0, width = 0, height = 0, yaw = 0, pitch = 0, roll = 0;
    std::vector<float> p, q;  // tangential p1, p2; four q values
    float lensModel = 8, temperature = 0;
    // These flags decide whether fields 26 and 28 appear at all. An identity quaternion, by
    // contrast, still writes a one-record sub-message.
    bool hasCamImuExtriQ = true, hasCamExtriQ = true;
    Quat camImuExtriQ{1, 0, 0, 0}, camExtriQ{1, 0, 0, 0};
};

// Used only when a builder is given a clip pointer. It feeds both the clip part (`clipPart`) and
// the stream part, including the four lens calibrations.
struct ClipSampleInfo {
    // clip header
    std::string protoFileName, libraryVersion = "02.01.07", productVersion = "01.00.00";
    std::string productSn, firmwareVersion, productName;
    uint64_t clipTimestamp = 0;
    // sensor timing and clip values
    uint64_t readoutTimeNs = 0;
    uint32_t lroNs = 0;
    int32_t itd = 0;
    uint32_t sensorWidth = 0, sensorHeight = 0;
    float sensorFps = 0;
    uint32_t imuRate = 0;
    int32_t eisStatus = 0;
    std::vector<float> distortion;
    float digitalFocalLength = 0;
    // `clipPart` writes this only for zyq410. On vmx270 the per-frame `frameFNumber` carries it
    // instead.
    std::vector<uint64_t> fNumber;  // zyq410 only (per frame on vmx270)
    uint32_t videoStreams = 2, audioStreams = 1;
    // stream part
    uint32_t videoWidth = 0, videoHeight = 0;
    float videoFps = 0;
    int32_t fovType = 0, colorMode = 0, extriLensMode = 0;
    // Each of `slave` and `master` is serialised twice by `panoDewarpParams`, so the near and far
    // entries carry identical bytes.
    LensCalibration slave, master;            // native_refine (1, 2) and native_refine_far (3, 4)
    LensCalibration slaveFar11, masterFar11;  // native_refine_far_11 (17, 18)
    // Read only by `buildVmx270Sample`, in the camera block of its stream part.
    std::string deviceSn;                     // vmx270: camera stream part, 14 characters
};

// Each quaternion in `attitude` becomes its own repeated field-3 record. An empty list writes
// none, but the block's other fields still appear.
struct AttitudeBlock {
    uint32_t timestamp = 0, vsync = 0;
    std::vector<Quat> attitude;
    float offset = 0;
};

struct FrameSampleInfo {
    uint64_t seq = 0, timestampUs = 0, deviceTimestampUs = 0;
    // Written as packed varints through `asVarints`, so a negative entry would take ten bytes.
    std::vector<int32_t> exposureTime{1, 120};
    float iso = 100, sensorTemperature = 40, digitalZoom = 1;
    uint32_t whiteBalanceCct = 5500;
    // These become fields 1, 2 and 3 of the multi-attitude message, in that order.
    AttitudeBlock current, prev, next;
    uint32_t vsyncPos = 4;
    // zyq410
    float adrcGain = 1;
    std::array<std::array<float, 2>, 4> trackBox{};  // tl, tr, bl, br
    float latitudeDeg = 0, longitudeDeg = 0;
    int32_t altitudeMm = 0, gpsStatus = 0;
    std::array<float, 3> velocity{};
    // vmx270
    uint32_t activeWidthUm = 0, activeHeightUm = 0;
    std::vector<uint64_t> shift, shiftWithRoll, shiftWithoutRoll, shiftOnlyYaw;
    uint32_t shiftCtrlType = 0;
    std::array<float, 4> liveViewHfov{};
    std::vector<int32_t> focalLength;
    std::vector<uint64_t> frameFNumber;
    std::array<int32_t, 3> droneAttitude{};  // pitch, roll, yaw in tenths of a degree
    float relativeAltitudeMm = 0;
    // Passed to `u64`, so false is omitted and true is written as the varint 1.
    bool relativeAltitudeValid = false;
    uint32_t batteryPercent = 0;
    // `belowDistCm` is written as the raw 32-bit pattern of a fixed32 field. `faiDeg` is written
    // as a sign-extended varint.
    int32_t belowDistCm = 0, faiDeg = 0;
};

// ---------------------------------------------------------------------------------------------
// Library messages (field numbers of qpxn_library.proto).

inline Wire quaternion(const Quat& q) {
    // Zero components are skipped. The identity {1, 0, 0, 0} therefore encodes as one record: key
    // 13 (field 1, fixed32) and four bytes.
    Wire w;
    w.f32(1, q[0]).f32(2, q[1]).f32(3, q[2]).f32(4, q[3]);
    return w;
}

// Fields go out in ascending number. The coefficients are split: k1..k4 take fields 5..8 and
// k5..k9 take 15..19. Fields 22, 23 and 27 are not written.
inline Wire dewarpParams(const LensCalibration& c) {
    Wire w;
    w.f32(1, c.fx).f32(2, c.fy).f32(3, c.cx).f32(4, c.cy);
    for (int i = 0; i < 4; ++i) w.f32(5 + i, c.k[i]);  // k1..k4
    w.f32(9, c.xi).f32(10, c.width).f32(11, c.height);
    w.f32(12, c.yaw).f32(13, c.pitch).f32(14, c.roll);
    // i = 4 maps to field 15 and i = 8 to field 19.
    for (int i = 4; i < 9; ++i) w.f32(15 + (i - 4), c.k[i]);  // k5..k9 are 15..19
    w.packedFloats(20, c.p).packedFloats(21, c.q);
    w.f32(24, c.lensModel).f32(25, c.temperature);
    if (c.hasCamImuExtriQ) w.msg(26, quaternion(c.camImuExtriQ));
    if (c.hasCamExtriQ) w.msg(28, quaternion(c.camExtriQ));
    return w;
}

// Calls `dewarpParams` again for each field instead of reusing one encoding. The resulting bytes
// are the same, because the function depends only on its input.
inline Wire panoDewarpParams(const ClipSampleInfo& c) {
    Wire w;
    w.msg(1, dewarpParams(c.slave)).msg(2, dewarpParams(c.master));
    w.msg(3, dewarpParams(c.slave)).msg(4, dewarpParams(c.master));
    w.msg(17, dewarpParams(c.slaveFar11)).msg(18, dewarpParams(c.masterFar11));
    return w;
}

// Fields 4, 7 and 8 of the header are not written. Empty strings and a zero timestamp drop out
// through the default skipping.
inline Wire clipMetaHeader(const ClipSampleInfo& c) {
    Wire w;
    w.bytes(1, c.protoFileName).bytes(2, c.libraryVersion).bytes(3, c.productVersion);
    w.bytes(5, c.productSn).bytes(6, c.firmwareVersion);
    w.u64(9, c.clipTimestamp).bytes(10, c.productName);
    return w;
}

// Produces a message holding exactly one embedded-message record, which is written even when
// `inner` is empty.
inline Wire single(uint32_t field, const Wire& inner) { return Wire().msg(field, inner); }

// Field 2 is always 1. A zero `subType`, `frequency` or `ts` is omitted, so the IMU header
// (sub-type 0) has no field 3.
inline Wire deviceHeader(uint32_t id, uint32_t subType, std::string_view name, float frequency, uint64_t ts) {
    Wire w;
    w.u64(1, id).u64(2, 1 /* physical */).u64(3, subType).bytes(4, name).f32(5, frequency).u64(6, ts);
    return w;
}

inline Wire deviceAttitude(const AttitudeBlock& b) {
    Wire w;
    w.u64(1, b.timestamp).u64(2, b.vsync);
    // Embedded messages cannot be packed, so each attitude gets its own key and length prefix.
    for (const Quat& q : b.attitude) w.msg(3, quaternion(q));
    w.f32(4, b.offset);
    return w;
}

inline Wire deviceMultiAttitude(const FrameSampleInfo& f) {
    Wire w;
    w.msg(1, deviceAttitude(f.current)).msg(2, deviceAttitude(f.prev)).msg(3, deviceAttitude(f.next));
    return w;
}

inline Wire frameMetaHeader(const FrameSampleInfo& f) {
    Wire w;
    w.u64(1, f.seq).u64(2, f.timestampUs);
    return w;
}

// Each value is widened through `int64_t` so that negatives are sign-extended, as the proto int32
// encoding expects. For example, -1 becomes 0xFFFFFFFFFFFFFFFF.
inline std::vector<uint64_t> asVarints(const std::vector<int32_t>& v) {
    std::vector<uint64_t> out;
    for (int32_t x : v) out.push_back(uint64_t(int64_t(x)));
    return out;
}

inline Wire clipPart(const ClipSampleInfo& c, bool zyq) {
    // The two models number the clip part differently from field 6 on.
    const uint32_t nDfl = zyq ? 8 : 6, nEis = zyq ? 9 : 7, nImu = zyq ? 10 : 8, nFps = zyq ? 11 : 9,
                   nItd = zyq ? 12 : 10, nLro = zyq ? 13 : 11, nRes = zyq ? 14 : 12;
    // For both models the numbers rise in the order written (zyq410 uses 8..15 after 5, vmx270
    // uses 6..12), so the clip part stays in canonical order.
    Wire w;
    w.msg(1, clipMetaHeader(c));
    // With the defaults 2 and 1, both counts are present.
    w.msg(2, Wire().u64(1, c.videoStreams).u64(2, c.audioStreams));
    w.msg(3, Wire().packedFloats(1, c.distortion));
    w.msg(4, Wire().u64(1, c.readoutTimeNs));
    // Even a sub-message with all default values is still present: the key plus a zero length
    // byte.
    w.msg(5, Wire());  // read direction TOP_LEFT
    w.msg(nDfl, Wire().f32(1, c.digitalFocalLength));
    w.msg(nEis, Wire().i32(1, c.eisStatus));
    w.msg(nImu, Wire().u64(1, c.imuRate));
    w.msg(nFps, Wire().f32(1, c.sensorFps));
    w.msg(nItd, Wire().i32(1, c.itd));
    w.msg(nLro, Wire().u64(1, c.lroNs));
    w.msg(nRes, Wire().u64(1, c.sensorWidth).u64(2, c.sensorHeight));
    // An empty `fNumber` list still writes field 15, as an empty message, because `msg` always
    // writes.
    if (zyq) w.msg(15, Wire().packedVarints(1, c.fNumber));
    return w;
}

inline Wire videoStreamMeta(const ClipSampleInfo& c) {
    Wire w;
    w.u64(1, c.videoWidth).u64(2, c.videoHeight).f32(3, c.videoFps);
    return w;
}

// ---------------------------------------------------------------------------------------------
// zyq410.ProductMeta: clip (1), stream (2), one frame (3).

inline std::string buildZyq410Sample(const FrameSampleInfo& f, const ClipSampleInfo* clip = nullptr) {
    Wire sample;
    if (clip) {
        sample.msg(1, clipPart(*clip, true));
        Wire stream;
        // `u64(1, 0)` writes nothing, so the stream header holds only field 3.
        stream.msg(1, Wire().u64(1, 0).bytes(3, "video"));
        stream.msg(3, videoStreamMeta(*clip));
        stream.msg(4, Wire().i32(1, clip->colorMode));
        stream.msg(5, Wire().i32(1, clip->fovType));
        stream.msg(6, panoDewarpParams(*clip));
        stream.msg(7, Wire().i32(1, clip->extriLensMode));
        sample.msg(2, stream);
    }
    Wire camera;
    // The header timestamp comes from the device clock, not from `timestampUs`. In `typicalFrame`
    // the two are set equal.
    camera.msg(1, deviceHeader(1, 1 /* camera body */, "camera", 0, f.deviceTimestampUs));
    // ISO is written into both field 2 and field 3.
    camera.msg(2, Wire().f32(1, f.iso));
    camera.msg(3, Wire().f32(1, f.iso));
    camera.msg(4, Wire().packedVarints(1, asVarints(f.exposureTime)));
    camera.msg(5, Wire().f32(1, f.digitalZoom));
    camera.msg(6, Wire().u64(1, f.whiteBalanceCct));
    camera.msg(7, Wire());
    camera.msg(8, Wire());
    // Takes the first attitude of the current block, or identity when the block is empty, so field
    // 9 is always present.
    camera.msg(9, quaternion(f.current.attitude.empty() ? Quat{1, 0, 0, 0} : f.current.attitude.front()));
    // With zero skipped, fields 2 and 3 produce no records. Only field 4 with -9.8 is written.
    camera.msg(10, Wire().f32(2, 0).f32(3, 0).f32(4, -9.8f));
    camera.msg(11, Wire());
    camera.msg(12, Wire());
    Wire box;
    // The four corners become fields 1..4 in `trackBox` order, each with x in field 1 and y in
    // field 2. A corner at (0, 0) becomes an empty message.
    for (int i = 0; i < 4; ++i) box.msg(1 + i, Wire().f32(1, f.trackBox[i][0]).f32(2, f.trackBox[i][1]));
    camera.msg(14, box);
    // Field 6 carries the gain and field 8 the constant mode 1. Fields 1..5 and 7 are not written.
    camera.msg(15, Wire().f32(6, f.adrcGain).u64(8, 1 /* AE_MODE_ON */));
    camera.msg(16, Wire().f32(1, f.sensorTemperature));
    camera.msg(17, Wire().packedVarints(1, {24}));

    Wire imu;
    // The IMU uses device id 2 and the same timestamp source as the camera.
    imu.msg(1, deviceHeader(2, 0, "imu", 0, f.deviceTimestampUs));
    imu.msg(2, deviceMultiAttitude(f));
    imu.msg(3, Wire().u64(1, f.vsyncPos));

    Wire gps;
    // The float degrees are widened to double. The stored double keeps the float's rounding:
    // 22.5431f does not widen to exactly 22.5431.
    gps.msg(1, Wire().u64(1, 1 /* UNIT_DEG */).f64(2, f.latitudeDeg).f64(3, f.longitudeDeg));
    // Altitude and status sit directly in the GPS message after sub-message 1. A zero status is
    // omitted.
    gps.i32(2, f.altitudeMm).i32(3, f.gpsStatus);
    Wire gimbal;
    gimbal.msg(1, deviceHeader(3, 3 /* gimbal */, "gimbal", 0, f.deviceTimestampUs));
    gimbal.msg(2, gps);
    gimbal.msg(3, Wire().f32(1, f.velocity[0]).f32(2, f.velocity[1]).f32(3, f.velocity[2]));

    Wire frame;
    frame.msg(1, frameMetaHeader(f));
    frame.msg(2, camera);
    frame.msg(3, imu);
    frame.msg(4, gimbal);
    sample.msg(3, frame);
    // Returns a copy of the buffer. Only the fields given `force` or non-default values appear in
    // it.
    return sample.str();
}

// ---------------------------------------------------------------------------------------------
// vmx270.ProductMeta: clip (1), stream (2) with the camera part, one frame (3).

inline std::string buildVmx270Sample(const FrameSampleInfo& f, const ClipSampleInfo* clip = nullptr) {
    Wire sample;
    if (clip) {
        sample.msg(1, clipPart(*clip, false));
        Wire cam;
        // The clip-level camera header has timestamp 0, so its field 6 is omitted.
        cam.msg(1, deviceHeader(1, 1, "camera", 0, 0));
        // The hardware version is a constant; only the firmware version comes from the clip.
        cam.msg(2, Wire().bytes(1, "HW1.0").bytes(2, clip->firmwareVersion));
        cam.msg(3, Wire().bytes(1, clip->deviceSn));
        cam.msg(4, Wire().i32(1, clip->colorMode));
        cam.msg(5, Wire());
        cam.msg(6, Wire());
        Wire stream;
        stream.msg(1, Wire().u64(1, 0).bytes(3, "video"));
        stream.msg(2, cam);
        stream.msg(3, videoStreamMeta(*clip));
        stream.msg(4, Wire().i32(1, clip->fovType));
        stream.msg(5, panoDewarpParams(*clip));
        sample.msg(2, stream);
    }
    Wire camera;
    camera.msg(1, deviceHeader(1, 1, "camera", 0, f.deviceTimestampUs));
    camera.msg(2, Wire().f32(1, f.iso));
    camera.msg(3, Wire().f32(1, f.iso));
    camera.msg(4, Wire().packedVarints(1, asVarints(f.exposureTime)));
    camera.msg(5, Wire().f32(1, f.digitalZoom));
    camera.msg(6, Wire().u64(1, f.whiteBalanceCct));
    camera.msg(7, Wire());
    camera.msg(8, Wire().f32(1, 0.5f));
    // The white-balance value is written a second time, in field 9.
    camera.msg(9, Wire().u64(1, f.whiteBalanceCct));
    camera.msg(10, Wire().packedVarints(1, asVarints(f.focalLength)));
    // Fields 8, 11 and 15 hold constants that do not come from `f`.
    camera.msg(11, Wire().f32(1, 120.f));
    camera.msg(12, Wire().f32(1, f.sensorTemperature));
    camera.msg(13, Wire().u64(1, f.activeWidthUm).u64(2, f.activeHeightUm));
    camera.msg(14, Wire().packedVarints(1, f.frameFNumber));
    camera.msg(15, Wire().f32(1, 1.f));
    Wire shift;
    // Each list becomes its own packed record, and an empty list is left out. For example,
    // `shiftWithRoll` entries above 2^28 take five bytes each.
    shift.packedVarints(1, f.shift).packedVarints(2, f.shiftWithRoll);
    shift.packedVarints(3, f.shiftWithoutRoll).packedVarints(4, f.shiftOnlyYaw);
    shift.u64(5, f.shiftCtrlType);
    camera.msg(16, shift);
    camera.msg(17, Wire());
    camera.msg(
        18,
        Wire().f32(1, f.liveViewHfov[0]).f32(2, f.liveViewHfov[1]).f32(3, f.liveViewHfov[2]).f32(4, f.liveViewHfov[3]));

    Wire imu;
    imu.msg(1, deviceHeader(2, 0, "imu", 0, f.deviceTimestampUs));
    imu.msg(2, deviceMultiAttitude(f));
    imu.msg(3, Wire().u64(1, f.vsyncPos));

    Wire gps;
    gps.msg(1, Wire().u64(1, 1 /* UNIT_DEG */).f64(2, f.latitudeDeg).f64(3, f.longitudeDeg));
    gps.i32(2, f.altitudeMm).i32(3, f.gpsStatus);
    Wire drone;
    drone.msg(1, deviceHeader(4, 2 /* drone */, "drone", 0, f.deviceTimestampUs));
    drone.msg(2, Wire().f32(1, f.velocity[0]).f32(2, f.velocity[1]).f32(3, f.velocity[2]));
    drone.msg(3, Wire().i32(1, f.droneAttitude[0]).i32(2, f.droneAttitude[1]).i32(3, f.droneAttitude[2]));
    drone.msg(4, gps);
    // The float altitude goes in field 1 and the validity bool in field 2, as a varint 0 or 1 (0
    // is omitted).
    drone.msg(5, Wire().f32(1, f.relativeAltitudeMm).u64(2, f.relativeAltitudeValid));
    // A fixed32 field, so 87 takes four bytes. Zero is omitted because `force` is not set.
    drone.msg(6, Wire().fixed32(1, f.batteryPercent));
    drone.msg(7, Wire().i32(1, 7 /* CAM_COMMAND_MODE_GPS_NORMAL */));
    // The cast keeps the two's-complement bits. For example, -5 becomes 0xFFFFFFFB, written as FB
    // FF FF FF.
    drone.msg(8, Wire().i32(1, 1).fixed32(2, uint32_t(f.belowDistCm)));
    // A negative angle such as -90 is sign-extended to a ten-byte varint.
    drone.msg(9, Wire().i32(1, f.faiDeg));

    Wire frame;
    frame.msg(1, frameMetaHeader(f));
    frame.msg(2, camera);
    frame.msg(3, imu);
    frame.msg(4, drone);
    sample.msg(3, frame);
    return sample.str();
}

// ---------------------------------------------------------------------------------------------
// Plausible values: a 5.7K dual-fisheye camera at 30 fps with a 1 kHz IMU.

inline LensCalibration typicalLens(bool master, float temperature = 38.5f) {
    // The master lens gets small offsets and a 180-degree yaw, so the two lenses of each pair
    // differ in every written field.
    LensCalibration c;
    c.fx = 1082.4f + (master ? 1.3f : 0.f);
    c.fy = 1082.1f + (master ? 1.1f : 0.f);
    c.cx = 1920.f + (master ? 2.5f : -3.f);
    c.cy = 1920.f + (master ? -1.5f : 4.f);
    c.k = {0.0231f, -0.0042f, 0.0011f, -0.0002f, 0.00003f, 0, 0, 0, 0};
    c.width = 3840;
    c.height = 3840;
    c.yaw = master ? 180.f : 0.f;
    c.pitch = 0.2f;
    c.roll = -0.1f;
    c.p = {0.0004f, -0.0003f};
    c.q = {1.f, 0.f, 0.f, 0.f};
    c.lensModel = 8;
    c.temperature = temperature;
    // In w, x, y, z order, {0, 0, 1, 0} is a 180-degree rotation about y, matching the master's
    // yaw of 180.
    c.camImuExtriQ = master ? Quat{0.f, 0.f, 1.f, 0.f} : Quat{1.f, 0.f, 0.f, 0.f};
    c.camExtriQ = c.camImuExtriQ;
    return c;
}

inline ClipSampleInfo typicalClip(bool zyq410) {
    ClipSampleInfo c;
    // The clip header's name, product and serial strings differ per model. The remaining values
    // are shared.
    c.protoFileName = zyq410 ? "qpxn_zyq410.proto" : "qpxn_tolva2_vmx270.proto";
    c.productName = zyq410 ? "ZORV 360" : "DEV EDIVODAZIDO";
    c.productSn = zyq410 ? "ZV360A0012345" : "DV270B0067890";
    c.firmwareVersion = "01.02.0345";
    c.clipTimestamp = 1767225600000000ull;
    c.readoutTimeNs = 16500000;
    c.lroNs = 4297;
    c.itd = 40;
    c.sensorWidth = 3840;
    c.sensorHeight = 3840;
    c.sensorFps = 30.f;
    c.imuRate = 1000;
    c.eisStatus = 1;
    c.distortion = {0.0231f, -0.0042f, 0.0011f, -0.0002f};
    c.digitalFocalLength = 6.7f;
    // Left empty for vmx270, so `clipPart` would write an empty field 15 if it were called with
    // zyq set to true.
    if (zyq410) c.fNumber = {20, 10};
    c.videoWidth = 3840;
    c.videoHeight = 3840;
    c.videoFps = 29.97f;
    c.fovType = 3;
    c.colorMode = 9;
    c.extriLensMode = 0;
    c.slave = typicalLens(false);
    c.master = typicalLens(true);
    c.slaveFar11 = typicalLens(false, 39.f);
    c.masterFar11 = typicalLens(true, 39.f);
    // This 14-character serial is written only by the vmx270 builder. The zyq410 builder ignores
    // it.
    c.deviceSn = "DV270B00678901";  // 14 characters
    return c;
}

// Frame i of a clip at `fps`, with `imuPerFrame` attitudes per block, turning slowly about y.
inline FrameSampleInfo typicalFrame(uint64_t i, double fps = 30.0, int imuPerFrame = 33) {
    FrameSampleInfo f;
    f.seq = i;
    // Rounded to whole microseconds, then shifted by 1000. For example, i = 30 at 30 fps gives
    // 1,001,000, and i = 1 at 29.97 fps gives 33367 + 1000 = 34367.
    f.timestampUs = uint64_t(std::llround(double(i) * 1e6 / fps)) + 1000;
    f.deviceTimestampUs = f.timestampUs;
    // Cycles through 100, 150, 200 and 250 as i % 4 goes from 0 to 3.
    f.iso = 100.f + float(i % 4) * 50.f;
    f.sensorTemperature = 40.f + 0.01f * float(i);
    auto block = [&](int64_t frame) {
        AttitudeBlock b;
        int64_t us = int64_t(std::llround(double(frame) * 1e6 / fps));
        // The timestamp is in milliseconds, truncated. For example, frame 1 at 30 fps is 33333 µs,
        // which gives 33.
        b.timestamp = uint32_t(us / 1000);
        b.vsync = uint32_t(frame);
        for (int k = 0; k < imuPerFrame; ++k) {
            // The index runs on across blocks, so the angle grows by 0.001 rad per IMU step
            // without jumps between frames. For example, frame 1, k = 0 with 33 per frame gives a
            // = 0.033. So the `prev` block of frame i equals the `current` block of frame i - 1.
            double a = 0.001 * double(frame * imuPerFrame + k);
            // (cos a/2, 0, sin a/2, 0) is a rotation by a about y, in w, x, y, z order.
            b.attitude.push_back(Quat{float(std::cos(a / 2)), 0.f, float(std::sin(a / 2)), 0.f});
        }
        b.offset = 0.25f;
        return b;
    };
    f.current = block(int64_t(i));
    f.prev = block(int64_t(i) - 1);
    f.next = block(int64_t(i) + 1);
    f.vsyncPos = 4;
    f.adrcGain = 1.5f;
    // The corners are given in the tl, tr, bl, br order that the builder writes as fields 1..4.
    f.trackBox = {{{0.25f, 0.25f}, {0.75f, 0.25f}, {0.25f, 0.75f}, {0.75f, 0.75f}}};
    f.latitudeDeg = 22.5431f;
    f.longitudeDeg = 113.9507f;
    f.altitudeMm = 35200;
    f.velocity = {0.5f, 0.f, -0.25f};
    f.activeWidthUm = 6400;
    f.activeHeightUm = 6400;
    f.shift = {0x3F800000u, 1u, 2u, 3u};
    f.shiftWithRoll = {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u};
    f.shiftWithoutRoll = {5u, 6u, 7u, 8u};
    f.shiftOnlyYaw = {9u, 10u, 11u, 12u};
    f.shiftCtrlType = 2;
    f.liveViewHfov = {90.f, 120.f, 0.5f, 1.777f};
    f.focalLength = {67, 10};
    f.frameFNumber = {20, 10};
    // In tenths of a degree this is -1.5, 0.3 and 179.5. The negative pitch exercises the
    // sign-extended varint.
    f.droneAttitude = {-15, 3, 1795};
    f.relativeAltitudeMm = 12000.f;
    f.relativeAltitudeValid = true;
    f.batteryPercent = 87;
    // A negative distance exercises the two's-complement fixed32 path in the vmx270 drone block.
    f.belowDistCm = -5;
    f.faiDeg = -90;
    return f;
}

}  // namespace pano_samples
