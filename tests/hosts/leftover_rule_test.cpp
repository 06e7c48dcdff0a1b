// The rule by which a run removes an earlier run's leftovers, as a table of facts and verdicts, and
// the names it takes for this program's temporaries and lock files. The facts are what the disk
// says of a name (gathered elsewhere); here only the verdict is checked: nothing that is an input,
// of another user, locked by a writer, of another kind than its name says, holding what no run
// writes there, or not provably a temporary of this program's own naming is ever removed, and a
// second name of a replaced file goes only while the output holds that very file or the new file
// its name names. A temporary kept only for what it holds is said; nothing else kept is.
#include <gtest/gtest.h>

#include <string>

#include "Leftovers.h"
#include "OutputParts.h"

namespace {

using hostio::LeftoverFacts;
using hostio::LeftoverKind;
using hostio::LeftoverVerdict;

constexpr LeftoverVerdict kKeep = LeftoverVerdict::kKeep, kRemove = LeftoverVerdict::kRemove,
                          kSay = LeftoverVerdict::kKeepAndSay;

// A leftover that every fact proves abandoned and harmless to remove; each row changes one fact.
LeftoverFacts proven(LeftoverKind kind) {
    LeftoverFacts f;
    f.kind = kind;
    f.rightType = f.ownUser = f.singleName = f.lockable = f.holdsOurs = f.secondNameOfOutput = true;
    f.outputHoldsNew = kind == LeftoverKind::kCommitOldFile || kind == LeftoverKind::kCommitOldFrame;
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
        {"a commit's old file that is an input", K::kCommitOldFile, [](LeftoverFacts& f) { f.isInput = true; }, kKeep},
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
        // replaced another user's output); nor does the old file of a commit that put its new
        // file in place (another user's file, kept by swapping names).
        {"a kept name of another user's output", K::kKeptOldFile, [](LeftoverFacts& f) { f.ownUser = false; }, kRemove},
        {"a commit's old file of another user", K::kCommitOldFile, [](LeftoverFacts& f) { f.ownUser = false; },
         kRemove},
        // Bytes that exist under another name too: not a temporary's.
        {"a new file with another name", K::kNewFile, [](LeftoverFacts& f) { f.singleName = false; }, kKeep},
        {"a staged file with another name", K::kStagedFile, [](LeftoverFacts& f) { f.singleName = false; }, kKeep},
        // A kept old file whose output holds other bytes may be their last copy: a run kept it on
        // purpose, and said where.
        {"a kept name of other bytes", K::kKeptOldFile, [](LeftoverFacts& f) { f.secondNameOfOutput = false; }, kKeep},
        {"a kept frame of other bytes", K::kKeptOldFrame, [](LeftoverFacts& f) { f.secondNameOfOutput = false; },
         kKeep},
        {"a kept name whose output holds a new file", K::kKeptOldFile,
         [](LeftoverFacts& f) {
             f.secondNameOfOutput = false;
             f.outputHoldsNew = true;  // no such fact for this shape: a run kept it on purpose
         },
         kKeep},
        // A commit killed between its steps: its old file goes while the output holds it (killed
        // before the rename) or holds the new file the name names (killed after it).
        {"a commit's old file, the new one in place", K::kCommitOldFile,
         [](LeftoverFacts& f) { f.secondNameOfOutput = false; }, kRemove},
        {"a commit's old file, the old one in place", K::kCommitOldFile,
         [](LeftoverFacts& f) { f.outputHoldsNew = false; }, kRemove},
        {"a commit's old frame, the new one in place", K::kCommitOldFrame,
         [](LeftoverFacts& f) { f.secondNameOfOutput = false; }, kRemove},
        {"a commit's old file, other bytes in place", K::kCommitOldFile,
         [](LeftoverFacts& f) { f.secondNameOfOutput = f.outputHoldsNew = false; }, kKeep},
        {"a commit's old frame, other bytes in place", K::kCommitOldFrame,
         [](LeftoverFacts& f) { f.secondNameOfOutput = f.outputHoldsNew = false; }, kKeep},
        // Not of the kind its name says (a link, a folder, a pipe under a file's name).
        {"a new file that is no file", K::kNewFile, [](LeftoverFacts& f) { f.rightType = false; }, kKeep},
        {"a folder that is no folder", K::kTemporaryFolder, [](LeftoverFacts& f) { f.rightType = false; }, kKeep},
        {"a kept name that is a link", K::kKeptOldFile, [](LeftoverFacts& f) { f.rightType = false; }, kKeep},
        {"a commit's old file that is a link", K::kCommitOldFile, [](LeftoverFacts& f) { f.rightType = false; }, kKeep},
        // Of this program's naming and abandoned, but holding what no run writes there: a user's
        // own file or folder, kept and said.
        {"a new file of other bytes", K::kNewFile, [](LeftoverFacts& f) { f.holdsOurs = false; }, kSay},
        {"a staged file of other bytes", K::kStagedFile, [](LeftoverFacts& f) { f.holdsOurs = false; }, kSay},
        {"a folder of other files", K::kTemporaryFolder, [](LeftoverFacts& f) { f.holdsOurs = false; }, kSay},
        // ... and said only then: nothing of a live run, of another user, an input or a file with
        // another name is looked into.
        {"a locked folder of other files", K::kTemporaryFolder,
         [](LeftoverFacts& f) { f.holdsOurs = f.lockable = false; }, kKeep},
        {"a locked new file of other bytes", K::kNewFile, [](LeftoverFacts& f) { f.holdsOurs = f.lockable = false; },
         kKeep},
        {"another user's folder of other files", K::kTemporaryFolder,
         [](LeftoverFacts& f) { f.holdsOurs = f.ownUser = false; }, kKeep},
        {"another user's new file of other bytes", K::kNewFile,
         [](LeftoverFacts& f) { f.holdsOurs = f.ownUser = false; }, kKeep},
        {"an input of other bytes", K::kNewFile,
         [](LeftoverFacts& f) {
             f.holdsOurs = false;
             f.isInput = true;
         },
         kKeep},
        {"a new file of other bytes with another name", K::kNewFile,
         [](LeftoverFacts& f) { f.holdsOurs = f.singleName = false; }, kKeep},
        {"a link of other bytes", K::kNewFile, [](LeftoverFacts& f) { f.holdsOurs = f.rightType = false; }, kKeep},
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
        uint64_t newInode;
    };
    const Row rows[] = {
        {".clip.mp4.partial.4711.aB3xY9", "clip.mp4", K::kNewFile, 0},
        {".clip.mp4.partial.4711.aB3xY9.old", "clip.mp4", K::kKeptOldFile, 0},
        {".clip.mp4.partial.4711.aB3xY9.1234567.old", "clip.mp4", K::kCommitOldFile, 1234567},
        {".clip.mp4.partial.4711.aB3xY9.18446744073709551615.old", "clip.mp4", K::kCommitOldFile,
         18446744073709551615u},
        {".partial.4711.aB3xY9", "", K::kTemporaryFolder, 0},
        // A user's own hidden copies, of the shape the temporaries had before they were marked.
        {".clip.mp4.1999.backup", "clip.mp4", K::kOther, 0},
        {".clip.mp4.99999.abcdef", "clip.mp4", K::kOther, 0},
        {".out.png.2024.before", "out.png", K::kOther, 0},
        {".incomplete.99999.abcdef", "", K::kOther, 0},
        // Near misses.
        {".clip.mp4.partial.4711.aB3xY", "clip.mp4", K::kOther, 0},
        {".clip.mp4.partial.4711.aB3xY9.bak", "clip.mp4", K::kOther, 0},
        {".clip.mp4.partial.x711.aB3xY9", "clip.mp4", K::kOther, 0},
        {".clip.mp4.partial..aB3xY9", "clip.mp4", K::kOther, 0},
        {".clip.mp4.partial.4711.aB-xY9", "clip.mp4", K::kOther, 0},
        {".other.mp4.partial.4711.aB3xY9", "clip.mp4", K::kOther, 0},
        {"clip.mp4.partial.4711.aB3xY9", "clip.mp4", K::kOther, 0},
        {".partial.4711.aB3xY9", "clip.mp4", K::kOther, 0},
        {".partial.4711.aB3xY9.old", "", K::kOther, 0},
        {".clip.mp4.partial.4711.aB3xY9.0.old", "clip.mp4", K::kOther, 0},
        {".clip.mp4.partial.4711.aB3xY9.12a4.old", "clip.mp4", K::kOther, 0},
        {".clip.mp4.partial.4711.aB3xY9..old", "clip.mp4", K::kOther, 0},
        {".clip.mp4.partial.4711.aB3xY9.18446744073709551616.old", "clip.mp4", K::kOther, 0},  // past 64 bits
        {".clip.mp4.partial.4711.aB3xY9.1234567", "clip.mp4", K::kOther, 0},
        {".clip.mp4.partial.4711.1234567.old", "clip.mp4", K::kOther, 0},
    };
    for (const Row& r : rows) {
        const hostio::LeftoverName name = hostio::leftoverName(r.entry, r.output);
        EXPECT_EQ(name.kind, r.kind) << r.entry;
        EXPECT_EQ(name.newInode, r.newInode) << r.entry;
    }
}

// In a folder that folds letter case (a card), a temporary of the output spelt otherwise is the
// output's own: a run of "é.mp4" knows what a killed run of "É.mp4", the same file there, left.
// Elsewhere such names are other files'. The ".partial." that ends the name is this program's
// own, never folded; the name itself may hold one, and take another number of bytes in another
// case (the Kelvin sign folds to "k", as the names compare).
TEST(LeftoverRule, OnACardTemporariesOfEverySpellingOfTheNameAreTheOutputs) {
    using K = LeftoverKind;
    using hostio::NameCase;
    struct Row {
        const char* entry;
        const char* output;
        K asSpelt, folded;
        uint64_t newInode;
    };
    const Row rows[] = {
        {".clip.mp4.partial.4711.aB3xY9", "clip.mp4", K::kNewFile, K::kNewFile, 0},
        {".\u00c9.mp4.partial.4711.aB3xY9", "\u00e9.mp4", K::kOther, K::kNewFile, 0},
        {".CLIP.MP4.partial.4711.aB3xY9.old", "clip.mp4", K::kOther, K::kKeptOldFile, 0},
        {".Clip.mp4.partial.4711.aB3xY9.1234567.old", "clip.MP4", K::kOther, K::kCommitOldFile, 1234567},
        {".\u212a.mp4.partial.4711.aB3xY9", "k.mp4", K::kOther, K::kNewFile, 0},
        {".A.partial.B.partial.4711.aB3xY9", "a.partial.b", K::kOther, K::kNewFile, 0},
        {".clip.mp4.PARTIAL.4711.aB3xY9", "clip.mp4", K::kOther, K::kOther, 0},
        {".other.mp4.partial.4711.aB3xY9", "clip.mp4", K::kOther, K::kOther, 0},
        {".clip.mp4x.partial.4711.aB3xY9", "CLIP.MP4", K::kOther, K::kOther, 0},
        {".CLIP.MP4.partial.4711.aB3xY", "clip.mp4", K::kOther, K::kOther, 0},
    };
    for (const Row& r : rows) {
        const hostio::LeftoverName spelt = hostio::leftoverName(r.entry, r.output, false, NameCase::kAsSpelt);
        const hostio::LeftoverName folded = hostio::leftoverName(r.entry, r.output, false, NameCase::kFolded);
        EXPECT_EQ(spelt.kind, r.asSpelt) << r.entry;
        EXPECT_EQ(folded.kind, r.folded) << r.entry;
        EXPECT_EQ(folded.newInode, r.newInode) << r.entry;
    }
}

// In a temporary folder, only what a folder of outputs puts there: the export's frames, their
// second names, and those a commit gives with the new frame's inode.
TEST(LeftoverRule, ATemporaryFolderHoldsFramesOfTheExportsNaming) {
    using K = LeftoverKind;
    struct Row {
        const char* entry;
        K kind;
        const char* frame;
        uint64_t newInode;
    };
    const Row rows[] = {
        {"frame_000000.png", K::kStagedFile, "frame_000000.png", 0},
        {"frame_1000000.png", K::kStagedFile, "frame_1000000.png", 0},
        {".frame_000042.png", K::kKeptOldFrame, "frame_000042.png", 0},
        {".frame_000042.png.987.old", K::kCommitOldFrame, "frame_000042.png", 987},
        // Anything else is a user's.
        {"notes.txt", K::kOther, "", 0},
        {"f1.png", K::kOther, "", 0},
        {".notes.txt", K::kOther, "", 0},
        {"frame_00001.png", K::kOther, "", 0},    // five digits
        {"frame_0000001.png", K::kOther, "", 0},  // a leading zero beyond six
        {"frame_000001.PNG", K::kOther, "", 0},
        {"Frame_000001.png", K::kOther, "", 0},
        {"frame_00000a.png", K::kOther, "", 0},
        {"frame_000001.png.old", K::kOther, "", 0},
        {".frame_000001.png.old", K::kOther, "", 0},
        {".frame_000001.png.12.bak", K::kOther, "", 0},
        {"..", K::kOther, "", 0},
    };
    for (const Row& r : rows) {
        const hostio::LeftoverName name = hostio::leftoverName(r.entry, "", true);
        EXPECT_EQ(name.kind, r.kind) << r.entry;
        EXPECT_EQ(name.frame, r.frame) << r.entry;
        EXPECT_EQ(name.newInode, r.newInode) << r.entry;
    }
}

// What a run writes into an output starts as that output's kind starts (the programs tell the
// kind by the name); a writer killed part-way leaves the start, or nothing.
TEST(LeftoverRule, ANewFileHoldsWhatARunWritesOnlyWhenItStartsAsItsKind) {
    using hostio::OutputKind;
    EXPECT_EQ(hostio::outputKindOf("a/CLIP.MP4"), OutputKind::kMp4);
    EXPECT_EQ(hostio::outputKindOf("v.m4v"), OutputKind::kMp4);
    EXPECT_EQ(hostio::outputKindOf("f.png"), OutputKind::kPng);
    EXPECT_EQ(hostio::outputKindOf("a.Wav"), OutputKind::kWav);
    EXPECT_EQ(hostio::outputKindOf("remap_0.bin"), OutputKind::kRemap);
    EXPECT_EQ(hostio::outputKindOf("notes.txt"), OutputKind::kUnmarked);
    EXPECT_EQ(hostio::outputKindOf("notes.mp4.txt"), OutputKind::kUnmarked);
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    const std::string mp4(
        "\0\0\0\x20"
        "ftypisom\0\0\x02\0",
        16);  // FFmpeg's muxer's first box
    const std::string wav("RIFF\x24\0\0\0WAVEfmt ", 16);
    struct Row {
        OutputKind kind;
        std::string bytes;
        bool ours;
    };
    const Row rows[] = {
        {OutputKind::kPng, "", true},
        {OutputKind::kPng, png, true},
        {OutputKind::kPng, png.substr(0, 3), true},  // cut short by the kill
        {OutputKind::kPng, "\x89PNG\r\n\x1a!", false},
        {OutputKind::kPng, mp4, false},
        {OutputKind::kPng, "notes", false},
        {OutputKind::kMp4, "", true},
        {OutputKind::kMp4, mp4, true},
        {OutputKind::kMp4, mp4.substr(0, 6), true},
        {OutputKind::kMp4,
         std::string("\0\0\0\x18"
                     "ftypmp42",
                     12),
         true},
        {OutputKind::kMp4,
         std::string("\0\0\0\x08"
                     "mdat",
                     8),
         false},
        {OutputKind::kMp4,
         std::string("\0\0\0\x04"
                     "ftyp",
                     8),
         false},  // smaller than a box header
        {OutputKind::kMp4, "take two of the scene", false},
        {OutputKind::kMp4, png, false},
        {OutputKind::kWav, "", true},
        {OutputKind::kWav, wav, true},
        {OutputKind::kWav, wav.substr(0, 10), true},
        {OutputKind::kWav, std::string("RIFF\x24\0\0\0AVI ", 12), false},
        {OutputKind::kWav, "RIFX", false},
        // make-remap's records: x, y in hundredths of a pixel, little-endian (the centre of a 3840
        // lens, 191950 = 0x0002edce; the largest a 65536 lens gives, 6553500 = 0x0063ff9c).
        {OutputKind::kRemap, "", true},
        {OutputKind::kRemap, std::string("\xce\xed\x02\0\xce\xed\x02\0\xce\xed\x02\0", 12), true},
        {OutputKind::kRemap, std::string("\x9c\xff\x63\0\x9c\xff\x63\0", 8), true},
        {OutputKind::kRemap, std::string("\xce\xed\x02", 3), true},
        {OutputKind::kRemap, std::string("\0\0\x80\0\0\0\0\0", 8), false},  // 2^23: beyond every lens
        {OutputKind::kRemap, std::string("\0\0\0\0\0\0\0\x01", 8), false},
        {OutputKind::kRemap, "notes on the take", false},
        {OutputKind::kRemap, png, false},
        // No mark to tell a run's bytes by: only an empty file.
        {OutputKind::kUnmarked, "", true},
        {OutputKind::kUnmarked, std::string("\0\0\0\0", 4), false},
        {OutputKind::kUnmarked, png, false},
    };
    for (const Row& r : rows) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(r.bytes.data());
        EXPECT_EQ(hostio::startsAsKind(r.kind, bytes, std::min(r.bytes.size(), hostio::kKindBytes)), r.ours)
            << static_cast<int>(r.kind) << " " << r.bytes;
    }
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
