// Where the program's standard output goes. Its own standard output holds only what its help
// promises, the JSON object of --info; the importer plug-in and the libraries it loads print on
// standard output as they please (the stabilization library says "EIS RELEASED!", with no line
// break, whenever its object goes).
//
// divertStandardOutput keeps the program's standard output on a descriptor of its own and points
// descriptor 1 at standard error: whatever anyone else prints on standard output lands on standard
// error, in its place among the program's own lines, and nothing of it is lost. The C streams
// `stdout` and `stderr`, through which the process prints (glibc lets a program assign them), are
// replaced by unbuffered streams that both write to standard error and share one record of whether
// text printed on standard output left its line open. A write on `stderr` ends such a line first,
// and so does endOpenLine at the program's end: no line is left without its line break, the
// program's own lines start on lines of their own, and so does the shell's prompt after it.
#pragma once

#include <cstdio>

// Diverts standard output as above (once, before any plug-in is loaded). Returns the stream of the
// program's own standard output, or null when the program was started without one.
FILE* divertStandardOutput();

// Ends a line that text printed on standard output left open.
void endOpenLine();
