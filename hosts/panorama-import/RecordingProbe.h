// What the host can tell about a recording before the importer renders it, read from the file
// itself (the importer's answers through its entry say nothing of it): whether a known dual-lens
// camera made it, whether it carries camera metadata, and whether it is cut short. The program
// uses it only for its own messages; the importer decides everything on its own.
#pragma once

#include <cstdint>
#include <string>

struct RecordingProbe {
    bool readable = false;   // the container could be opened
    std::string productTag;  // the container tag "encoder" (empty when there is none)
    bool hasProductTag = false;
    bool knownProduct = false;  // a camera whose metadata the importer reads
    int videoStreams = 0;
    bool metadata = false;       // a camera metadata track (in the file or in a nested container)
    uint64_t fileBytes = 0;      // the file's size
    uint64_t declaredBytes = 0;  // where its last top-level box says it ends
    bool cutShort() const { return declaredBytes > fileBytes; }
};

RecordingProbe probeRecording(const std::string& path);
