// Where an MP4 says the first sample of a track lies in its timeline, when that sample is in a
// movie fragment: read from the file's own boxes, beside FFmpeg's demuxer, for what the demuxer
// does not keep.
//
// A fragment's track run ('trun') gives each sample a composition offset from its decoding time,
// which starts at the fragment's base decoding time ('tfdt', or 0 for the first fragment of a file
// that gives none); a run of version 1 may give offsets below zero (a video with B-frames written
// without an edit list: its first picture composed at its first decoding time, the pictures it
// holds back composed before their decoding). FFmpeg's demuxer moves every picture of such a track
// later by the largest of those offsets below zero, so that no picture is composed before it is
// decoded, as it does for the same samples in a movie box; but there its edit list takes the move
// back off, and in fragments nothing does: the pictures come a frame or more late against the
// sound. The file's own time of the first sample tells how far: its composition time is the base
// decoding time plus its offset, and the demuxer's time of the same packet (the first read of the
// track) is that plus the move.
//
// Only a track whose samples all lie in fragments (its movie box lists none) and that has no edit
// list is read: there the fragment's times are the track's timeline itself. The boxes come from
// outside; every field is read within its box (Mp4BoxReader.h), and a box that cannot be followed
// leaves the answer untold.
#pragma once

#include <cstdint>

#include "importer/Mp4BoxReader.h"

namespace mediaio {

struct FragmentStart {
    int64_t time = 0;        // the first sample's composition time, in the track's timescale
    uint32_t timescale = 0;  // the track's ticks per second
};

// The composition time the MP4 in `src` gives the first sample of track `trackId` (its 'tkhd' id,
// FFmpeg's stream id), when that sample lies in a movie fragment; false when it does not, the
// track has an edit list, or the boxes cannot be followed.
bool FirstFragmentSample(const mp4::ByteSource& src, uint32_t trackId, FragmentStart* start);

}  // namespace mediaio
