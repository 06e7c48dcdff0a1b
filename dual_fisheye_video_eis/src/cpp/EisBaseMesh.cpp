// Lens meshes of the stabilization object: plain and rolling-shutter corrected.
//
// A mesh holds, for every node (row i, column j) of a wGridForPano x hGridForPano equirectangular
// grid, the position (u, v) in the lens's calibration image (normalised by width - 1 and
// height - 1) at which that panorama direction is seen. Steps per node:
//   1. the unit-sphere direction of the node (row 0 is (0, -1, 0), columns run from longitude -pi
//      to +pi), optionally with its polar angle remapped by a lens table (protective lenses);
//   2. the lens mounting rotation, then a per-row rotation (identity for plain meshes; for the
//      rolling-shutter meshes the rotation of the sensor slice in which the node lands);
//   3. the camera model: 5 unified model with radial and tangential distortion, or 8 fisheye
//      with an odd polynomial; focal lengths scaled by the sensor temperature.
// Camera 00 fills the upper 65 % of the rows, camera 01 the lower 65 %.
// The rolling-shutter mesh first projects without correction, reads each node's sensor row from
// its v, and re-projects through that row's rotation in one or three refinement passes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "EisBase.h"

namespace DARAREZEVARURADEVOV {

namespace {

constexpr float kPiF = 3.1415927f;
// Double-precision pi, used only for remapNode's conversions between degrees and radians.
constexpr double kPiLens = 3.141592653;

// Input angles of the lens tables: 0, 1, ..., 120 degrees.
const std::vector<float>& lensTableIn() {
    // Built once, on the first call, as a function-local static; entry i holds i degrees, so the
    // input table covers 0 to 120 in 121 entries, matching the length of every output table.
    static const std::vector<float> table = [] {
        std::vector<float> t(121);
        for (int i = 0; i <= 120; ++i) t[i] = static_cast<float>(i);
        return t;
    }();
    return table;
}

// Protective lens: remapped polar angle (degrees) for each input angle.
const std::vector<float> kLensTable1 = {
    0.0f,       1.0240166f, 2.0479696f, 3.0717962f, 4.095434f,  5.1188245f, 6.141908f,  7.1646314f, 8.186942f,
    9.208793f,  10.23014f,  11.250943f, 12.271169f, 13.290785f, 14.309767f, 15.328094f, 16.345749f, 17.36272f,
    18.379002f, 19.39459f,  20.409487f, 21.423695f, 22.437225f, 23.45009f,  24.462301f, 25.473877f, 26.484838f,
    27.495207f, 28.505005f, 29.51426f,  30.522997f, 31.531242f, 32.539024f, 33.54638f,  34.553326f, 35.5599f,
    36.56613f,  37.57205f,  38.577682f, 39.583065f, 40.588226f, 41.593193f, 42.598f,    43.602673f, 44.607243f,
    45.611736f, 46.616188f, 47.620625f, 48.625076f, 49.629574f, 50.634144f, 51.6388f,   52.6437f,   53.65005f,
    54.653652f, 55.659172f, 56.664776f, 57.67072f,  58.676968f, 59.68357f,  60.69056f,  61.69797f,  62.705837f,
    63.71419f,  64.723076f, 65.73252f,  66.74257f,  67.75326f,  68.764626f, 69.77671f,  70.78956f,  71.803215f,
    72.81771f,  73.8331f,   74.84942f,  75.86672f,  76.885056f, 77.904465f, 78.924995f, 79.9467f,   80.969635f,
    81.99385f,  83.019394f, 84.046326f, 85.0747f,   86.104576f, 87.13601f,  88.169075f, 89.203804f, 90.24032f,
    91.278496f, 92.31906f,  93.35756f,  94.40473f,  95.451416f, 96.499794f, 97.55046f,  98.60415f,  99.65646f,
    101.0f,     102.0f,     103.0f,     104.0f,     105.0f,     106.0f,     107.0f,     108.0f,     109.0f,
    110.0f,     111.0f,     112.0f,     113.0f,     114.0f,     115.0f,     116.0f,     117.0f,     118.0f,
    119.0f,     120.0f,     121.0f,     122.0f};

// The two underwater housings' tables, linear between their measured angles and whole degrees
// at the outer end.
std::vector<float> tableThroughKnots(const std::vector<std::pair<int, float>>& knots) {
    // The knots must start at index 0 and end at index 120 for all 121 entries to be written; any
    // entry outside the knots stays 0. Example: between {1, 1.2249235} and {10, 11.973599}, entry
    // 5 is 1.2249235 + 10.7486755 * 4 / 9 ≈ 6.0021.
    std::vector<float> t(121);
    // Written as k + 1 < size so that an empty knot list does not wrap the unsigned size; with
    // fewer than two knots the loop never runs and the table is all zeros.
    for (size_t k = 0; k + 1 < knots.size(); ++k) {
        const auto [i0, v0] = knots[k];
        const auto [i1, v1] = knots[k + 1];
        // Each inner knot is written twice, as the end of one segment and the start of the next,
        // with the same value both times.
        for (int i = i0; i <= i1; ++i) t[i] = v0 + (v1 - v0) * static_cast<float>(i - i0) / static_cast<float>(i1 - i0);
    }
    return t;
}

// Both housing tables are built on the first call; lensType 2 and 3 pick them, and any other value
// falls back to kLensTable1.
const std::vector<float>& lensTableOut(int lensType) {
    static const std::vector<float> table2 = tableThroughKnots({{0, 0.0f},
                                                                {1, 1.2249235f},
                                                                {10, 11.973599f},
                                                                {30, 32.369843f},
                                                                {45, 45.271862f},
                                                                {60, 57.08f},
                                                                {90, 78.62867f},
                                                                {100, 85.21801f},
                                                                {111, 92.0f},
                                                                {120, 101.0f}});
    static const std::vector<float> table3 = tableThroughKnots({{0, 0.0f},
                                                                {1, 1.0965415f},
                                                                {10, 10.897919f},
                                                                {30, 31.556219f},
                                                                {45, 45.966869f},
                                                                {60, 59.760395f},
                                                                {90, 86.460808f},
                                                                {100, 95.240517f},
                                                                {101, 96.0f},
                                                                {120, 115.0f}});
    if (lensType == 2) return table2;
    if (lensType == 3) return table3;
    return kLensTable1;
}

// The node's polar angle from the lens axis (-y for camera 00, +y for camera 01), remapped.
void remapNode(float* node, int lensType, bool camera00) {
    const float x = node[0], y = node[1], z = node[2];
    // The lens axis is y, so r is the node's distance from that axis and is kept unchanged by the
    // remap.
    const float r = std::sqrt(x * x + z * z);
    if (r == 0.0f) return;  // on the axis: no angle to remap
    // Polar angle in degrees between the node and the lens axis; since r > 0 it lies in (0, 180].
    // Example: node (1, 0, 0) gives 90 for either camera.
    const float t = static_cast<float>(std::atan2(r, camera00 ? -y : y) * 180.0f / kPiLens);
    float t2 = 0.0f;
    // t2 receives the angle from the chosen output table that corresponds to |t| in the input
    // table.
    findThetaOut(std::fabs(t), lensTableIn(), lensTableOut(lensType), t2, 0);
    // Because r > 0 makes t positive, the sign factor is 1 here and tr equals t2.
    const float tr = t / std::fabs(t) * t2;
    // Keeping x and z and setting the axial part to r / tan(tr) gives the node a polar angle of
    // tr, and its length is no longer 1. For tr above 90 degrees the tangent is negative, so the
    // node moves to the other side of the lens plane.
    const float axial = static_cast<float>(r / std::tan(tr / 180.0f * kPiLens));
    node[1] = camera00 ? -axial : axial;
}

// Sensor slice of a node from its v: (int)(1919 v + 240), clamped to the slices.
int sliceOfV(float v) {
    // v spans the calibration image from 0 to 1; 1919 v maps it to sensor rows 0..1919, and the
    // offset of 240 leaves margin slices for nodes that project above or below the image. Example:
    // v = 0.5 gives 1199.5, which is slice 1199.
    const float s = 1919.0f * v + 240.0f;
    if (!(s >= 0.0f)) return 0;  // negative, or not a number
    // 2399 is the last of the 2400 slices; values from 2399 upward all land there.
    if (s >= 2399.0f) return 2399;
    return static_cast<int>(s);
}

}  // namespace

void EisBase::initPart0() {
    // Idempotent; every mesh path calls this first, so the grids are built on the first mesh
    // request and then reused for the object's lifetime.
    if (mPart0Ready) return;
    buildSphereGrids();
    mPart0Ready = true;
}

void EisBase::buildSphereGrids() {
    // Needs w and h of at least 2, because the latitude and longitude steps divide by h - 1 and w
    // - 1.
    const int w = mWGridForPano, h = mHGridForPano;
    const size_t nodes = static_cast<size_t>(w) * h;
    mSphereGrid.assign(nodes * 4, 0.0f);
    for (int i = 0; i < h; ++i) {
        // Latitude a runs from -pi/2 at row 0 to +pi/2 at the last row; with h = 3, row 1 has a =
        // 0, the equator.
        const float a = static_cast<float>(i) / static_cast<float>(h - 1) * kPiF - kPiF / 2.0f;
        for (int j = 0; j < w; ++j) {
            const float frac = static_cast<float>(j) / static_cast<float>(w - 1);
            // Longitude b runs from -pi at column 0 to +pi at the last column; both ends give the
            // same direction (x ≈ 0, z = -cos a), so the first and last columns meet at the seam.
            const float b = static_cast<float>(static_cast<double>(frac) * 2.0 * static_cast<double>(kPiF)) - kPiF;
            float* node = &mSphereGrid[(static_cast<size_t>(i) * w + j) * 4];
            // Longitude 0 points along +z, and positive longitudes turn toward +x.
            node[0] = std::sin(b) * std::cos(a);
            node[1] = std::sin(a);
            node[2] = std::cos(b) * std::cos(a);
            // The fourth component keeps a four-float stride per node; computeMeshData reads only
            // x, y and z.
            node[3] = 1.0f;
        }
    }
    // Each lens gets its own copy because the remap measures the angle from -y for camera 00 and
    // from +y for camera 01.
    mSphereGridLens00 = mSphereGrid;
    mSphereGridLens01 = mSphereGrid;
    // Lens types outside 1..3 have no table: no remapping.
    if (mLensType >= 1 && mLensType <= 3) {
        for (size_t n = 0; n < nodes; ++n) {
            remapNode(&mSphereGridLens00[n * 4], mLensType, true);
            remapNode(&mSphereGridLens01[n * 4], mLensType, false);
        }
    }
}

float EisBase::meshTemperature(int frameIndex, SensorTemperature temperature, float calibration, float last) const {
    // Falls back to the calibration temperature unless real temperatures are enabled, the reading
    // is marked valid and it is not below -100.
    float T = calibration;
    if (mIsTemperatureRealValue != 0 && temperature.isSensorTemperatureValid &&
        !(temperature.sensorTemperature < -100.0f)) {
        T = temperature.sensorTemperature;
        // Close to mLastLockFrameIndex (within 29 frames, frame 0 excluded) the reading is blended
        // 80/20 with the last value used; example: measured 40, last 30 gives 38.
        if (frameIndex != 0 && std::abs(frameIndex - mLastLockFrameIndex) <= 29)
            T = static_cast<float>(0.8 * T + 0.2 * last);
    }
    return T;
}

float EisBase::smoothTemperature(float measured, float last, int frameIndex) const {
    // Same blend as meshTemperature, applied without the validity and range checks.
    if (frameIndex != 0 && std::abs(frameIndex - mLastLockFrameIndex) <= 29)
        return static_cast<float>(0.8 * measured + 0.2 * last);
    return measured;
}

void EisBase::computeMeshData(int rowStart, int rowEnd, const float* grid, const double* rotation,
                              const Intrinsic& intrinsic, const int* sliceIndex, const float* sliceMatrices, float* out,
                              int /*unused*/, int gridWidth, int widthMinusOne, int heightMinusOne, CamLensType model,
                              float temperature) const {
    // Focal lengths grow by 0.0015 / 30 = 0.00005 per degree above the calibration temperature;
    // example: 10 degrees hotter gives e = 1.0005, and colder gives e < 1.
    const double e = (temperature - intrinsic.temperature) * 0.0015 / 30 + 1;
    const double fx = e * intrinsic.fx, fy = e * intrinsic.fy;
    const double cx = intrinsic.cx, cy = intrinsic.cy;
    // Missing tangential coefficients read as 0, which turns the tangential terms off.
    const double p1 = intrinsic.p.size() > 0 ? intrinsic.p[0] : 0.0;
    const double p2 = intrinsic.p.size() > 1 ? intrinsic.p[1] : 0.0;
    double k8[5] = {0, 0, 0, 0, 0};  // missing coefficients of the fisheye model read as 0
    for (size_t i = 0; i < 5 && i < intrinsic.k.size(); ++i) k8[i] = intrinsic.k[i];
    // The full coefficient count goes to computeFr for model 5, while the fisheye model uses at
    // most the first five in k8.
    const int kCount = static_cast<int>(intrinsic.k.size());

    // Only rows in [rowStart, rowEnd) are written; other entries of out keep whatever the caller
    // left there.
    for (int i = rowStart; i < rowEnd; ++i) {
        for (int j = 0; j < gridWidth; ++j) {
            const size_t node = static_cast<size_t>(i) * gridWidth + j;
            const float* P = grid + node * 4;
            float P1[3];
            // The lens rotation is a row-major 3x3 in double, applied in double and narrowed to
            // float.
            for (int r = 0; r < 3; ++r)
                P1[r] = static_cast<float>(rotation[3 * r] * P[0] + rotation[3 * r + 1] * P[1] +
                                           rotation[3 * r + 2] * P[2]);
            // Each slice matrix is a row-major 4x4 float block, of which only the upper-left 3x3
            // is used; sliceIndex picks the block for each node, which makes the rotation per
            // node.
            const float* M = sliceMatrices + static_cast<size_t>(sliceIndex[node]) * 16;
            const float Qx = M[0] * P1[0] + M[1] * P1[1] + M[2] * P1[2];
            const float Qy = M[4] * P1[0] + M[5] * P1[1] + M[6] * P1[2];
            const float Qz = M[8] * P1[0] + M[9] * P1[1] + M[10] * P1[2];
            float u = 0.0f, v = 0.0f;
            if (model == CamLensTypeFisheye) {
                const float rho = std::sqrt(Qx * Qx + Qy * Qy);
                // t is the angle from the optical axis +z, and td is the odd polynomial in t that
                // gives the distorted radius.
                const double t = std::atan2(rho, Qz);
                const double t2 = t * t;
                const double t3 = t2 * t, t5 = t3 * t2, t7 = t5 * t2, t9 = t7 * t2, t11 = t9 * t2;
                const double td = t + k8[0] * t3 + k8[1] * t5 + k8[2] * t7 + k8[3] * t9 + k8[4] * t11;
                // On the optical axis the direction has no azimuth; its limit is the principal point.
                const double mx = rho > 0.0f ? td * Qx / rho : 0.0;
                const double my = rho > 0.0f ? td * Qy / rho : 0.0;
                // Tangential distortion on the fisheye coordinates, using td squared as the
                // squared radius.
                const double dx = mx + p2 * (td * td + 2 * mx * mx) + 2 * p1 * mx * my;
                const double dy = my + p1 * (td * td + 2 * my * my) + 2 * p2 * mx * my;
                // Pixel coordinates are divided by width - 1 and height - 1; example: cx = 1000
                // with width 2001 puts the optical axis at u = 0.5.
                u = static_cast<float>((fx * dx + cx) / widthMinusOne);
                v = static_cast<float>((fy * dy + cy) / heightMinusOne);
            } else {
                // Unified model: the direction is projected from a point shifted by xi along the
                // axis. When Qz + xi ≤ 0 it has no image, and the node is written as (0, 0).
                const double d = Qz + intrinsic.xi;
                if (d > 0.0) {
                    const float mx = static_cast<float>(Qx / d), my = static_cast<float>(Qy / d);
                    const float r2 = mx * mx + my * my;
                    // f is the radial distortion factor at the squared radius r2.
                    const float f = computeFr(intrinsic.k, kCount, r2);
                    const float dx = static_cast<float>(f * mx + 2 * p1 * mx * my + p2 * (r2 + 2 * mx * mx));
                    const float dy = static_cast<float>(f * my + p1 * (r2 + 2 * my * my) + 2 * p2 * mx * my);
                    // The skew s feeds the distorted y into u.
                    u = static_cast<float>((fx * dx + intrinsic.s * dy + cx) / widthMinusOne);
                    v = static_cast<float>((fy * dy + cy) / heightMinusOne);
                }
            }
            out[node * 2] = u;
            out[node * 2 + 1] = v;
        }
    }
}

int EisBase::plainMesh(int camera, float* buffer, int frameIndex, SensorTemperature temperature) {
    const int w = mWGridForPano, h = mHGridForPano;
    // Zeroes all w * h * 2 floats first, so rows outside this camera's band read (0, 0); buffer
    // must hold that many floats.
    std::fill(buffer, buffer + static_cast<size_t>(w) * h * 2, 0.0f);
    initPart0();
    const bool c0 = camera == 0;
    const Intrinsic& intrinsic = c0 ? mIntrinsic00 : mIntrinsic01;
    float& last = c0 ? mLastTemperature00 : mLastTemperature01;
    const float T = meshTemperature(frameIndex, temperature, intrinsic.temperature, last);
    // Camera 00 covers rows [0, 0.65 h) and camera 01 covers [0.35 h, h), with truncation;
    // example: h = 100 gives rows 0..64 and 35..99, overlapping in rows 35..64.
    const int rowStart = c0 ? 0 : static_cast<int>(h * 0.35);
    const int rowEnd = c0 ? static_cast<int>(h * 0.65) : h;
    computeMeshData(rowStart, rowEnd, c0 ? mSphereGridLens00.data() : mSphereGridLens01.data(),
                    c0 ? mRotation00 : mRotation01, intrinsic, mSliceIndex.data(), mSliceMatrices.data(), buffer, 0, w,
                    mWCalibrationMinusOne, mHCalibrationMinusOne, static_cast<CamLensType>(mCamModelType), T);
    // Stored so that the next call's blend starts from the temperature used here.
    last = T;
    return 0;
}

int EisBase::getCpuMeshForPanoCamera00(float* buffer, int frameIndex, SensorTemperature temperature) {
    return plainMesh(0, buffer, frameIndex, temperature);
}

int EisBase::getCpuMeshForPanoCamera01(float* buffer, int frameIndex, SensorTemperature temperature) {
    return plainMesh(1, buffer, frameIndex, temperature);
}

float* EisBase::getCpuMeshForPanoCamera00(int frameIndex, SensorTemperature temperature) {
    // Computed only on the first call; later calls return the same mesh whatever frameIndex and
    // temperature they pass.
    if (mPlainMesh00.empty()) {
        mPlainMesh00.assign(static_cast<size_t>(mWGridForPano) * mHGridForPano * 2, 0.0f);
        plainMesh(0, mPlainMesh00.data(), frameIndex, temperature);
    }
    return mPlainMesh00.data();
}

float* EisBase::getCpuMeshForPanoCamera01(int frameIndex, SensorTemperature temperature) {
    if (mPlainMesh01.empty()) {
        mPlainMesh01.assign(static_cast<size_t>(mWGridForPano) * mHGridForPano * 2, 0.0f);
        plainMesh(1, mPlainMesh01.data(), frameIndex, temperature);
    }
    return mPlainMesh01.data();
}

// ---- rolling shutter ------------------------------------------------------------------------------

void EisBase::initPart1() {
    // Runs before the ready check, so the sphere grids are in place whenever the rolling-shutter
    // buffers are.
    initPart0();
    if (mPart1Ready) return;
    const size_t nodes = static_cast<size_t>(mWGridForPano) * mHGridForPano;
    mSliceIndexFirst00.assign(nodes, 0);
    mSliceIndexWork00.assign(nodes, 0);
    mSliceIndexFirst01.assign(nodes, 0);
    mSliceIndexWork01.assign(nodes, 0);
    // One 16-float matrix for each of the mSliceCount slices, filled again by getSliceRotations on
    // every call.
    mRsSliceMatrices.assign(static_cast<size_t>(mSliceCount) * 16, 0.0f);
    mPart1Ready = true;
}

void EisBase::getSliceRotations(float* sliceMatrices, int, int64_t, int itd, int lro, int, int sensorHeight, int,
                                const FrameMetaOfIMU& previous, const FrameMetaOfIMU& current,
                                const FrameMetaOfIMU& /*next*/, int64_t exposureTimeEle0, int64_t exposureTimeEle1,
                                int64_t, Quaternion qa, Quaternion qb, int photogonist) {
    const std::vector<Quaternion>*prevList, *curList, *nextList;
    // Several parameters are ignored; the attitude lists come from chooseLists, using previous and
    // current.
    chooseLists(previous, current, prevList, curList, nextList);
    mSliceQuaternions.resize(mSliceCount);
    // With no IMU samples in any list, every slice gets the same quaternion, so after the relative
    // step below all slices share one rotation.
    if (prevList->empty() && curList->empty() && nextList->empty()) {
        std::fill(mSliceQuaternions.begin(), mSliceQuaternions.end(), genQuaternion(0, 0, 0));
    } else {
        std::vector<Quaternion> global;
        const int count = getGlobalQuaternions(global, *prevList, *curList, *nextList);
        const double half = halfExposureUs(exposureTimeEle0, exposureTimeEle1);
        for (int s = 0; s < mSliceCount; ++s) {
            // Slice s stands for sensor row s - 240: slices 0..239 are rows before the first row,
            // and slices from 2160 on are rows after row 1919.
            const int row = s - mSliceRowOffset;
            // Line term of the row; example: row 960 with lro 10 and sensorHeight 1920 gives 960 /
            // 1920 * 10 * 1920 = 9600.
            const float t = static_cast<float>(row) / static_cast<float>(mSensorRows) * static_cast<float>(lro) *
                            static_cast<float>(sensorHeight);
            const double time = rowTimeUs(t, itd, lro, sensorHeight, photogonist, mVideoMode, half);
            // Each slice's attitude is taken from the combined list at that row's IMU time.
            mSliceQuaternions[s] = attitudeAtTime(global, count, time, current.vsyncPos);
        }
    }
    // Rotations relative to the middle row, in the lens's frame.
    const int middle = (mSensorRows - 1) / 2 + mSliceRowOffset;
    const Quaternion qmInv = quaternionInverse(mSliceQuaternions[middle]);
    for (int s = 0; s < mSliceCount; ++s) {
        // r = qb * (q_s * q_m^-1) * qa; the caller passes the inverse camera-IMU quaternion as qa
        // and the camera-IMU quaternion as qb, which moves the relative IMU rotation into the
        // lens's frame.
        Quaternion r = quaternionMul(qb, quaternionMul(quaternionMul(mSliceQuaternions[s], qmInv), qa));
        r = convertQuatGimbal2Camera(r);
        double M[9];
        quaternionToRotation(M, r);
        // Written as a row-major 4x4 with zero translation and 1 in the corner, the layout that
        // computeMeshData reads.
        float* out = sliceMatrices + static_cast<size_t>(s) * 16;
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 3; ++col) out[4 * row + col] = static_cast<float>(M[3 * row + col]);
            out[4 * row + 3] = 0.0f;
        }
        out[12] = out[13] = out[14] = 0.0f;
        out[15] = 1.0f;
    }
}

int EisBase::rollingShutterMesh(int camera, float* buffer, int frameIndex, const FrameMetaOfIMU& previous,
                                const FrameMetaOfIMU& current, const FrameMetaOfIMU& next, int64_t exposureTimeEle0,
                                int64_t exposureTimeEle1, int64_t /*frameTimeStamp*/, DeRollingLevel levelIn,
                                SensorTemperature temperature) {
    const int w = mWGridForPano, h = mHGridForPano;
    const size_t nodes = static_cast<size_t>(w) * h;
    const bool c0 = camera == 0;
    // Frozen time-lapse always uses level 2, the plain mesh, whatever level the caller asked for.
    const int level = mVideoMode == VideoModeTimeLapseFrozen ? 2 : static_cast<int>(levelIn);
    std::fill(buffer, buffer + nodes * 2, 0.0f);
    initPart1();
    if (level == 2) {
        // Level 2 copies the cached plain mesh, which was computed with the temperature of its
        // first request.
        const float* plain = c0 ? getCpuMeshForPanoCamera00(frameIndex, temperature)
                                : getCpuMeshForPanoCamera01(frameIndex, temperature);
        std::memcpy(buffer, plain, nodes * 2 * sizeof(float));
        return 0;
    }
    // Level 1 refines once; any other level that reaches here refines three times.
    mRefinePasses = level == 1 ? 1 : 3;
    // Slice rotations for this frame, using the effective ITD value and this camera's camera-IMU
    // quaternions.
    getSliceRotations(mRsSliceMatrices.data(), 0, 0, mITDValue, mLROValue, 0, mSensorHeight, 0, previous, current, next,
                      exposureTimeEle0, exposureTimeEle1, 0, c0 ? mCamImuQInv00 : mCamImuQInv01,
                      c0 ? mCamImuQ00 : mCamImuQ01, mIsModePhotogonist);

    const Intrinsic& intrinsic = c0 ? mIntrinsic00 : mIntrinsic01;
    float& last = c0 ? mLastTemperature00 : mLastTemperature01;
    const float T = meshTemperature(frameIndex, temperature, intrinsic.temperature, last);
    const float* grid = c0 ? mSphereGridLens00.data() : mSphereGridLens01.data();
    const double* rotation = c0 ? mRotation00 : mRotation01;
    const auto model = static_cast<CamLensType>(mCamModelType);

    // First pass without correction, over every row.
    computeMeshData(0, h, grid, rotation, intrinsic, mSliceIndex.data(), mSliceMatrices.data(), buffer, 0, w,
                    mWCalibrationMinusOne, mHCalibrationMinusOne, model, T);
    // Saved before the refinement passes, which reuse the same T.
    last = T;
    std::vector<int>& first = c0 ? mSliceIndexFirst00 : mSliceIndexFirst01;
    std::vector<int>& work = c0 ? mSliceIndexWork00 : mSliceIndexWork01;
    // Each node's first slice comes from its uncorrected v. Rows outside this camera's band keep
    // this uncorrected projection, whereas the plain mesh leaves them at 0.
    for (size_t n = 0; n < nodes; ++n) first[n] = sliceOfV(buffer[n * 2 + 1]);
    // first keeps the uncorrected indices, and work is the copy the passes update.
    work = first;

    const int rowStart = c0 ? 0 : static_cast<int>(h * 0.35);
    const int rowEnd = c0 ? static_cast<int>(h * 0.65) : h;
    // Each pass projects through the slice picked from the previous pass's v, moving the node
    // toward the row where it is actually read; with 3 passes the indices are updated twice.
    for (int p = 0; p < mRefinePasses; ++p) {
        computeMeshData(rowStart, rowEnd, grid, rotation, intrinsic, work.data(), mRsSliceMatrices.data(), buffer, 0, w,
                        mWCalibrationMinusOne, mHCalibrationMinusOne, model, T);
        // The last pass skips the update because no later pass would read it.
        if (p != mRefinePasses - 1)
            for (size_t n = 0; n < nodes; ++n) work[n] = sliceOfV(buffer[n * 2 + 1]);
    }
    return 0;
}

int EisBase::getCpuMeshForPanoAndRollingShutterCalibrationCamera00(
    float* buffer, int frameIndex, const FrameMetaOfIMU& previous, const FrameMetaOfIMU& current,
    const FrameMetaOfIMU& next, int64_t exposureTimeEle0, int64_t exposureTimeEle1, int64_t frameTimeStamp,
    DeRollingLevel level, SensorTemperature temperature, int) {
    // The reserved argument is dropped here.
    return rollingShutterMesh(0, buffer, frameIndex, previous, current, next, exposureTimeEle0, exposureTimeEle1,
                              frameTimeStamp, level, temperature);
}

int EisBase::getCpuMeshForPanoAndRollingShutterCalibrationCamera01(
    float* buffer, int frameIndex, const FrameMetaOfIMU& previous, const FrameMetaOfIMU& current,
    const FrameMetaOfIMU& next, int64_t exposureTimeEle0, int64_t exposureTimeEle1, int64_t frameTimeStamp,
    DeRollingLevel level, SensorTemperature temperature, int) {
    return rollingShutterMesh(1, buffer, frameIndex, previous, current, next, exposureTimeEle0, exposureTimeEle1,
                              frameTimeStamp, level, temperature);
}

float* EisBase::getCpuMeshForPanoAndRollingShutterCalibrationCamera00(
    int frameIndex, const FrameMetaOfIMU& previous, const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
    int64_t exposureTimeEle0, int64_t exposureTimeEle1, int64_t frameTimeStamp, DeRollingLevel level,
    SensorTemperature temperature, int reserved) {
    // The buffer is allocated once and then, unlike the plain getters, recomputed on every call.
    if (mRsMesh00.empty()) mRsMesh00.assign(static_cast<size_t>(mWGridForPano) * mHGridForPano * 2, 0.0f);
    getCpuMeshForPanoAndRollingShutterCalibrationCamera00(mRsMesh00.data(), frameIndex, previous, current, next,
                                                          exposureTimeEle0, exposureTimeEle1, frameTimeStamp, level,
                                                          temperature, reserved);
    return mRsMesh00.data();
}

float* EisBase::getCpuMeshForPanoAndRollingShutterCalibrationCamera01(
    int frameIndex, const FrameMetaOfIMU& previous, const FrameMetaOfIMU& current, const FrameMetaOfIMU& next,
    int64_t exposureTimeEle0, int64_t exposureTimeEle1, int64_t frameTimeStamp, DeRollingLevel level,
    SensorTemperature temperature, int reserved) {
    // Same as camera 00: allocated once, refilled on every call, and the pointer stays valid until
    // the next call.
    if (mRsMesh01.empty()) mRsMesh01.assign(static_cast<size_t>(mWGridForPano) * mHGridForPano * 2, 0.0f);
    getCpuMeshForPanoAndRollingShutterCalibrationCamera01(mRsMesh01.data(), frameIndex, previous, current, next,
                                                          exposureTimeEle0, exposureTimeEle1, frameTimeStamp, level,
                                                          temperature, reserved);
    return mRsMesh01.data();
}

}  // namespace DARAREZEVARURADEVOV
