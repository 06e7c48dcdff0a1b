// The rule by which a run removes an earlier run's leftovers, as a table of facts and verdicts, and
// the names it takes for this program's temporaries and lock files. The facts are what the disk
// says of a name (gathered elsewhere); here only the verdict is checked: nothing that is an input,
// of another user, locked by a writer, of another kind than its name says, or not provably a
// temporary of this program's own naming is ever removed, and a second name of a replaced file goes
// only while the output holds that very file.
#include <gtest/gtest.h>

#include <string>

#include "Leftovers.h"
#include "OutputParts.h"

namespace {

using hostio::LeftoverFacts;
using hostio::LeftoverKind;
using hostio::LeftoverVerdict;

constexpr LeftoverVerdict kKeep = LeftoverVerdict::kKeep, kRemove = LeftoverVerdict::kRemove;

// A leftover that every fact proves abandoned and harmless to remove; each row changes one fact.
LeftoverFacts proven(LeftoverKind kind) {
    LeftoverFacts f;
    f.kind = kind;
    f.rightType = f.ownUser = f.singleName = f.lockable = f.secondNameOfOutput = true;
    f.isInput = false;
    return f;
}

TEST(LeftoverRule, EachFactThatIsNotProvenKeepsTheFile) {
    struct Row {
        const char* what;
        LeftoverKind kind;
        void (*change)(LeftoverFacts&);
        LeftoverVerdict verdict;
    };
    using K = LeftoverKind;
    const Row rows[] = {
        {"an abandoned new file", K::kNewFile, [](LeftoverFacts&) {}, kRemove},
        {"an abandoned staged file", K::kStagedFile, [](LeftoverFacts&) {}, kRemove},
        {"an abandoned temporary folder", K::kTemporaryFolder, [](LeftoverFacts&) {}, kRemove},
        {"a kept second name of the output", K::kKeptOldFile, [](LeftoverFacts&) {}, kRemove},
        {"a kept second name of a frame", K::kKeptOldFrame, [](LeftoverFacts&) {}, kRemove},
        {"a name of another shape", K::kOther, [](LeftoverFacts&) {}, kKeep},
        // An input of the run, whatever its name and whatever else holds.
        {"a new file that is an input", K::kNewFile, [](LeftoverFacts& f) { f.isInput = true; }, kKeep},
        {"a staged file that is an input", K::kStagedFile, [](LeftoverFacts& f) { f.isInput = true; }, kKeep},
        {"a kept name that is an input", K::kKeptOldFile, [](LeftoverFacts& f) { f.isInput = true; }, kKeep},
        {"a folder that is an input", K::kTemporaryFolder, [](LeftoverFacts& f) { f.isInput = true; }, kKeep},
        // A writer holds its lock: alive, in whichever PID namespace.
        {"a locked new file", K::kNewFile, [](LeftoverFacts& f) { f.lockable = false; }, kKeep},
        {"a locked folder", K::kTemporaryFolder, [](LeftoverFacts& f) { f.lockable = false; }, kKeep},
        {"a locked kept name", K::kKeptOldFile, [](LeftoverFacts& f) { f.lockable = false; }, kKeep},
        // Another user's.
        {"another user's new file", K::kNewFile, [](LeftoverFacts& f) { f.ownUser = false; }, kKeep},
        {"another user's staged file", K::kStagedFile, [](LeftoverFacts& f) { f.ownUser = false; }, kKeep},
        {"another user's folder", K::kTemporaryFolder, [](LeftoverFacts& f) { f.ownUser = false; }, kKeep},
        // A second name of the output's own file loses nothing, whoever owns the file (root
        // replaced another user's output).
        {"a kept name of another user's output", K::kKeptOldFile, [](LeftoverFacts& f) { f.ownUser = false; }, kRemove},
        // Bytes that exist under another name too: not a temporary's.
        {"a new file with another name", K::kNewFile, [](LeftoverFacts& f) { f.singleName = false; }, kKeep},
        {"a staged file with another name", K::kStagedFile, [](LeftoverFacts& f) { f.singleName = false; }, kKeep},
        // A kept old file whose output holds other bytes may be their last copy.
        {"a kept name of other bytes", K::kKeptOldFile, [](LeftoverFacts& f) { f.secondNameOfOutput = false; }, kKeep},
        {"a kept frame of other bytes", K::kKeptOldFrame, [](LeftoverFacts& f) { f.secondNameOfOutput = false; },
         kKeep},
        // Not of the kind its name says (a link, a folder, a pipe under a file's name).
        {"a new file that is no file", K::kNewFile, [](LeftoverFacts& f) { f.rightType = false; }, kKeep},
        {"a folder that is no folder", K::kTemporaryFolder, [](LeftoverFacts& f) { f.rightType = false; }, kKeep},
        {"a kept name that is a link", K::kKeptOldFile, [](LeftoverFacts& f) { f.rightType = false; }, kKeep},
    };
    for (const Row& r : rows) {
        LeftoverFacts facts = proven(r.kind);
        r.change(facts);
        EXPECT_EQ(hostio::leftoverVerdict(facts), r.verdict) << r.what;
    }
}

TEST(LeftoverRule, OnlyThisProgramsOwnNamesAreTemporaries) {
    using K = LeftoverKind;
    struct Row {
        const char* entry;
        const char* output;  // "" for the temporary folders of a folder of outputs
        K kind;
    };
    const Row rows[] = {
        {".clip.mp4.partial.4711.aB3xY9", "clip.mp4", K::kNewFile},
        {".clip.mp4.partial.4711.aB3xY9.old", "clip.mp4", K::kKeptOldFile},
        {".partial.4711.aB3xY9", "", K::kTemporaryFolder},
        // A user's own hidden copies, of the shape the temporaries had before they were marked.
        {".clip.mp4.1999.backup", "clip.mp4", K::kOther},
        {".clip.mp4.99999.abcdef", "clip.mp4", K::kOther},
        {".out.png.2024.before", "out.png", K::kOther},
        {".incomplete.99999.abcdef", "", K::kOther},
        // Near misses.
        {".clip.mp4.partial.4711.aB3xY", "clip.mp4", K::kOther},
        {".clip.mp4.partial.4711.aB3xY9.bak", "clip.mp4", K::kOther},
        {".clip.mp4.partial.x711.aB3xY9", "clip.mp4", K::kOther},
        {".clip.mp4.partial..aB3xY9", "clip.mp4", K::kOther},
        {".clip.mp4.partial.4711.aB-xY9", "clip.mp4", K::kOther},
        {".other.mp4.partial.4711.aB3xY9", "clip.mp4", K::kOther},
        {"clip.mp4.partial.4711.aB3xY9", "clip.mp4", K::kOther},
        {".partial.4711.aB3xY9", "clip.mp4", K::kOther},
        {".partial.4711.aB3xY9.old", "", K::kOther},
    };
    for (const Row& r : rows) EXPECT_EQ(hostio::leftoverKind(r.entry, r.output), r.kind) << r.entry;
    EXPECT_EQ(hostio::leftoverKind("f1.png", "", true), K::kStagedFile);
    EXPECT_EQ(hostio::leftoverKind(".f1.png", "", true), K::kKeptOldFrame);
    EXPECT_EQ(hostio::leftoverKind("..", "", true), K::kOther);
}

// A name's lock file is folded as names are compared where a folder folds case: every spelling of
// one name on an exFAT card (accented letters in either case among them) takes one lock file, and
// an ASCII name the one it always had. A byte that is no UTF-8 stays itself; the cut at 200 bytes
// falls between two characters.
TEST(LeftoverRule, EverySpellingOfANameTakesOneLockFile) {
    struct Row {
        std::string name;
        std::string lockFile;
    };
    const std::string longName = std::string(199, 'a') + "\u00c9" + "b.mp4";  // É across the cut
    const Row rows[] = {
        {"clip.mp4", ".clip.mp4.partial.lock"},
        {"CLIP.MP4", ".clip.mp4.partial.lock"},
        {"Take 2 (final)-x_y.MP4", ".take 2 (final)-x_y.mp4.partial.lock"},
        {"\u00e9.mp4", ".\u00e9.mp4.partial.lock"},
        {"\u00c9.mp4", ".\u00e9.mp4.partial.lock"},
        {"\u00dcBER\u00c4LL.WAV", ".\u00fcber\u00e4ll.wav.partial.lock"},
        {"\u03a3\u039f\u03a6\u0399\u0391.png", ".\u03c3\u03bf\u03c6\u03b9\u03b1.png.partial.lock"},  // Greek
        {"\u03c3\u03bf\u03c6\u03b9\u03b1.png", ".\u03c3\u03bf\u03c6\u03b9\u03b1.png.partial.lock"},
        {"\u03c2.png", ".\u03c3.png.partial.lock"},  // final sigma folds as sigma
        {"\u041c\u041e\u0421\u041a\u0412\u0410.mp4", ".\u043c\u043e\u0441\u043a\u0432\u0430.mp4.partial.lock"},
        {"stra\u00dfe.mp4", ".stra\u00dfe.mp4.partial.lock"},
        {"STRA\u1e9eE.mp4", ".stra\u00dfe.mp4.partial.lock"},  // wider than a card may fold: a needless wait at most
        {"\u65e5\u672c.mp4", ".\u65e5\u672c.mp4.partial.lock"},
        {"A\xff\xc3Z.mp4", ".a\xff\xc3z.mp4.partial.lock"},         // bytes that are no UTF-8
        {"\xc0\xafX.mp4", ".\xc0\xafx.mp4.partial.lock"},           // '/' spelt in two bytes is no '/'
        {"\xed\xa0\x80Y.mp4", ".\xed\xa0\x80y.mp4.partial.lock"},   // a surrogate
        {longName, "." + std::string(199, 'a') + ".partial.lock"},  // É would cross byte 200
    };
    for (const Row& r : rows) EXPECT_EQ(hostio::parts::lockFileName(r.name), r.lockFile) << r.name;
    EXPECT_EQ(hostio::parts::lockFileName(""), ".partial.lock");
}

}  // namespace
