// Fuzz target: camera metadata samples through a product adapter into the metadata store, as the
// clip worker fills the store when stabilization needs it.
//
// Input: one byte choosing the camera model, one byte of user-data values, then the samples as
// {32-bit big-endian length, bytes} records (the sample-file format make-clip reads; seeds are
// samples of both models built from the schemas, written by make-fuzz-seeds). The samples of the
// first half go into the clip's container, those of the second half into the container that
// carries the lens-1 temperatures.
//
// Steps per input: parse the samples with the model's adapter into clip containers, fill and
// validate the store, then look up every frame by index and by time as the stabilizer does.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "assemble.pb.h"
#include "fuzz_support.h"
#include "meta_store_reads.h"
#include "metadata/MetaCollector.h"
#include "metadata/MetaHelper.h"
#include "metadata/VideoMetadataInformationExtractor.h"

namespace {

using Extractor = VideoMetadataInformationExtractor;

const char* productKey(uint8_t selector) {
    fuzz::registerProducts();
    return selector & 1 ? "DEV EDIVODAZIDO" : "ZORV 360";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    std::string key = productKey(in.u8());
    const uint8_t values = in.u8();
    std::vector<std::string> samples;
    while (!in.empty()) {
        const uint32_t n = in.u32();
        const size_t take = n < in.restSize() ? n : in.restSize();
        samples.emplace_back(reinterpret_cast<const char*>(in.rest()), take);
        for (size_t i = 0; i < take; ++i) in.u8();
    }

    std::vector<std::string> first(samples.begin(), samples.begin() + samples.size() / 2 + samples.size() % 2);
    std::vector<std::string> second(samples.begin() + first.size(), samples.end());
    Extractor::ContainerVec containers;
    for (auto* part : {&first, &second}) {
        if (part->empty()) continue;
        auto c = Extractor::creatAssemblePB();
        Extractor::getMetadataFromSerialProtoVec(*c, *part, key);
        containers.push_back(c);
    }

    MetaCollector collector;
    MetaHelper::fillMetadata(containers, key, &collector, values & 3, (values >> 2) & 0x1F, values >> 7);
    fuzz::readEveryFrame(collector);
    return 0;
}
