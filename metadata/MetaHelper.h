// MetaHelper::fetchMetadata: one call from a camera file to a filled, validated metadata store.
//
// Steps: read the recording's metadata tracks into clip containers (the extractor), pull every
// value that stabilization needs out of the first container (and the lens-1 temperatures out of
// a second one), choose each lens's calibration set by the clip's message-library version,
// build the stabilization library's intrinsic and extrinsic records, hand everything to the
// store and let it validate and convert.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class MetaCollector;
namespace assemble {
class ProductMeta;
}

// The message-library version against which a clip's version chooses its calibration sets.
extern const std::string specifiedLibraryProtoVersion;  // "02.01.07"

// "02.01.07" -> {2, 1, 7}. A piece that does not start with decimal digits counts as 0.
std::vector<int> splitVersion(const std::string& text);

namespace MetaHelper {

// Fills `collector` (freshly constructed, owned by the caller) from the file at `path`.
// videoSources: video streams that delivered a frame (2, 1, else none); dbpm / dbpa: the
// container's user-data values. 0 when calibration and per-frame metadata are both valid,
// else -1. A null argument returns -1 and touches nothing.
int64_t fetchMetadata(const char* path, MetaCollector* collector, int videoSources, int dbpm, int dbpa);

// The second half of fetchMetadata: fills `collector` from the clip containers the extractor read
// from a recording of product `productKey` (the first container holds the clip, a second one the
// lens-1 temperatures). Same arguments and result.
int64_t fillMetadata(const std::vector<std::shared_ptr<assemble::ProductMeta>>& containers,
                     const std::string& productKey, MetaCollector* collector, int videoSources, int dbpm, int dbpa);

}  // namespace MetaHelper
