// Stabilization input records: the "dbpm" mode table, the live-view presets, the debug texts and
// the two empty records that exist for as long as the importer is loaded.
#include "EisRecords.h"

#include <sstream>

// Brace-initialised, so every number is zero and every list is empty. As a namespace-scope const,
// its address stays valid for as long as the module is loaded, so frame records can point at it.
const DARAREZEVARURADEVOV::FrameMetaOfIMU EmptyFrameMetaOfIMU{};

const EisArgs::FrameMeta FrameMetaEmpty{};

int32_t VideoInfo::videoModeFromDbpm(int32_t dbpm) {
    // dbpm 21 .. 37; 32 to 37 are all ordinary recordings.
    static const int32_t kModes[] = {0, -1, 3, 4, 1, 0, 2, -1, -1, 0, -1, 0, 0, 0, 0, 0, 0};
    // The table holds 17 entries for dbpm 21 through 37, so dbpm - 21 runs from 0 to 16. For
    // example, dbpm 23 gives index 2 and mode 3. dbpm 22 hits a -1 entry inside the range and is
    // refused just like a value outside it.
    if (dbpm < 21 || dbpm > 37) return -1;
    return kModes[dbpm - 21];
}

VideoInfo VideoInfo::getVideoInfo(const std::string& productName, const std::string& protoFileName, float qzvFps,
                                  int32_t videoResource, int32_t dbpm, int32_t dbpa) {
    VideoInfo info;
    info.productName = productName;
    info.protoFileName = protoFileName;
    info.qzvFps = qzvFps;
    info.videoResource = videoResource;
    // The mode is looked up, not copied, so an unrecognised dbpm leaves videoMode at -1.
    info.videoMode = videoModeFromDbpm(dbpm);
    info.dbpa = dbpa;
    return info;
}

VideoInfo VideoInfo::getVideoInfoFpvPlane() {
    VideoInfo info;
    info.qzvFps = 30.0f;
    info.videoResource = 2;
    info.dbpa = -2;
    info.videoMode = 0;
    return info;
}

VideoInfo VideoInfo::getVideoInfoFpvProtagonist() {
    // Built from the plane preset, so the two presets differ only in the clip mode.
    VideoInfo info = getVideoInfoFpvPlane();
    info.videoMode = 1;
    return info;
}

std::string VideoInfo::toString() const {
    std::ostringstream os;
    os << "{[VideoInfo] : "
       << " productName = " << productName << " protoFileName = " << protoFileName << " qzvFps = " << qzvFps
       << " videoResource = " << videoResource << " videoMode = " << videoMode << " dbpa = " << dbpa << "}" << '\n';
    return os.str();
}

std::string EisFrameMeta::toString() const {
    std::ostringstream os;
    os << "{[EisFrameMeta] : "
       << " frameIndex = " << frameIndex << " exposureTimeEle0 = " << exposureTimeEle0
       << " exposureTimeEle1 = " << exposureTimeEle1 << " frameTimeStamp = " << frameTimeStamp
       << " imuFront = " << static_cast<const void*>(imuFront)
       << " imuCurrent = " << static_cast<const void*>(imuCurrent) << " imuBack = " << static_cast<const void*>(imuBack)
       << " sensorTemperature0 = " << static_cast<const void*>(sensorTemperature0)
       << " sensorTemperature1 = " << static_cast<const void*>(sensorTemperature1) << "}" << '\n';
    return os.str();
}
