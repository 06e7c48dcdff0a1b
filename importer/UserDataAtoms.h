// The camera's user-data atoms 'dbpm', 'dbpa' and 'dbcm' as container metadata.
//
// The camera writes three atoms of its own into every recording, as children of a 'udta' box
// (the movie's or a track's: 'dbpm' and 'dbpa' as QuickTime text records, 'dbcm' as a raw body)
// or as items of a 'meta'/'ilst' list ('data' sub-box form). The stock demuxer does not expose
// them, so every open of a recording goes through `openRecordingInput`, which opens the file with
// FFmpeg and then sets the entries "dbpm", "dbpa" and "dbcm" of the container's metadata to each
// atom's payload as lowercase hexadecimal text (the last atom of a type in file order wins).
//
// The atoms are read by a bounded box walk (Mp4BoxReader.h): every payload lies inside its box,
// its parent and the file; a payload over kMaxAtomPayloadBytes, an ill-formed 'data' item and a
// broken box size are ignored and logged, never read past.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct AVFormatContext;

namespace mp4 {
class ByteSource;
}

// Atom payloads above this size are ignored (the camera's are a few bytes).
constexpr uint64_t kMaxAtomPayloadBytes = 64 * 1024;

// Reads the three atoms from a recording's bytes: key ("dbpm", "dbpa", "dbcm") -> hex text.
// Keys whose atom is absent or invalid are not in the result.
std::map<std::string, std::string> readUserDataAtoms(const mp4::ByteSource& src);

// Sets (or, for atoms the file lacks, removes) the three entries in an opened container's
// metadata, reading the file named by its url. Returns 0; AVERROR of the open's errno when the file
// could not be opened (the entries are then removed: refusedBySystem or failedRead tells it);
// AVERROR(EINVAL) for a container opened from no file.
int addUserDataAtoms(AVFormatContext* formatContext);

// The video mode a 'dbpm' value names, as the importer reports it: a value of the stabilization
// library's VideoMode (1 and 2 the flat-view modes, 0, 3 and 4 the 360-degree ones; -1 for a value
// it does not know). The container reader sits below that library, so the table holds the
// numbers themselves.
int32_t videoModeOfDbpm(int32_t dbpm);

// avformat_open_input on a path (its reads taking an early end for a failed read, EarlyEnd.h)
// followed by addUserDataAtoms: the one way the importer opens a recording. Returns FFmpeg's result of the open; the
// atoms fail it with their own open's error where the system refused their reader what FFmpeg got (refusedBySystem,
// failedRead): the file was there a moment before, so it is no recording without atoms.
int openRecordingInput(AVFormatContext** formatContext, const char* path);

// Whether an error of the container reader is the system's refusal of a descriptor or memory.
bool refusedBySystem(int avError);
// Whether an error is the system's failure to open or read a file that was there (a card that
// fails to read, EIO; the file removed or renamed away, ENOENT; its permissions taken, EACCES;
// something other than a file now at its name, ENOTSUP from FileByteSource). The importer opens a
// recording it has opened before again and again (each decoder, the sample tables, the atoms, the
// camera data): such a failure there is a failed read, never a recording without what was to be
// read. Errors of the data (not a media file, a codec this FFmpeg lacks) are none of these.
bool failedRead(int avError);
