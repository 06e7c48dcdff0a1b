// Fuzz target: the camera file reader on a whole recording, as the clip worker calls it: the
// metadata tracks ('zvqa' / 'kpwe' sample entries) or the nested metadata-only container in a
// top-level 'camd' / 'META' box, the product tag, the adapters, then the metadata store and its
// validation. Seeds: make-clip recordings of both camera models, with tracks and nested forms.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "meta_store_reads.h"
#include "metadata/MetaCollector.h"
#include "metadata/MetaHelper.h"

extern "C" {
#include <libavutil/log.h>
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        av_log_set_level(AV_LOG_QUIET);
        fuzz::registerProducts();
        return fuzz::scratchPath("camera.mp4");
    }();
    if (!fuzz::writeFile(path, data, size)) return 0;
    MetaCollector collector;
    MetaHelper::fetchMetadata(path.c_str(), &collector, 2, 0x15, 0);
    fuzz::readEveryFrame(collector);
    return 0;
}
