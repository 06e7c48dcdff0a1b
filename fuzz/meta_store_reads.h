// What the metadata fuzz targets do with a filled store: every read the stabilizer and the
// renderer make, by index and by time offset (also before the first and after the last frame).
#pragma once

#include <google/protobuf/stubs/logging.h>

#include <cstdint>

#include "metadata/MetaCollector.h"
#include "metadata/product_adapter.h"

namespace fuzz {

// The two camera models under the product keys their recordings carry (once per process).
// Protobuf's log lines (a string field of invalid UTF-8 in nearly every mutated sample) are
// dropped: writing them took a good part of each input's time.
inline void registerProducts() {
    static const bool registered = [] {
        google::protobuf::SetLogHandler(nullptr);
        mltproto_register_zyq410("ZORV 360");
        mltproto_register_vmx270("DEV EDIVODAZIDO");
        return true;
    }();
    (void)registered;
}

inline void readEveryFrame(const MetaCollector& store) {
    const long frames = static_cast<long>(store.getFrameCount());
    if (store.getValid()) {
        for (long i = 0; i < frames; ++i) {
            store.getFrameMetaAtIndex(i);
            store.getEisFrameMetaAtIndex(i);
        }
    }
    for (int64_t t : {int64_t{-1}, int64_t{0}, int64_t{33}, int64_t{1000}, INT64_MAX, INT64_MIN}) {
        store.getIndexAtTimeOffset(t);
        store.getFrameMeta(t);
        store.getCamISO(t);
        store.getAdrcGain(t);
        store.getSensorTemperature(t);
        store.getTrackPoints(t);
    }
}

}  // namespace fuzz
