// The rule by which a run removes what an earlier run of the same output left behind, as a pure
// function of facts gathered from the disk, so that it can be read and tested alone.
//
// A run killed outright (SIGKILL, a power loss) leaves its temporaries beside its outputs. A later
// run may remove one only when it can prove that a run of these programs made it and abandoned
// it: a name of this program's own naming proves nothing alone (a user may name a file so, or copy
// a recording to such a name and read it), nor does a process id that no longer runs (another PID
// namespace, a reused id). What proves it:
//   - the name is one this program gives (".<name>.partial.<pid>.XXXXXX" and so on);
//   - it is no input of the run (by device and inode), whatever its name;
//   - it is of the kind the name says (a regular file, or a folder for a temporary folder);
//   - a file with bytes of its own (a new file, a staged one, a temporary folder) is owned by the
//     user this program runs as, has no other name, and its lock can be taken: every writer holds
//     the lock on its temporary for the temporary's whole life, in any PID namespace, so a
//     lockable one has no writer;
//   - a second name of a replaced file goes only while the output holds that very file, so that
//     removing it loses nothing, whoever owns the file.
// Anything else stays.
#pragma once

#include <string>

namespace hostio {

// What a name beside an output is, by its name alone.
enum class LeftoverKind {
    kOther,            // not one of this program's temporaries of this output
    kNewFile,          // ".<name>.partial.<pid>.XXXXXX": new bytes that never got in place
    kKeptOldFile,      // the same with ".old": a second name of the file a commit replaced
    kTemporaryFolder,  // ".partial.<pid>.XXXXXX/" in a folder of outputs
    kStagedFile,       // a file in a temporary folder: new bytes
    kKeptOldFrame,     // ".<name>" in a temporary folder: a second name of the folder's file <name>
};

// What the disk says of a name (see the rule above).
struct LeftoverFacts {
    LeftoverKind kind = LeftoverKind::kOther;
    bool rightType = false;           // a regular file (a folder for kTemporaryFolder), no link
    bool ownUser = false;             // owned by the user this program runs as
    bool singleName = false;          // a file with no other name (link count 1)
    bool lockable = false;            // its lock was taken: no writer holds it
    bool isInput = false;             // one of the run's inputs
    bool secondNameOfOutput = false;  // the very file the output's name holds
};

enum class LeftoverVerdict {
    kKeep,
    kRemove,  // a temporary folder: what the rule allows in it, then the folder when empty
};

LeftoverVerdict leftoverVerdict(const LeftoverFacts& facts);

// The kind of the entry `entry` beside the output `name` (for a temporary folder's entries, pass
// inFolder = true; `name` is then unused).
LeftoverKind leftoverKind(const std::string& entry, const std::string& name, bool inFolder = false);

}  // namespace hostio
