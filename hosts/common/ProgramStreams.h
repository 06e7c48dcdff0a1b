// Where a host program's lines go, apart from what the plug-ins and libraries it loads print.
//
// The program's own standard output holds only what its help promises (the JSON object of
// panorama-import --info), and its own standard error its messages, warnings and progress bar.
// The plug-ins and the libraries they load print as they please: the stabilization library says
// "EIS RELEASED!" on standard output (with no line break) whenever its object goes, the stitching
// library logs its bundle path, the metadata reader says "No metadata trak to be found" for a clip
// without camera metadata. Those lines are the libraries' own and say nothing a user of the program
// asked for, so by default they go nowhere; with the program's --verbose they land on its standard
// error, in their place among the program's lines, and a line they leave open is ended before the
// program's next line and at its end.
//
// How: the program and the libraries share the C streams `stdout` and `stderr` (and descriptor 1),
// so divertStandardStreams keeps the program's standard output on a descriptor of its own, points
// descriptor 1 at standard error (--verbose) or /dev/null, and replaces `stdout` and `stderr` (glibc
// lets a program assign them) with unbuffered streams that pass the libraries' text on or drop it.
// The program prints its own lines on messages(). Descriptor 2 stays the program's standard error,
// so what the C library, the dynamic loader or a sanitizer writes there in an emergency is seen.
//
// An output file named by a path that leads to standard output through descriptor 1 (/dev/stdout,
// /proc/self/fd/1, a link to one) would follow descriptor 1 to standard error or /dev/null once it
// is moved: divertStandardStreams looks at the outputs' paths before and after it moves it, and a
// path whose file changed is written through the program's kept descriptor instead (outputPath).
#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace hostio {

// Diverts the streams as above (once, before any plug-in is loaded); `outputs` are the paths of
// the program's output files (empty ones are skipped). Returns the stream of the program's own
// standard output, or null when the program was started without one. A program that writes an
// output through it (outputPath) keeps the stream open.
FILE* divertStandardStreams(bool showLibraryLines, const std::vector<std::string>& outputs = {});

// Where the output `path` (one of those given to divertStandardStreams) is written: `path` itself,
// or, for one that leads to the program's standard output, /proc/self/fd/N of the descriptor that
// keeps it. Empty, with the reason in *why, when standard output cannot take the output: it was
// closed, or it cannot go back to the start of the file (a pipe, a terminal) and `seeks` says that
// the output is finished there (an MP4's index, a WAV header's sizes); nor can any other pipe.
std::string outputPath(const std::string& path, bool seeks, std::string* why);

// The program's own standard error: `stderr` until the streams are diverted, then a stream of its
// own on descriptor 2. Unbuffered; safe to print on from any thread.
FILE* messages();

// Ends a line that a library's text on standard output or error left open (when shown); also
// done at the program's exit once the streams are diverted.
void endOpenLine();

// Prints the program's help on standard output and makes sure it got there: 0, or 1 with a line on
// standard error when it could not be written (a full disk, a closed standard output), as the
// system's own commands answer; the program's exit status.
int printHelp(const char* program, void (*usage)(FILE*));

// What an exception that ends a program says, for its last line: a refused allocation, thread or
// descriptor in plain words with the limit that refused it ("not enough memory: the address space
// is limited to 977 MB (ulimit -v)"), anything else its own text.
std::string exceptionWords(const std::exception& e);

// A program's main: runs `run` with every thread of the run, this one's work among them, on a stack
// of the size it needs whatever the stack limit, and ends the program on the thread that ran the
// work with its status. Whatever `run` throws ends the run with one line (exceptionWords) and the
// status `failure`, never with an abort (the outputs are discarded as their destructors run on the
// way out); so does a work thread that cannot be started, with a line naming the limit.
int runMain(const char* program, const std::function<int()>& run, int failure);

// One warning line, named for the program, for an environment setting the libraries read but do
// not know (PANO_VECTOR_FORMS): the libraries themselves say nothing of it.
void warnAboutEnvironment(const char* program);

}  // namespace hostio
