// Reads the clip's video mode from the recording itself, as the editor's clip properties show it:
// the camera's 'dbpm' atom through the container reader that the importer uses too, mapped with
// the same table. The program reaches the importer plug-in only through its entry point, so it
// asks the file, not the plug-in's decoders.
#include "VideoModeProbe.h"

#include <cstdlib>

#include "importer/Mp4BoxReader.h"
#include "importer/UserDataAtoms.h"

int probeVideoMode(const std::string& path, int* readError) {
    const mp4::FileByteSource src(path.c_str());
    if (!src.isOpen()) {
        // (The input was a file when the run began: one that no longer opens is no mode of its.)
        if (readError) *readError = src.openError();
        return -1;
    }
    const auto atoms = readUserDataAtoms(src);
    if (readError) *readError = src.readError();
    if (src.readError() != 0) return -1;
    const auto dbpm = atoms.find("dbpm");
    const int32_t value =
        dbpm == atoms.end() ? 0 : static_cast<int32_t>(std::strtol(dbpm->second.c_str(), nullptr, 16));
    return videoModeOfDbpm(value);
}
