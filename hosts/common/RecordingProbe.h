// What a host program can tell about a recording (or any MP4 input) before it is decoded, read
// from the file itself: whether a known dual-lens camera made it, whether it carries camera
// metadata, and whether it is cut short, where, and what it lacks. panorama-import and reframe use
// it for their own checks and messages; the importer and the decoders decide everything on their
// own.
//
// A recording's index is its movie box ('moov'): the list of its tracks and of where each sample
// lies. A camera writes it when it stops recording, after the media, so a recording cut short or
// never finished has none; a file cut inside it still lists the tracks before the cut (whether the
// demuxer reads them depends on where the cut falls). A file laid out with its index in front (a
// "fast start" file) still opens when its tail is lost: the index then lists samples past the end
// of the file, and the sample tables say which of them the file holds. A fragmented file (as
// written for streaming) lists only some samples, or none, in its index and the rest in movie
// fragments after it; the importer's reader follows the index alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One track of the movie box, from its sample tables.
struct TrackSpan {
    enum class Kind { Video, Audio, CameraData, Other };
    Kind kind = Kind::Other;
    uint64_t samples = 0;     // samples the tables list
    uint64_t held = 0;        // how many of them, in order, lie wholly in the file
    uint64_t lastEnd = 0;     // where its last-ending sample ends
    double seconds = 0;       // the track's length by its sample durations
    double heldSeconds = 0;   // where its first missing sample starts (the length when none is)
    uint64_t framesHeld = 0;  // video: the frames, in presentation order, whose samples are all held
    uint64_t read = 0;        // how many of its samples, in order, a reader of every packet gets whole
    double readSeconds = 0;   // where the first of its samples that reader does not get starts
};

// The first audio stream as the importer's audio decoder would take it: its channels and the
// sample layout its decoder hands out (the importer serves planar 32-bit float in two channels).
struct AudioProbe {
    bool present = false;
    std::string codec;      // the decoder's name ("aac", "pcm_s16le"); empty when FFmpeg has none
    int channels = 0;       // as the container gives them
    int sampleFormat = -1;  // FFmpeg's AVSampleFormat its decoder hands out; -1 when it cannot be opened
};

struct RecordingProbe {
    bool readable = false;   // the container could be opened
    std::string container;   // the demuxer's name for it ("QuickTime / MOV", "Matroska / WebM")
    bool mp4Family = false;  // an MP4 or QuickTime container: the only kind the importer's reader serves
    AudioProbe audio;
    std::string productTag;  // the container tag "encoder" (empty when there is none)
    bool hasProductTag = false;
    bool knownProduct = false;  // a camera whose metadata the importer reads
    int videoStreams = 0;
    bool metadata = false;          // a camera metadata track (in the file or in a nested container)
    uint64_t fileBytes = 0;         // the file's size
    uint64_t declaredBytes = 0;     // where its last top-level box whose header the file holds ends
    bool isoFile = false;           // it opens with a box of the MP4 family ('ftyp', 'mdat', 'moov', ...)
    bool index = false;             // a movie box starts in it
    bool itemPicture = false;       // a top-level 'meta' box: a HEIF/AVIF still picture, whose items
                                    // need no movie box
    uint64_t indexBytes = 0;        // the movie box's size as its header gives it
    uint64_t indexHeld = 0;         // how many of them the file holds
    std::string indexEnd;           // where in the movie box the file ends: "in track 4", "after its movie
                                    // header" (empty when its boxes cannot be followed)
    bool nestedCut = false;         // a top-level 'camd'/'META' box runs past the end of the file
    bool fragmented = false;        // it holds movie fragments ('moof' boxes): samples that its index
                                    // (the movie box) does not list, laid out after it
    std::vector<TrackSpan> tracks;  // the tracks the file holds whole in its movie box
    int readError = 0;              // the errno of a read or open of the file that failed while it was
                                    // probed (a card that fails to read, a descriptor refused): what the
                                    // rest says was not read of it

    bool cutShort() const { return isoFile && (declaredBytes > fileBytes || indexCut() || samplesCut()); }
    bool indexMissing() const { return isoFile && !index && !itemPicture; }
    bool indexCut() const { return index && indexHeld < indexBytes; }
    // A track lists samples the file does not hold.
    bool samplesCut() const;
    // The size the file's boxes and its index call for, at least (fileBytes when it is whole).
    uint64_t expectedBytes() const;
};

namespace mp4 {
class ByteSource;
}

RecordingProbe probeRecording(const std::string& path);
// The errno of a read that fails when FFmpeg opens the input at `url` and reads its streams'
// headers, 0 when none does. The demuxer answers such a read as the end of the file or as data it
// cannot parse; this tells it apart, after the fact (it opens the input anew; an open of it that
// the system fails or refuses is that open's errno).
int openingReadError(const std::string& url);
// The errno of the first read of the input that fails when its packets are read through to the
// end (no decoding), 0 when none does (or its open's, as above).
int packetReadError(const std::string& url);
// The part read from the boxes alone (no demuxer): sizes, the index, the tracks' sample tables.
void probeBoxes(const mp4::ByteSource& src, RecordingProbe& probe);

// What a cut-short recording holds, from its whole index (see RecordingProbe::tracks); -1 where
// it cannot be told (no index, or no such track).
struct HeldMedia {
    int64_t videoFrames = -1, videoFramesHeld = -1;  // the first video track's, or the least held of them
    double videoSeconds = 0;
    double audioSeconds = -1, audioSecondsHeld = -1;
    int64_t cameraFramesHeld = -1;  // video frames whose camera data is held (camera data present)
    bool videoCut() const { return videoFramesHeld >= 0 && videoFramesHeld < videoFrames; }
    bool audioCut() const { return audioSecondsHeld >= 0 && audioSecondsHeld < audioSeconds; }
    bool cameraCut() const { return cameraFramesHeld >= 0 && cameraFramesHeld < videoFrames; }
};
HeldMedia heldMedia(const RecordingProbe& probe);

// One clause saying how the input is incomplete ("<noun> is incomplete (cut short or never
// finished): its index ... is missing"), or empty when it is not. `noun` is "the recording" or
// "the input".
std::string incompleteRecording(const RecordingProbe& probe, const std::string& noun = "the recording");

// One clause saying that the input is cut short and what an output that needs its first
// `frames` video frames (all of them when negative) and `audioSeconds` of its audio (all of it
// when negative) lacks ("<noun>
// is cut short: video frames from 30 on are missing (the file holds 30 of 60), and 1.06 s of its
// audio (from 0.94 s on)"), or empty when the file holds all of that.
std::string missingMedia(const RecordingProbe& probe, const std::string& noun, int64_t frames, double audioSeconds);

// Why the importer does not serve the recording's audio, as a clause of which the audio is the
// subject ("it has 1 channel, and the importer serves two-channel audio only"), or empty when it does (or the file has
// no audio). The importer hands out two channels of planar 32-bit float samples, as AAC decodes, and nothing else.
// `channels` is the importer's own count (negative: the container's).
std::string audioNotServed(const RecordingProbe& probe, int channels = -1);

// How the first two video streams (the two lens images) differ in frame count or rate, as a clause
// ("its two lens streams differ: the first holds 25 frames at 25 fps, the second 13 frames at 25
// fps"), or empty when they match (or the file has fewer than two).
std::string lensStreamsDiffer(const RecordingProbe& probe);

// The first damaged frame of a recording's lens pictures: where the data of its first two video
// streams stops decoding. Unlike the rest of this file it decodes, and is meant for after a failure:
// it says why a reader of the recording stopped.
struct DamagedVideo {
    int64_t frame = -1;          // the frame, counted in presentation order from 0; -1 when none is damaged
    int stream = 0;              // which video stream: 1 or 2
    int streams = 0;             // how many video streams were decoded (1 or 2)
    bool unreadable = false;     // the container's data cannot be read from there on (else: it does not decode)
    int readError = 0;           // unreadable for a read or an open of the file that failed: its errno (else 0)
    bool shortOfMemory = false;  // the search itself ran out of memory or threads: it found nothing sure
};
// Decodes the first two video streams from their start up to presentation frame `upTo` (and as far
// past it as decoding order reaches) and returns their first damaged frame up to there.
DamagedVideo findDamagedVideo(const std::string& path, int64_t upTo);

// The file's size against the size its boxes and index call for: "the file holds 1789442 bytes; its
// boxes and index reach to byte 3578885 at least".
std::string heldBytes(const RecordingProbe& probe);

// The input as a run found it when it began, through a descriptor of its own (the file read,
// whatever is renamed over its name since): every open of the input by the run's readers must reach
// that file as it was (its device and inode, size, and times of modification and of status change),
// or what was read of it is not the input. The run's readers (the probes, the importer's decoders)
// open the input by its name, each when it starts, so the name must still lead to that file: another
// file renamed over it (as a sync tool puts a new version in place) would hand some of them the
// other recording, and a name that leads nowhere (the file moved away or removed) fails those still
// to come. The watch asks at fixed points of the run, not at each open: between two of them the
// file could be written and its modification time set back, or another file put at its name and
// the first put back; each of those moves the file's time of status change (ctime), which every
// write, truncate, touch, chmod or chown, and every link or unlink of a name of the file (a rename
// too) sets to the present and nothing can set back. A read moves none of these (its time of access
// alone), so another program that only reads the input (a backup) changes nothing. The descriptor
// held keeps the file's inode from being given to another file meanwhile.
class InputWatch {
public:
    // `what` and `during` name the input and the run in the words ("the recording", "the import").
    InputWatch(const std::string& path, std::string what, std::string during);
    ~InputWatch();
    InputWatch(const InputWatch&) = delete;
    InputWatch& operator=(const InputWatch&) = delete;

    // The errno of the watch's own open of the input when it failed (the file removed since it was
    // named, a card that fails, no descriptor left), 0 when the input is held. A run whose input
    // is not held cannot tell a change from none, and ends before its work.
    int openError() const { return openError_; }
    // How the input has changed since the run began, as the clause of a failure; empty when not.
    std::string changed() const;

private:
    std::string path_;
    int fd_ = -1;
    int openError_ = 0;
    uint64_t device_ = 0, inode_ = 0;
    int64_t size_ = 0;
    int64_t mtimeSec_ = 0, mtimeNsec_ = 0;
    int64_t ctimeSec_ = 0, ctimeNsec_ = 0;
    std::string what_, during_;
};
