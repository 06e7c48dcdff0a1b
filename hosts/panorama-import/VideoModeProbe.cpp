// Asks the importer's own video decoder for the clip's video mode: it reads the 'dbpm' atom and
// maps it with the same table the importer uses.
#include "VideoModeProbe.h"

#include "VideoDecoder.h"

int probeVideoMode(const std::string& path) {
  VideoDecoder decoder(DecoderTypeVideo0);
  if (decoder.prepareDecoder(path.c_str()) < 0) return -1;
  return decoder.getVideoMode();
}
