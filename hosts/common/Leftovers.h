// The rule by which a run removes what an earlier run of the same output left behind, as a pure
// function of facts gathered from the disk, so that it can be read and tested alone.
//
// A run killed outright (SIGKILL, a power loss) leaves its temporaries beside its outputs. A later
// run may remove one only when it can prove that a run of these programs made it and abandoned
// it: a name of this program's own naming proves nothing alone (a user may name a file so, or copy
// a recording to such a name and read it), nor does a process id that no longer runs (another PID
// namespace, a reused id). What proves it:
//   - the name is one this program gives (".<name>.partial.<pid>.XXXXXX" and so on; on a card,
//     which folds letter case, <name> in any spelling of the output's name);
//   - it is no input of the run (by device and inode), whatever its name;
//   - it is of the kind the name says (a regular file, or a folder for a temporary folder);
//   - a file with bytes of its own (a new file, a staged one, a temporary folder) is owned by the
//     user this program runs as, has no other name, and its lock can be taken: every writer holds
//     the lock on its temporary for the temporary's whole life, in any PID namespace, so a
//     lockable one has no writer;
//   - and it holds what a run writes there: a new or staged file is empty or starts as the
//     output's kind starts (a PNG picture, an MP4 file, a WAV file: a writer killed part-way has
//     written the start), and a temporary folder holds nothing but frames of the export's naming
//     ("frame_000042.png", the only files a folder of outputs stages) and second names of frames.
//     One that holds anything else is kept whole, and said: it has a run's name but is a user's;
//   - a second name of a replaced file goes while the output holds that very file, so that
//     removing it loses nothing, whoever owns the file; or when its name carries the identity
//     of the new file that was to replace it (".<inode>.old": only a commit gives that name, from
//     just before its rename until just after it) and the output holds that new file: that commit
//     put it in place and was killed before it let go of the old one. A replaced file a run keeps
//     on purpose (its old bytes could not be put back) is renamed first to the name without the
//     identity, and that stays.
// Anything else stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hostio {

// What a name beside an output is, by its name alone.
enum class LeftoverKind {
    kOther,            // not one of this program's temporaries of this output
    kNewFile,          // ".<name>.partial.<pid>.XXXXXX": new bytes that never got in place
    kCommitOldFile,    // the same with ".<inode>.old": the file a commit replaced by the file <inode>
    kKeptOldFile,      // the same with ".old" alone: a replaced file kept on purpose, or a second name
                       // a begin tried and removes at once
    kTemporaryFolder,  // ".partial.<pid>.XXXXXX/" in a folder of outputs
    kStagedFile,       // a frame in a temporary folder: new bytes
    kCommitOldFrame,   // ".<frame>.<inode>.old" in a temporary folder: as kCommitOldFile
    kKeptOldFrame,     // ".<frame>" in a temporary folder: a second name of the folder's file <frame>
};

// A name's kind, and what the name itself says beyond it.
struct LeftoverName {
    LeftoverKind kind = LeftoverKind::kOther;
    std::string frame;      // in a temporary folder: the frame a staged file or second name is of
    uint64_t newInode = 0;  // kCommitOld...: the inode of the file that replaced it
};

// What the disk says of a name (see the rule above).
struct LeftoverFacts {
    LeftoverKind kind = LeftoverKind::kOther;
    bool rightType = false;           // a regular file (a folder for kTemporaryFolder), no link
    bool ownUser = false;             // owned by the user this program runs as
    bool singleName = false;          // a file with no other name (link count 1)
    bool lockable = false;            // its lock was taken: no writer holds it
    bool isInput = false;             // one of the run's inputs
    bool holdsOurs = false;           // a new or staged file: empty or started as the output's kind;
                                      // a temporary folder: nothing but frames so and their second names
    bool secondNameOfOutput = false;  // the very file the output's name holds (that has another name)
    bool outputHoldsNew = false;      // kCommitOld...: the output's name holds the file <inode>
};

enum class LeftoverVerdict {
    kKeep,
    kRemove,      // a temporary folder: what the rule allows in it, then the folder when empty
    kKeepAndSay,  // abandoned and of this program's naming, but holding what no run writes there
};

LeftoverVerdict leftoverVerdict(const LeftoverFacts& facts);

// How an entry's name is compared with the output's: as spelt, or, in a folder that folds letter
// case (a card), letter case aside as the folder compares names (lowerCaseName), so that a run of
// "é.mp4" knows the temporaries of a run of "É.mp4", the same file there.
enum class NameCase { kAsSpelt, kFolded };

// The kind of the entry `entry` beside the output `name` (for a temporary folder's entries, pass
// inFolder = true; `name` is then unused).
LeftoverName leftoverName(const std::string& entry, const std::string& name, bool inFolder = false,
                          NameCase nameCase = NameCase::kAsSpelt);

// What an output holds, as the programs tell it by its name's ending: a PNG picture (.png), an MP4
// file (.mp4, .m4v), a WAV file (.wav), make-remap's records (.bin: pairs of little-endian 32-bit
// lens coordinates in hundredths of a pixel, each below 100 x 65536, so that the top 9 bits of
// each are clear); anything else starts with no mark of its own.
enum class OutputKind { kUnmarked, kPng, kMp4, kWav, kRemap };
OutputKind outputKindOf(const std::string& name);

// How many first bytes startsAsKind looks at, at most.
inline constexpr size_t kKindBytes = 12;

// Whether a file whose first bytes are `bytes` (its first `size`, or all it has when shorter) is
// one a run writing an output of that kind may have left: empty, or starting as that kind starts
// (PNG's signature; an MP4's first box, 'ftyp'; "RIFF", a size, "WAVE"; a remap record whose two
// numbers are lens coordinates), as far as it goes. An unmarked kind: empty only.
bool startsAsKind(OutputKind kind, const unsigned char* bytes, size_t size);

}  // namespace hostio
