// A read of a file that finds its end before the file's size: a failed read, not the end.
//
// A read that hands out no bytes says the file ends there. A card's driver may say so of bytes the
// file holds (FAT through FUSE does, under reads from several threads at once), and FFmpeg's file
// protocol then takes the file for ended: its demuxer makes what it can of the bytes before (a
// movie box read half, one lens and no sound), or a stream stops at that packet. Every reader of
// a recording therefore asks, at an end, whether the file still holds bytes past where it read:
//   1. where it does not (the true end, or a file cut there meanwhile, which the runs find as a
//      change), the end stands;
//   2. where it does, the read is made again, kEarlyEndRetries times at most (the driver may hand
//      out the bytes at a second read);
//   3. an end still found then is a failed read (EIO), said as any other read that failed.
//
// FFmpeg reads through its own file protocol, as before: the opener of a format context's files
// (io_open, by which the demuxer opens its input) is wrapped so that each file it opens with the
// file protocol reads through a function of ours that calls the protocol's read and, at an end,
// its seek, for the position and the size. The I/O context is FFmpeg's and is closed by FFmpeg
// (avformat_close_input), as one it opened.
#pragma once

struct AVFormatContext;
struct AVIOContext;
struct AVDictionary;

// How many times a read that ended before the file's end is made again before it is a failed read.
constexpr int kEarlyEndRetries = 3;

// avformat_open_input on a file (path or "file:" URL) whose reads take an early end for a failed
// read; as avformat_open_input otherwise (*formatContext may be one allocated by the caller, and
// is freed when the open fails).
int openFileInput(AVFormatContext** formatContext, const char* url, AVDictionary** options);

// Makes the files a format context opens from now on (its input at avformat_open_input) take an
// early end for a failed read. For a context allocated by the caller, before the open.
void readEarlyEndsAsFailures(AVFormatContext* formatContext);

// The same for an I/O context opened on `url` by hand (avio_open2).
void readEarlyEndsAsFailures(AVIOContext* pb, const char* url);
