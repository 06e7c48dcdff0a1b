// What the host can tell about a recording before the importer renders it, read from the file
// itself (the importer's answers through its entry say nothing of it): whether a known dual-lens
// camera made it, whether it carries camera metadata, and whether it is cut short, and where. The
// program uses it only for its own messages; the importer decides everything on its own.
//
// A recording's index is its movie box ('moov'): the list of its tracks and of where each sample
// lies. A camera writes it when it stops recording, after the media, so a recording cut short or
// never finished has none; a file cut inside it still lists the tracks before the cut (whether the
// demuxer reads them depends on where the cut falls).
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
    bool isoFile = false;        // it opens with a box of the MP4 family ('ftyp', 'mdat', 'moov', ...)
    bool index = false;          // a movie box starts in it
    uint64_t indexBytes = 0;     // the movie box's size as its header gives it
    uint64_t indexHeld = 0;      // how many of them the file holds
    std::string indexEnd;        // where in the movie box the file ends: "in track 4", "after its movie
                                 // header" (empty when its boxes cannot be followed)
    bool cutShort() const { return isoFile && declaredBytes > fileBytes; }
    bool indexMissing() const { return isoFile && !index; }
    bool indexCut() const { return index && indexHeld < indexBytes; }
};

RecordingProbe probeRecording(const std::string& path);

// One clause saying how the recording is incomplete ("the recording is incomplete (cut short or
// never finished): its index ... is missing"), or empty when it is not.
std::string incompleteRecording(const RecordingProbe& probe);
