// Camera metadata of the synthetic recordings (see CameraMeta.h).
#include "CameraMeta.h"

#include <algorithm>
#include <cmath>

namespace camerameta {

namespace ps = pano_samples;

namespace {

// Degrees-to-radians factor. The shake amplitudes and the steady yaw rate are given in degrees,
// and the lens and rotation helpers take radians.
constexpr double kDeg = lens::kPi / 180.0;
constexpr int kHistorySamples = 33;  // the road's history at 1 kHz: the 33 samples before the sync

}  // namespace

// Builds an ideal fisheye calibration with no distortion terms and identity extrinsics. The focal
// length places thetaMax on the circle edge: half = (3841 - 1) / 2 = 1920, so fx = fy = 1920 /
// 1.7033 ≈ 1127.2 units per radian, with the centre at (1920, 1920).
ps::LensCalibration lensCalibration(int lensIndex, bool halfFrames) {
    ps::LensCalibration c;
    const float half = float(kCalibrationSize - 1) / 2;
    c.fx = c.fy = float(half / lens::kThetaMaxRad);  // equidistant: thetaMax on the circle's edge
    c.cx = c.cy = half;
    c.k = {};
    c.width = c.height = float(kCalibrationSize);
    // A half frame keeps only the rows above the centre, 3840 / 2 + 1 = 1921 of them, and puts the
    // centre row on the top edge (cy = 0), as the 180-degree-turned upper half does.
    if (halfFrames) {
        c.height = float((kCalibrationSize - 1) / 2 + 1);
        c.cy = 0;
    }
    const Mounting m = lensMounting(lensIndex, halfFrames);
    c.yaw = float(m.yawDeg);
    c.pitch = float(m.pitchDeg);
    c.roll = float(m.rollDeg);
    // Zero translation and an identity quaternion (w first). Only the yaw, pitch and roll from
    // lensMounting carry the lens placement.
    c.p = {0.f, 0.f};
    c.q = {1.f, 0.f, 0.f, 0.f};
    c.lensModel = 8;
    c.temperature = kTemperature;
    c.camImuExtriQ = imuCameraQuaternion(halfFrames);
    c.camExtriQ = {1, 0, 0, 0};
    return c;
}

// Rounds the frame's start up to a whole IMU millisecond. The 1e-9 keeps an exact product from
// rounding up: at 30 fps, frame 3 gives 100 ms, not 101. At 30000/1001 fps, frame 1 gives
// ceil(33.367) = 34, so its sync is at 74 ms with the default startMs of 40.
int64_t vsyncMs(int frame, int frameRateNum, int frameRateDen, const Timing& t) {
    return t.startMs + int64_t(std::ceil(double(frame) * 1000.0 * frameRateDen / frameRateNum - 1e-9));
}

double frameInstantMs(int frame, int frameRateNum, int frameRateDen, const Timing& t) {
    // From the first history sample: the middle row (959 of 1920) read, plus the delay to the first
    // row, less half the exposure and the sync's place in its IMU period.
    const double middleRowUs = double(t.sensorHeight) * (t.lro * (959.0 / 1920.0)) / 1000.0;
    // Worked with the defaults: the middle row takes 2880 × 959 / 1920 / 1000 ≈ 1.44 µs, the delay
    // is 267 × 125 = 33375 µs, half the exposure is 4166.7 µs, and vsyncPos 8 adds nothing. That
    // totals ≈ 29209.8 µs, so frame 0's instant is 40 − 33 + 29.21 ≈ 36.21 ms.
    const double halfExposureUs = double(t.exposureNum) / t.exposureDen * 1e6 * 0.5;
    const double us = middleRowUs + t.itd * 125.0 - halfExposureUs - 125.0 * (8 - t.vsyncPos);
    return double(vsyncMs(frame, frameRateNum, frameRateDen, t) - kHistorySamples) + us / 1000.0;
}

// Composes the steady yaw on the world side of the oscillation. The three axes use 0.9, 1.4 and
// 1.1 Hz, relative amplitudes 1, 0.8 and 0.9, and nonzero phases, so the rotation at ms = 0 is not
// the identity. The returned function depends only on its time argument.
Motion shakeMotion(double amplitudeDeg, double yawDegPerSecond) {
    return [amplitudeDeg, yawDegPerSecond](double ms) {
        const double s = ms / 1000.0, a = amplitudeDeg * kDeg;
        const double yaw = a * std::sin(2 * lens::kPi * 0.9 * s + 0.4);
        const double pitch = 0.8 * a * std::sin(2 * lens::kPi * 1.4 * s + 1.3);
        const double roll = 0.9 * a * std::sin(2 * lens::kPi * 1.1 * s + 2.2);
        return lens::multiply(lens::rotationYawPitchRoll(yawDegPerSecond * s * kDeg, 0, 0),
                              lens::rotationYawPitchRoll(yaw, pitch, roll));
    };
}

std::vector<std::string> frameSamples(int frames, int lensWidth, int frameRateNum, int frameRateDen,
                                      const Motion& motion, const Timing& t, bool halfFrames) {
    const double fps = double(frameRateNum) / frameRateDen;
    ps::ClipSampleInfo clip = ps::typicalClip(true);
    // The read-out time is the per-row time times the sensor height: 1 ns × 2880 = 2880 ns with
    // the defaults.
    clip.readoutTimeNs = uint64_t(t.lro) * uint64_t(t.sensorHeight);
    clip.lroNs = uint32_t(t.lro);
    clip.itd = t.itd;
    clip.sensorWidth = uint32_t(t.sensorWidth);
    clip.sensorHeight = uint32_t(t.sensorHeight);
    clip.sensorFps = float(fps);
    clip.imuRate = 1000;
    clip.distortion = {0, 0, 0, 0};
    clip.videoWidth = uint32_t(lensWidth);
    clip.videoHeight = uint32_t(halfFrames ? lensWidth / 2 : lensWidth);
    clip.videoFps = float(fps);
    // Lens 0's calibration fills the slave entries and lens 1's the master entries. Each Far11
    // copy equals its plain entry.
    clip.slave = clip.slaveFar11 = lensCalibration(0, halfFrames);
    clip.master = clip.masterFar11 = lensCalibration(1, halfFrames);

    // Attitudes are sampled at (j − t0) ms, the same origin frameRotation uses. This makes the IMU
    // motion and the rendered rotation of each frame come from one time axis.
    const double t0 = frameInstantMs(0, frameRateNum, frameRateDen, t);
    // Samples one attitude per whole millisecond in [fromMs, toMs). The block's timestamp is its
    // first sample's millisecond, and its vsync field is the given frame number.
    auto block = [&](int64_t fromMs, int64_t toMs, int frame) {
        ps::AttitudeBlock b;
        b.timestamp = uint32_t(fromMs);
        b.vsync = uint32_t(frame);
        for (int64_t j = fromMs; j < toMs; ++j) b.attitude.push_back(imuAttitude(motion(double(j) - t0)));
        return b;
    };
    auto vsync = [&](int k) { return vsyncMs(k, frameRateNum, frameRateDen, t); };
    std::vector<std::string> out;
    for (int k = 0; k < frames; ++k) {
        ps::FrameSampleInfo f = ps::typicalFrame(uint64_t(k), fps);
        // The frame's nominal time in µs plus a fixed 1000 µs. At 30 fps, frame 1 gets 33333 +
        // 1000 = 34333.
        f.timestampUs = uint64_t(std::llround(double(k) * 1e6 * frameRateDen / frameRateNum)) + 1000;
        f.deviceTimestampUs = f.timestampUs;
        f.exposureTime = {t.exposureNum, t.exposureDen};
        f.sensorTemperature = kTemperature;
        const int64_t v = vsync(k);
        // The previous block ends at this frame's sync and spans the longer of the 33-sample
        // history and the previous frame's period. For frame 0 at 30 fps, vsync(−1) = 7, so the
        // block covers 7 to 40 ms.
        f.prev = block(v - std::max<int64_t>(kHistorySamples, v - vsync(k - 1)), v, k - 1);
        f.current = block(v, vsync(k + 1), k);
        f.next = block(vsync(k + 1), vsync(k + 2), k + 1);
        f.vsyncPos = uint32_t(t.vsyncPos);
        // Only the first sample carries the clip description (calibrations, sensor timing, video
        // size); later samples pass null.
        out.push_back(ps::buildZyq410Sample(f, k == 0 ? &clip : nullptr));
    }
    return out;
}

// Uses the frame-rate numerator as the timescale and the denominator as each sample's duration, so
// every sample lasts one frame. At 30000/1001 fps, each sample is 1001 ticks of 1/30000 s.
makeclip::MetadataTrack track(const std::vector<std::string>& samples, int frameRateNum, int frameRateDen,
                              const std::string& entry) {
    makeclip::MetadataTrack tr;
    tr.sampleEntry = entry;
    tr.timescale = uint32_t(frameRateNum);
    for (const std::string& s : samples)
        tr.samples.push_back({std::vector<uint8_t>(s.begin(), s.end()), uint32_t(frameRateDen)});
    return tr;
}

std::function<lens::Mat3(int frame)> frameRotation(const Motion& motion, int frameRateNum, int frameRateDen,
                                                   const Timing& t) {
    const double t0 = frameInstantMs(0, frameRateNum, frameRateDen, t);
    // Captures its inputs by value, so the returned function can outlive the arguments. Frame 0
    // always maps to motion(0).
    return [motion, frameRateNum, frameRateDen, t, t0](int n) {
        return motion(frameInstantMs(n, frameRateNum, frameRateDen, t) - t0);
    };
}

void addCameraMetadata(makeclip::ClipOptions& o, const Motion& motion, const Timing& t) {
    const int num = o.frameRateNum, den = o.frameRateDen;
    // The render rotation and the metadata use the same motion and timing, so each frame's picture
    // matches its metadata attitude.
    o.rotation = frameRotation(motion, num, den, t);
    const std::vector<std::string> samples =
        frameSamples(o.frameCount, o.lensWidth, num, den, motion, t, o.lensFrame == makeclip::LensFrame::UpperHalf);
    // The same samples are written into two tracks that differ only in their sample-entry type.
    o.metadataTracks.push_back(track(samples, num, den, "zvqa"));
    o.metadataTracks.push_back(track(samples, num, den, "kpwe"));
}

}  // namespace camerameta
