// Output files of the host programs and tools: written whole or not at all, never over an input.
//
// A program writes each output into a temporary file beside the target (same folder, so that the
// final step is one rename on one file system), named ".<target name>.partial.<pid>.XXXXXX". Only
// when the output is complete does `commit` rename it over the target; until then whatever stood
// at the target stays as it was. A failed run discards the temporary (the destructor does it), and
// so do SIGINT, SIGTERM, SIGHUP, SIGQUIT and every other signal sent from outside that would end
// the program (SIGUSR1, SIGALRM, SIGXCPU and the rest; see SignalCleanup.cpp) once
// `installSignalCleanup` has run: the handler
// removes every temporary not yet committed and ends the program as the signal would, whenever the
// signal comes (one that comes while a temporary is being made or renamed is acted on as soon as
// that is done). A program deletes only the temporaries it made, and the leftovers of an earlier
// run of the same output that was killed outright and that it can prove are such (see below).
// SIGPIPE and SIGXFSZ are ignored
// from then on, so that a reader gone away (a closed standard error) or a file size limit makes a
// write fail (EPIPE, EFBIG) and the run end as any failed write ends it, instead of ending the
// program half-way.
//
// The target is resolved first: a link is followed (the file it names is replaced, or made where
// the link points when missing; the link stays), a folder is refused, a file mounted over another
// (a single-file bind mount) is refused, as no file can be renamed over it, and a target that
// exists but is no regular file (/dev/null, a pipe) is written in place, as there is nothing there
// to keep. A new file takes over the permission bits of the file it replaces (never setuid, setgid
// or sticky), its owner and group where the process may set them, and its extended attributes.
//
// A commit survives a kill and a power loss at any moment: the new bytes are synced to the disk
// before a name points at them, the file replaced keeps a second name (a hard link,
// ".<temporary>.<inode of the new file>.old") while the new one is renamed over the target, so
// that the target always holds the old bytes or the new ones, and the folder is synced after the
// renames (a sync that fails is an error). On a file system without hard links (vfat, exFAT) the new file is renamed
// over the target with no second name kept: the target is still old or new at every moment, but a
// group whose commit fails later cannot put that one back, and says so. A file that the system
// refuses a second name on a file system that has them (another user's, with protected hard links)
// is kept by swapping its name and the new file's in one step (RENAME_EXCHANGE) instead; where the
// file system cannot swap names either, `begin` refuses such a file, before the work, and a frame
// of that kind fails the commit, every target as it was. Two runs of one output never commit at
// once: a commit holds a lock (flock, on a lock file of its own beside the output) on each name it
// renames over, or on the whole folder for a folder of outputs and the folders its frames' links
// lead to, and a run waits for the other's commit to end before its own begins, saying so when
// that takes more than a moment; runs that write different files of one folder do not wait on each
// other, and no lock is taken on a folder itself. A lock that cannot be had for want of a
// descriptor or of memory fails the commit, every target as it was (a folder that takes no lock
// file or no lock commits unlocked). On a memory card, whose driver may give each spelling of a
// name a node of its own (fusefat, exfat-fuse), every folder an output opens (the file's folder,
// the folder of frames, the folders frames' links lead into) is reached through the one spelling
// the card's listing gives, so that runs of one output spelt two ways meet on its locks and its
// temporaries, and no file is open through two spellings at once. A replaced file
// kept aside is removed only once the target holds the bytes the commit settled on (the new ones,
// or after a failed commit the old ones put back); when it cannot be put back, it stays, renamed
// to ".<temporary>.old" (the same without the inode, which no later run removes while the target
// holds other bytes), and the error says so.
//
// SIGKILL (or a power loss) can still leave the temporaries behind: ".<name>.partial.<pid>.XXXXXX"
// and the same with ".<inode>.old" beside a file, ".partial.<pid>.XXXXXX/" in a folder of outputs.
// The next `begin` of the same output removes those it can prove a run of these programs made and
// abandoned (the rule in Leftovers.h): a writer holds a lock on its temporary for its whole life,
// so one that can be locked has no writer in any process; nothing that is an input of the run
// goes, nor anything of another user, nor a file or folder that holds what no run writes there
// (it is named in a warning), nor a kept old file whose target holds other bytes than the new
// file its name names.
//
// A run with several outputs (a video, its audio, a folder of frames) makes them one whole: an
// OutputGroup commits them together once the last is complete, in one step as far as the signals go,
// and a commit that fails partway puts back every target it had already replaced. Until then every
// target stays as it was. Two outputs of the group that lead to one file by the commit (a frame's
// link changed during the run) fail it before anything is replaced, both named: one would be
// written over the other.
//
// `sameFile` answers whether an output would be the input, or another output: the same file by
// device and inode when both exist (so also through a link, a hard link or another spelling of the
// path), and, for an output that does not exist yet, by the deepest folder on its path that exists
// (device and inode again, so also through a bind mount) and the names below it. Where a folder
// folds letter case (a FAT or exFAT card), names in it compare letter case aside (accented letters
// too), the folders' names too: some such file systems (fusefat, exfat-fuse) give each spelling an
// inode of its own.
//
// One rule resolves a path everywhere, the checks before the work and the writes at its end: the
// system's. "lnk/.." is the folder above the one the link names, as the kernel walks it, not the
// current folder; a path the system cannot resolve (a current folder deeper than PATH_MAX) is
// refused with the system's reason, before the work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostio {

namespace parts {
struct LockRequest;
}

// True when both paths name the same file (see above). A path that cannot be resolved names no
// file.
bool sameFile(const std::string& a, const std::string& b);

// The reason why `output` may not be written while `inputs` are read, or empty when it may: it is
// one of the inputs ("<output> is the input file <input>"), a folder, or in a folder that does not
// exist or is a file ("a/x.mp4: a is a file, not a folder"), or a path too long for the temporary
// file beside it, with the system's reason ("File name too long"). Programs ask before they open
// anything for writing.
std::string refuseOutput(const std::string& output, const std::vector<std::string>& inputs);

// The reason why an OutputFolder cannot be made at `folder` for files of names up to `longestName`
// bytes, or empty when it can as far as the path goes: the folder cannot be resolved, or the
// temporary folder's paths inside it would be longer than the system takes ("File name too long").
std::string refuseOutputFolder(const std::string& folder, size_t longestName);

// One output of a run and the option that names it ("-o", "--png").
struct NamedOutput {
    std::string option;
    std::string path;
};

// The first two outputs that name one path as the file system sees it (sameFile; for paths that do
// not exist yet also through missing folders and "..", compared as spelt once the existing part is
// resolved), as "<option> <path> and <option> <path>"; empty when each output has a path of its
// own. A character device (/dev/null) takes any number of outputs: nothing there is replaced.
std::string sharedOutputPath(const std::vector<NamedOutput>& outputs);

// Two outputs of a run that land on one file once links are followed, where one of them is a file of
// a folder of outputs (`names` in `folder`, each written where it leads when it is a link): two of
// the folder's files, or one and another output of the run (`others`), as "<name> and <name> of
// <option> <folder>" or "<option> <path> and <name> of <option> <folder>"; empty when none do.
// Where a file lands: the folder that holds it as the system resolves it (by device and inode), and
// its name there, letter case aside where that folder folds case; a missing file where its link
// points. Two names of one file (hard links) land apart: each is replaced on its own. The pair met
// first, taking `others` then `names` in order, is named.
std::string sharedFolderPath(const NamedOutput& folder, const std::vector<std::string>& names,
                             const std::vector<NamedOutput>& others);

// The first leading part of `path` (the whole path included) that exists and is not a folder, as
// spelt in `path`; "" when there is none. A folder to be made at `path` (made with its missing
// parents) cannot be made when there is one.
std::string notAFolder(const std::string& path);

// "<part> is a file, not a folder" (or "is not a folder" for a device or a pipe), for the part
// notAFolder names.
std::string notAFolderReason(const std::string& part);

// True when the path exists and is neither a regular file nor a folder (/dev/null, a pipe): such
// a target is written in place and takes any name.
bool isDeviceOrPipe(const std::string& path);

// True when the file name ends in `tail`, letter case aside (".mp4" matches "CLIP.MP4"): the
// programs tell by the name what an output is to hold.
bool endsWithNoCase(const std::string& name, const char* tail);

// Notes the run's inputs (by device and inode; in place of those noted before): no leftover
// clean-up removes one, whatever its name, and a commit refuses to replace one. Programs note them
// before the first output is begun.
void noteInputs(const std::vector<std::string>& inputs);

// Folds a temporary's name back to its target in a message (the writers name the file they were
// given).
std::string nameTarget(std::string message, const std::string& temporary, const std::string& target);

// Whether commits sync the new bytes and their folders to the disk: on, unless a measurement of
// what the syncs cost turns it off.
void syncOutputs(bool on);

// Which file a name holds, by device and inode (0, 0: none).
struct FileId {
    uint64_t device = 0, inode = 0;
    bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
};

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // discards an output not committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary for `target`. False with a reason (naming the target) in error, also
    // when the file there could not be replaced at the commit: another user's in a sticky folder,
    // or one that could not be kept meanwhile (see above).
    bool begin(const std::string& target, std::string* error);
    // The file to write into: the temporary (by a path through the descriptor of the folder begin
    // checked, where /proc has one), or the target itself when it is no regular file.
    const std::string& path() const { return path_; }
    const std::string& target() const { return target_; }
    // Renames the complete output over the target. False with a reason in error (the temporary is
    // then removed and the target left as it was). The same as a group of this output alone.
    bool commit(std::string* error);
    // Removes the temporary; the target stays as it was.
    void discard();

private:
    friend class OutputGroup;
    friend class OutputFolder;  // counts what a group's commit holds open (refuseNames)
    // The steps of a commit. Before the group's held stretch: sync the new bytes to the disk.
    // Inside it: put the output in place (the file it replaces kept aside under a second name, so
    // that the target never goes missing), undo that, and let go of what was kept aside (and of
    // the temporary, when not committed); settle says where a replaced file is kept when it could
    // not be put back.
    bool prepare(int* failure);
    bool replace(int* failure);
    void putBack();
    std::string settle(bool committed);
    void addFolders(std::vector<std::string>& folders) const;     // to sync once the outputs are in place
    void addLocks(std::vector<parts::LockRequest>& locks) const;  // what the commit locks

    std::string target_;        // as given
    std::string final_;         // the file the rename replaces (links followed)
    std::string path_;          // where the writer writes
    std::string aside_;         // the replaced file, kept between replace and settle
    int fd_ = -1;               // the temporary, open and locked from begin until settle or discard
    int dirFd_ = -1;            // the folder begin checked, in which the commit renames (renameat)
    unsigned newMode_ = 0;      // the mode of a new file where none is replaced (the umask read at begin)
    int slot_ = -1;             // in the signal handler's list, while the temporary exists
    bool inPlace_ = false;      // the target is no regular file: written directly
    bool existed_ = false;      // replace found a file at the target
    FileId new_;                // the temporary's file, noted by prepare
    int putBackError_ = 0;      // why the replaced file could not be put back
    bool overwritten_ = false;  // replaced with no second name kept (no hard links): no putting back
};

// A folder of outputs (the frames of an export), made whole or not at all, the way OutputFile
// makes a file. `begin` makes the folder when it is missing (and each missing folder above it) and
// a temporary folder inside it, ".partial.<process id>.XXXXXX"; the files go into the temporary
// folder under their own names (`stage`), and only `commit` moves them into the folder, each
// renamed over the file of its name (which keeps a second name in the temporary folder meanwhile,
// ".<name>.<inode>.old", within NAME_MAX for a name of up to 229 bytes: a kill at any moment
// leaves each file old or new, none missing). Until then the folder holds what it held; a failed
// run discards the temporary folder with everything in it (the destructor does it), and so do the
// signal handlers and the import's watchdog. A folder that `begin` made
// goes too when it is left empty. A commit that cannot move every file puts back what it had moved
// and what those files replaced. Files of the folder that are not among the outputs stay as they
// are. The commit works in the folder `begin` checked and made its temporary folder in (held open),
// whatever the folder's path names by then (moved, or swapped for a link during a long run); so do
// the writers, through the paths `stage` gives (and OutputFile::path), which reach the folder
// through its descriptor where /proc has such paths. Without /proc a file written by its path after
// the folder moved fails, and the run then leaves nothing it made: the temporaries and the folders
// begin made are removed through the descriptors of the folders that hold them. A frame whose name
// is a link goes where the link points, followed through descriptors (with or without /proc); the
// commit holds each folder such links lead into open once, however many frames lead there, and a
// commit that fails, for want of descriptors too, removes what it made through the descriptors it
// holds already.
class OutputFolder {
public:
    OutputFolder() = default;
    ~OutputFolder();  // discards an output not committed
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // Makes the folder when missing and the temporary folder in it. False with a reason (naming
    // the folder) in error.
    bool begin(const std::string& folder, std::string* error);
    // Where to write the output file `name` (a bare file name that does not start with a dot) until
    // the commit; the name is taken into the output.
    std::string stage(const std::string& name);
    // Why the file `name` could not be put in place at the commit, for a program to say before the
    // work: a folder stands at its name (also through a link), or a pipe, a socket or a device, or
    // the name is a link that leads to no folder, or on and on (a loop of links), or to a file on
    // another file system or mount, where no file made in this folder can be renamed, or into a
    // folder where this user may not put a file, or the file is another user's in a sticky folder
    // (such as /tmp), which only its owner may replace. Empty when it can be put in place.
    std::string refuseName(const std::string& name) const;
    // refuseName for each of `names` (the first refusal), then whether the commit of them all, with
    // the file outputs `others` of its group (those begun), can have the descriptors it holds at
    // once: each folder their links lead into is held open, with its lock, while the files are put
    // in place; a limit (`ulimit -n`) that leaves too few is said now, before the work, rather than
    // at its end.
    std::string refuseNames(const std::vector<std::string>& names,
                            const std::vector<const OutputFile*>& others = {}) const;
    // The folder as given, and the path its file `name` has after the commit.
    const std::string& folder() const { return folder_; }
    std::string target(const std::string& name) const;
    // Moves every staged file over the file of its name in the folder, as one step as far as the
    // signals go. False with a reason in error: the folder is then as it was. The same as a group
    // of this output alone.
    bool commit(std::string* error);
    // Removes the temporary folder (and a folder that begin made, when empty).
    void discard();

private:
    friend class OutputGroup;
    // The steps of a commit, as for a file: sync the staged files (before the held stretch);
    // move them in (each file they replace kept aside in the temporary folder by a second name; a
    // failure undoes the moves made so far and names the file in `failedName`), undo every move,
    // and remove the temporary folder with what was kept aside (and, after a failure, a folder
    // that begin made), keeping a replaced file that could not be put back.
    bool resolve(int* failure, std::string* failedName);  // where each file goes (a link followed)
    // refuseName, leaving the folder the name's link leads into open in *linked (-1: none).
    std::string refusal(const std::string& name, int* linked) const;
    bool prepare(int* failure, std::string* failedName);
    bool replace(int* failure, std::string* failedName);
    void putBack();
    std::string settle(bool committed);
    void addFolders(std::vector<std::string>& folders) const;
    void addLocks(std::vector<parts::LockRequest>& locks) const;
    void closeFolders();      // the descriptors of the temporary folder and of the folders renamed in
    void closeLinkFolders();  // those of the folders the frames' links lead to
    void removeMade();        // the folders begin made, each when empty (also when their path has moved)

    std::string folder_;               // as given
    std::string temporary_;            // the temporary folder, while it exists
    std::string absolute_;             // the folder's path as begin resolved it
    std::vector<std::string> names_;   // staged, in order
    std::vector<bool> replaced_;       // per name: a file of the folder was kept aside
    std::vector<bool> placed_;         // per name: the staged file was renamed in
    std::vector<FileId> new_;          // per name: the staged file, noted by prepare
    std::vector<int> putBackError_;    // per name: why the replaced file could not be put back
    std::vector<bool> overwritten_;    // per name: replaced with no second name kept (no hard links)
    std::vector<std::string> finals_;  // per name: the file renamed over (a link followed)
    std::vector<int> finalDirs_;       // per name: the folder open that holds it (dirFd_, or one of linkDirs_)
    struct LinkFolder {
        int fd;             // open once (by device, inode and mount), however many frames lead into it
        std::string shown;  // the first file renamed into it, for the lock's message
    };
    std::vector<LinkFolder> linkDirs_;  // the folders other than dirFd_ that frames' links lead into
    int slot_ = -1;                     // in the signal handler's list of folders
    int fd_ = -1;                       // the temporary folder, open and locked while it exists
    int dirFd_ = -1;                    // the folder begin checked, in which the commit renames (renameat)
    int aboveFd_ = -1;                  // the folder above those begin made, when it made any
    std::string madeBelow_;             // the deepest of those, as a path from aboveFd_
};

// The outputs of one run, committed as one: `commit` puts every output in place, in the order
// added, in one held stretch (a signal that comes meanwhile ends the program once all are in
// place). When one cannot be put in place, those already in place are put back, every target is
// as it was, and every output is discarded. Outputs are added once begun; the group does not own
// them, and they must outlive it.
class OutputGroup {
public:
    void add(OutputFile& file) { members_.push_back({&file, nullptr}); }
    void add(OutputFolder& folder) { members_.push_back({nullptr, &folder}); }
    // False with a reason (naming the target that could not be written) in error.
    bool commit(std::string* error);

private:
    struct Member {
        OutputFile* file;
        OutputFolder* folder;
    };
    std::vector<Member> members_;
};

// Removes every temporary not yet committed, taking no lock, for a program that ends at once (the
// signal handlers, the import's watchdog): from then on no output is begun, committed or discarded
// (a thread that tries waits for the end), and a creation or rename under way on another thread
// is let finish first, so that nothing it makes is missed.
void removeTemporaries();

// Installs the handlers that remove the uncommitted temporaries before a signal from outside ends
// the program (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGXCPU and the others that would end it),
// and ignores SIGPIPE and SIGXFSZ (once per program, before the first output is begun).
void installSignalCleanup();

// Ignores SIGPIPE and SIGXFSZ, so that a write that would raise one fails instead (EPIPE, EFBIG).
// installSignalCleanup does it too; a program calls it first thing, so that a usage error said to
// a standard error with no reader still ends with the usage error's status.
void ignoreWriteSignals();

}  // namespace hostio
