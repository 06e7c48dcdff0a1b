// Reads the 'dbpm' atom through the importer's own recording opener and maps the code to a
// video mode with the video decoder's table.
#include "VideoModeProbe.h"

#include <cstdlib>

extern "C" {
#include <libavformat/avformat.h>
}

#include "UserDataAtoms.h"

int probeVideoMode(const std::string& path) {
  AVFormatContext* ctx = nullptr;
  if (openRecordingInput(&ctx, path.c_str()) < 0 || !ctx) return -1;
  int dbpm = 0;
  if (AVDictionaryEntry* e = av_dict_get(ctx->metadata, "dbpm", nullptr, AV_DICT_MATCH_CASE)) {
    dbpm = static_cast<int>(std::strtol(e->value, nullptr, 16));
  }
  avformat_close_input(&ctx);
  switch (dbpm) {
    case 21: return 0;
    case 23: return 3;
    case 24: return 4;
    case 25: return 1;
    case 26: return 0;
    case 27: return 2;
    default: return -1;
  }
}
