// The camera metadata of a synthetic recording: what the stabilized road reads, made to describe
// the camera make-clip renders.
//
// - Lens calibration: each lens an ideal equidistant fisheye (model 8, no distortion) on a
//   3841-unit calibration image whose circle reaches thetaMax, mounted as the lens model places it
//   (CameraAxes.h).
// - IMU attitudes: the camera rotation of every IMU sample expressed in the IMU's axes
//   (CameraAxes.h).
// - Timing: a 1 kHz IMU, one block of samples per frame (from the frame's vertical sync to the
//   next), the previous block and the next one; a sensor read out so fast (1 ns per row) that every
//   row sees the frame's rotation; the exposure of 1/120 s. A frame is rendered under the rotation
//   of the instant at which the road takes its attitude: the middle row's mid-exposure.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "CameraAxes.h"
#include "ClipWriter.h"
#include "test_samples.h"

namespace camerameta {

// ---- calibration and timing ---------------------------------------------------------------------

constexpr int kCalibrationSize = 3841;  // calibration image units (3840 between the edge pixels)
constexpr float kTemperature = 40.f;    // calibration and sensor temperature: no focal correction

// `halfFrames`: the flat-view modes' frames, the upper half of the lens image turned by 180 degrees
// (the image centre on the top edge, half the calibration height).
pano_samples::LensCalibration lensCalibration(int lens, bool halfFrames = false);

struct Timing {
    int imuRate = 1000;  // Hz; IMU sample j is taken at j ms
    int itd = 267;       // history start to the first row, in eighths of a millisecond
    int lro = 1;         // row read-out, ns per sensor row
    int sensorWidth = 2880, sensorHeight = 2880;
    int exposureNum = 1, exposureDen = 120;  // exposure time in seconds
    int vsyncPos = 8;                        // vertical sync at the end of the IMU period
    int startMs = 40;                        // vertical sync of frame 0 (room for its history block)
};

// The vertical sync of frame k (its block's first sample), in ms, at frameRateNum/frameRateDen.
int64_t vsyncMs(int frame, int frameRateNum, int frameRateDen, const Timing& t = {});
// The instant (ms on the IMU's clock) whose attitude the road takes for frame k.
double frameInstantMs(int frame, int frameRateNum, int frameRateDen, const Timing& t = {});

// ---- motion and samples -------------------------------------------------------------------------

// Camera rotation (world = R * camera) at a time in ms after frame 0's instant.
using Motion = std::function<lens::Mat3(double ms)>;

// A deterministic hand-held shake: yaw, pitch and roll oscillating by up to `amplitudeDeg`
// (sums of slow sines of different frequencies), on top of a steady yaw of `yawDegPerSecond`.
Motion shakeMotion(double amplitudeDeg, double yawDegPerSecond = 0);

// One metadata sample per frame ("ZORV 360" model): frame k's attitude blocks sample `motion` at
// every IMU sample; the first sample carries the clip and stream parts (calibration of both
// lenses, sensor timing, video description).
std::vector<std::string> frameSamples(int frames, int lensWidth, int frameRateNum, int frameRateDen,
                                      const Motion& motion, const Timing& t = {}, bool halfFrames = false);

// A metadata track of those samples, one per frame at the video's rate.
makeclip::MetadataTrack track(const std::vector<std::string>& samples, int frameRateNum, int frameRateDen,
                              const std::string& entry = "zvqa");

// The rotation frame k is rendered under: the motion at the frame's instant (frameInstantMs),
// counted from frame 0's. A clip rendered under it shows the same pictures whether or not its
// camera metadata is written.
std::function<lens::Mat3(int frame)> frameRotation(const Motion& motion, int frameRateNum, int frameRateDen,
                                                   const Timing& t = {});

// Renders the clip under `motion` (frameRotation) and writes its camera metadata; the samples go
// into two tracks ('zvqa' and 'kpwe', the second camera
// container carrying the second lens's temperatures).
void addCameraMetadata(makeclip::ClipOptions& o, const Motion& motion, const Timing& t = {});

}  // namespace camerameta
