// EisWrapper: creation of the library object, per-frame inputs, and the conversion of the
// library's row-major double rotations into the renderer's column-major float matrices.
//
// Axis change X (library -> renderer): (x, y, z) -> (y, -z, x); as rows (0, 1, 0), (0, 0, -1),
// (1, 0, 0). The stabilized sphere view is X * (C * M4) * X^T, the cylinder output
// K * (C3 * M)^T * K with K rows (0, 0, -1), (0, 1, 0), (-1, 0, 0), the subject-following view
// X * M4 * X^T (without C). Everything after the library call is float arithmetic.
#include "render/eis/EisWrapper.h"

#include <cstdio>

#include "log/log.h"

using namespace DARAREZEVARURADEVOV;

namespace {

// The rows of X are written one after another, padded with a fourth row and column from the
// identity.
const float kLibraryToRenderRows[16] = {0, 1, 0, 0, 0, 0, -1, 0, 1, 0, 0, 0, 0, 0, 0, 1};
// The array is laid out row by row, so it is transposed on loading into GLKit's column-major
// storage.
const GLKMatrix4 kLibraryToRender = GLKMatrix4MakeWithArrayAndTranspose(kLibraryToRenderRows);
// K is given row by row. It is symmetric and its own inverse (K x K = I), so the two outer
// multiplications in the cylinder output amount to a change of axes.
const GLKMatrix3 kCylinderAxes = GLKMatrix3MakeAndTranspose(0, 0, -1, 0, 1, 0, -1, 0, 0);

// M (nine row-major doubles) in the upper left of a 4x4 whose last row and column are (0, 0, 0, 1).
GLKMatrix4 embed(const double* m) {
    GLKMatrix4 r = GLKMatrix4Identity;
    // Element (row, col) of the row-major input goes to r.m[4 x col + row]. For example m[1], at
    // row 0 column 1, lands in r.m[4], the top of the second column. Each double is narrowed to
    // float.
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) r.m[4 * col + row] = static_cast<float>(m[3 * row + col]);
    return r;
}

GLKMatrix4 toRenderAxes(const GLKMatrix4& m) {
    // X is a permutation with one sign flip, so X^T undoes it, and the product re-expresses m's
    // rotation in the renderer's axes.
    return GLKMatrix4Multiply(GLKMatrix4Multiply(kLibraryToRender, m), GLKMatrix4Transpose(kLibraryToRender));
}

// This is used whenever the library returns no matrix, so the outputs fall back to no rotation.
const double kIdentity9[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

}  // namespace

std::shared_ptr<EisWrapper> EisWrapper::initWithDevice(MTL::DevicePtr device, MTL::CommandQueuePtr commandQueue,
                                                       const EisArgs::InnateMeta* innateMeta,
                                                       const VideoInfo* videoInfo, int32_t /*staticInnate*/,
                                                       int32_t lensType, const std::string& resourcePath) {
    // The check runs before anything is allocated or the library is called.
    if (innateMeta == nullptr || videoInfo == nullptr) {
        vlog(8, "[PLUGIN-IMPORT][%d][%s] EisInit without calibration or clip description", pano_log::gettid(),
             __func__);
        return nullptr;
    }
    std::shared_ptr<EisWrapper> w(new EisWrapper());
    w->_device = std::move(device);
    w->_commandQueue = std::move(commandQueue);
    // The calibration record is copied, so the caller's record may go away after this returns.
    w->_innateMeta = *innateMeta;
    w->_deRollingLevel = 0;
    const EisArgs::InnateMeta& im = w->_innateMeta;
    vlog(8,
         "EisInit productName %s, protoFileName %s, videoResource %d, videoMode %d, qzvFps %f, dbpa %d, "
         "readOutTime %ld, imuSamplingRate %d, sensorFrameRate %f , ITDValue %d, LROValue %d, sensorWidth %d, "
         "sensorHeight %d, wGridForPano %d, hGridForPano %d, wCalibration %d, hCalibration %d, lensType %d, "
         "resourcePath %s, camLensType %d, extrinsicType %d",
         videoInfo->productName.c_str(), videoInfo->protoFileName.c_str(), videoInfo->videoResource,
         videoInfo->videoMode, static_cast<double>(videoInfo->qzvFps), videoInfo->dbpa,
         static_cast<long>(im.readOutTime), im.imuSamplingRate, im.sensorFrameRate, im.ITDValue, im.LROValue,
         im.sensorWidth, im.sensorHeight, im.wGridForPano, im.hGridForPano, im.wCalibration, im.hCalibration, lensType,
         resourcePath.c_str(), im.camLensType, im.extrinsicType);
    // A path argument gets an empty string and the last argument gets 0. Whatever EisInit writes
    // to the handle stays in the wrapper until the status check below.
    const int status =
        EisInit(&w->_pEisHandle, videoInfo->productName, videoInfo->protoFileName,
                static_cast<VideoResource>(videoInfo->videoResource), static_cast<VideoMode>(videoInfo->videoMode),
                videoInfo->qzvFps, videoInfo->dbpa, im.intrinsic00, im.intrinsic01, im.extrinsic00, im.extrinsic01,
                im.readOutTime, im.imuSamplingRate, im.sensorFrameRate, im.ITDValue, im.LROValue, im.sensorWidth,
                im.sensorHeight, im.wGridForPano, im.hGridForPano, im.wCalibration, im.hCalibration,
                static_cast<LensType>(lensType), std::string(), static_cast<CamLensType>(im.camLensType),
                static_cast<ExtrinsicType>(im.extrinsicType), 0);
    // The version and log are written out before the status check, so they appear for a failed
    // start too.
    vlog(8, "EisGetVersion %s", EisGetVersion(w->_pEisHandle).c_str());
    vlog(8, "EisGetLog %s", EisGetLog(w->_pEisHandle).c_str());
    w->_directionMatrix = GLKMatrix4Identity;
    // On failure w goes out of scope, and its destructor releases any non-null handle EisInit left
    // behind.
    if (status != 0 || w->_pEisHandle == nullptr) return nullptr;
    return w;
}

EisWrapper::~EisWrapper() {
    if (_pEisHandle != nullptr) EisRelease(_pEisHandle);
}

// ---- inputs ------------------------------------------------------------------------------------------

void EisWrapper::setInnateMeta(const EisArgs::InnateMeta* innateMeta) {
    // Each setter copies its argument, so nothing the caller passes is referenced after the setter
    // returns.
    if (innateMeta != nullptr) _innateMeta = *innateMeta;
}
void EisWrapper::setEisFrameMeta(const EisFrameMeta* eisFrameMeta) {
    if (eisFrameMeta != nullptr) _eisFrameMeta = *eisFrameMeta;
}
void EisWrapper::setEisFirstPhysicalQuaternionsFront(const std::vector<Quaternion>* list) {
    if (list != nullptr) _firstPhysicalQuaternionsFront = *list;
}
void EisWrapper::setEisFirstPhysicalQuaternionsBack(const std::vector<Quaternion>* list) {
    if (list != nullptr) _firstPhysicalQuaternionsBack = *list;
}
void EisWrapper::setFrameMetaFront(const EisArgs::FrameMeta* frameMeta) {
    if (frameMeta != nullptr) _frameMetaFront = *frameMeta;
}
void EisWrapper::setFrameMetaCurrent(const EisArgs::FrameMeta* frameMeta) {
    if (frameMeta != nullptr) _frameMetaCurrent = *frameMeta;
}
void EisWrapper::setFrameMetaBack(const EisArgs::FrameMeta* frameMeta) {
    if (frameMeta != nullptr) _frameMetaBack = *frameMeta;
}
void EisWrapper::setFrameMetaArray(const std::vector<EisArgs::FrameMeta>* frameMetaArray) {
    if (frameMetaArray != nullptr) _frameMetaArray = *frameMetaArray;
}

const FrameMetaOfIMU& EisWrapper::imuFront() const {
    // A missing pointer yields the library's empty record, so every library call below gets a
    // reference to a real record.
    return _eisFrameMeta.imuFront != nullptr ? *_eisFrameMeta.imuFront : EmptyFrameMetaOfIMU;
}
const FrameMetaOfIMU& EisWrapper::imuCurrent() const {
    return _eisFrameMeta.imuCurrent != nullptr ? *_eisFrameMeta.imuCurrent : EmptyFrameMetaOfIMU;
}
const FrameMetaOfIMU& EisWrapper::imuBack() const {
    return _eisFrameMeta.imuBack != nullptr ? *_eisFrameMeta.imuBack : EmptyFrameMetaOfIMU;
}

SensorTemperature EisWrapper::temperature(int libraryCamera) const {
    // Any libraryCamera other than 0 picks sensor 1.
    const SensorTemperature* t =
        libraryCamera == 0 ? _eisFrameMeta.sensorTemperature0 : _eisFrameMeta.sensorTemperature1;
    return t != nullptr ? *t : SensorTemperatureEmpty;
}

// ---- direction rotation ------------------------------------------------------------------------------

void EisWrapper::setDirection(const double* m, const char* label) {
    // A null result from the library gives the identity. In the log line, each bracket is one
    // column of the library's matrix, read from the column-major storage.
    _directionMatrix = embed(m != nullptr ? m : kIdentity9);
    const float* c = _directionMatrix.m;
    vlog(40, "%s [%f %f %f], [%f %f %f], [%f %f %f]", label, c[0], c[1], c[2], c[4], c[5], c[6], c[8], c[9], c[10]);
}

void EisWrapper::getMatrixForDirectionLock(int32_t mode) {
    // The call uses the IMU records of _eisFrameMeta and both first-quaternion lists; the trailing
    // zeros are fixed.
    const double* m = EisGetMatrixForDirectionLock(
        _pEisHandle, _eisFrameMeta.frameIndex, imuFront(), imuCurrent(), imuBack(), _eisFrameMeta.exposureTimeEle0,
        _eisFrameMeta.exposureTimeEle1, _eisFrameMeta.frameTimeStamp, _firstPhysicalQuaternionsFront,
        _firstPhysicalQuaternionsBack, mode, 0, 0, 0);
    setDirection(m, "getMatrixForDirectionLock _directionMatrix");
}

void EisWrapper::getMatrixWithFrameMeta(EisArgs::FrameMeta f) {
    // This is the same call as getMatrixForDirection, but it reads the caller's record instead of
    // _frameMetaCurrent.
    const double* m =
        EisGetMatrixForDirection(_pEisHandle, f.frameIndex, f.physicalQuaternions, f.imuTimeStamp, f.exposureTimeEle0,
                                 f.exposureTimeEle1, f.frameTimeStamp, f.vsyncPos, f.offset, 0);
    setDirection(m, "getMatrixWithFrameMeta _directionMatrix");
}

void EisWrapper::getMatrixForDirection() {
    EisArgs::FrameMeta& f = _frameMetaCurrent;
    const double* m =
        EisGetMatrixForDirection(_pEisHandle, f.frameIndex, f.physicalQuaternions, f.imuTimeStamp, f.exposureTimeEle0,
                                 f.exposureTimeEle1, f.frameTimeStamp, f.vsyncPos, f.offset, 0);
    setDirection(m, "_directionMatrix");
}

// With C set to the identity, the sphere and cylinder outputs carry the stabilization rotation
// alone.
void EisWrapper::getMatrixIdentity() { _directionMatrix = GLKMatrix4Identity; }

// ---- output matrices -----------------------------------------------------------------------------------

void EisWrapper::logInputs(const char* prefix) const {
    // The log reads the three FrameMeta records while the library calls read _eisFrameMeta, so the
    // logged values and the values used come from different setters.
    const EisArgs::FrameMeta &f = _frameMetaFront, &c = _frameMetaCurrent, &b = _frameMetaBack;
    vlog(40,
         "%s frame %d matrixForEisAndHorizontal输入 _frameMetaFront (%ld  %d  %f)  _frameMetaCurrent(%ld  %d  %f)  "
         "_frameMetaBack(%ld  %d  %f)  (%ld  %ld  %ld)",
         prefix, c.frameIndex, static_cast<long>(f.imuTimeStamp), f.vsyncPos, f.offset,
         static_cast<long>(c.imuTimeStamp), c.vsyncPos, c.offset, static_cast<long>(b.imuTimeStamp), b.vsyncPos,
         b.offset, static_cast<long>(c.exposureTimeEle0), static_cast<long>(c.exposureTimeEle1),
         static_cast<long>(c.frameTimeStamp));
}

const double* EisWrapper::stabilizationMatrix() {
    const double* m = EisGetMatrixForEisAndHorizontal(_pEisHandle, _eisFrameMeta.frameIndex, imuFront(), imuCurrent(),
                                                      imuBack(), _eisFrameMeta.exposureTimeEle0,
                                                      _eisFrameMeta.exposureTimeEle1, _eisFrameMeta.frameTimeStamp, 0);
    // A null result becomes the identity, so callers may always read nine values.
    return m != nullptr ? m : kIdentity9;
}

GLKMatrix4 EisWrapper::getMatrixForEisAndHorizontal() {
    logInputs("getMatrixForEisAndHorizontal");
    const double* m = stabilizationMatrix();
    // C times M, then moved into the renderer's axes; with C and M both the identity, the result
    // is the identity.
    return toRenderAxes(GLKMatrix4Multiply(_directionMatrix, embed(m)));
}

GLKMatrix3 EisWrapper::getMatrixForCylinderEisAndHorizontal() {
    logInputs("getMatrixForCylinderEisAndHorizontal");
    const double* m = stabilizationMatrix();
    vlog(40,
         "getMatrixForCylinderEisAndHorizontal frame %d matrixForCylinderEisAndHorizontal输出 %f %f %f %f %f %f %f "
         "%f %f",
         _frameMetaCurrent.frameIndex, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
    // This takes the 3x3 part of C. M is embedded and then cut back to 3x3 so that it goes through
    // the same float conversion.
    const GLKMatrix3 c3 = GLKMatrix4GetMatrix3(_directionMatrix);
    const GLKMatrix3 m3 = GLKMatrix4GetMatrix3(embed(m));
    // (C3 x M3)^T is then conjugated by K, which is its own inverse.
    return GLKMatrix3Multiply(GLKMatrix3Multiply(kCylinderAxes, GLKMatrix3Transpose(GLKMatrix3Multiply(c3, m3))),
                              kCylinderAxes);
}

GLKMatrix4 EisWrapper::getMatrixForProtagonistWithFov(float fovDegree, float WHratio, float eyez, int32_t isBullet) {
    logInputs("getMatrixForProtagonistWithFov");
    // Degrees become radians in float, so 90 becomes about 1.5708.
    const float fovRadian = static_cast<float>(fovDegree / 180.0 * 3.141592653589793);
    const double* m = EisGetMatrixForProtagonist(
        _pEisHandle, _eisFrameMeta.frameIndex, imuFront(), imuCurrent(), imuBack(), _eisFrameMeta.exposureTimeEle0,
        _eisFrameMeta.exposureTimeEle1, _eisFrameMeta.frameTimeStamp, _firstPhysicalQuaternionsFront,
        _firstPhysicalQuaternionsBack, fovRadian, WHratio, eyez, isBullet);
    // Unlike the sphere output, C is not applied here: only the library's matrix is embedded and
    // moved into the renderer's axes.
    if (m == nullptr) m = kIdentity9;
    vlog(40, "getMatrixForProtagonistWithFov frame %d matrixForEisAndHorizontal输出 %f %f %f %f %f %f %f %f %f",
         _frameMetaCurrent.frameIndex, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
    return toRenderAxes(embed(m));
}

GLKMatrix4 EisWrapper::getMatrixForProtagonist() {
    logInputs("getMatrixForProtagonist");
    // Fixed values sit in the places of fovRadian, WHratio, eyez and isBullet. The first is passed
    // as is, with no degree conversion.
    const double* m = EisGetMatrixForProtagonist(
        _pEisHandle, _eisFrameMeta.frameIndex, imuFront(), imuCurrent(), imuBack(), _eisFrameMeta.exposureTimeEle0,
        _eisFrameMeta.exposureTimeEle1, _eisFrameMeta.frameTimeStamp, _firstPhysicalQuaternionsFront,
        _firstPhysicalQuaternionsBack, 1.3293781f, 0.75f, 0.81f, 0);
    if (m == nullptr) m = kIdentity9;
    vlog(40, "getMatrixForProtagonist frame %d matrixForEisAndHorizontal %f %f %f %f %f %f %f %f %f",
         _frameMetaCurrent.frameIndex, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
    return toRenderAxes(embed(m));
}

// ---- meshes (lenses swapped) ------------------------------------------------------------------------

int64_t EisWrapper::EisGetCpuMeshForPanoCamera00(float* buffer) {
    // The lenses are swapped: the wrapper's camera 00 asks the library for its camera 01, at frame
    // 0 with the empty temperature.
    return DARAREZEVARURADEVOV::EisGetCpuMeshForPanoCamera01(_pEisHandle, buffer, 0, SensorTemperatureEmpty);
}

int64_t EisWrapper::EisGetCpuMeshForPanoCamera01(float* buffer) {
    return DARAREZEVARURADEVOV::EisGetCpuMeshForPanoCamera00(_pEisHandle, buffer, 0, SensorTemperatureEmpty);
}

int64_t EisWrapper::EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera00(float* buffer) {
    // This asks for library camera 01 with temperature(1), the sensor 1 reading, so the
    // temperature follows the library's camera, not the wrapper's.
    return DARAREZEVARURADEVOV::EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera01(
        _pEisHandle, buffer, _eisFrameMeta.frameIndex, imuFront(), imuCurrent(), imuBack(),
        _eisFrameMeta.exposureTimeEle0, _eisFrameMeta.exposureTimeEle1, _eisFrameMeta.frameTimeStamp,
        static_cast<DeRollingLevel>(_deRollingLevel), temperature(1), 0);
}

// This mirrors the form above: library camera 00 with sensor 0's temperature.
int64_t EisWrapper::EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera01(float* buffer) {
    return DARAREZEVARURADEVOV::EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera00(
        _pEisHandle, buffer, _eisFrameMeta.frameIndex, imuFront(), imuCurrent(), imuBack(),
        _eisFrameMeta.exposureTimeEle0, _eisFrameMeta.exposureTimeEle1, _eisFrameMeta.frameTimeStamp,
        static_cast<DeRollingLevel>(_deRollingLevel), temperature(0), 0);
}

float* EisWrapper::EisGetCpuMeshForPanoCamera00_ptr() {
    // The library's own buffer is returned, with the same lens swap as the buffer-filling forms.
    return DARAREZEVARURADEVOV::EisGetCpuMeshForPanoCamera01(_pEisHandle, 0, SensorTemperatureEmpty);
}

float* EisWrapper::EisGetCpuMeshForPanoCamera01_ptr() {
    return DARAREZEVARURADEVOV::EisGetCpuMeshForPanoCamera00(_pEisHandle, 0, SensorTemperatureEmpty);
}

float* EisWrapper::EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera00_ptr() {
    // The inputs are the same as the buffer-filling form, but the mesh comes back in the library's
    // buffer.
    return DARAREZEVARURADEVOV::EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera01(
        _pEisHandle, _eisFrameMeta.frameIndex, imuFront(), imuCurrent(), imuBack(), _eisFrameMeta.exposureTimeEle0,
        _eisFrameMeta.exposureTimeEle1, _eisFrameMeta.frameTimeStamp, static_cast<DeRollingLevel>(_deRollingLevel),
        temperature(1), 0);
}

float* EisWrapper::EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera01_ptr() {
    return DARAREZEVARURADEVOV::EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera00(
        _pEisHandle, _eisFrameMeta.frameIndex, imuFront(), imuCurrent(), imuBack(), _eisFrameMeta.exposureTimeEle0,
        _eisFrameMeta.exposureTimeEle1, _eisFrameMeta.frameTimeStamp, static_cast<DeRollingLevel>(_deRollingLevel),
        temperature(0), 0);
}

std::string EisWrapper::QuaternionToNSString(const Quaternion& q) {
    char text[160];
    // snprintf stops at 159 characters plus the terminator, so text for very large numbers is cut
    // rather than written past the buffer.
    std::snprintf(text, sizeof text, "(x=%f, y=%f, z=%f, w=%f)", q.x, q.y, q.z, q.w);
    return text;
}
