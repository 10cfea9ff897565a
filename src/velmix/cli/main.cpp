// velmix: analyse an MPD library and make playlists of similar songs.

#include <cstdio>
#include <exception>

#include "velmix/cli/cli.h"
#include "velmo/core/log.h"
#include "velmo/core/text.h"
#include "velmo/decode/tsan_ffmpeg.h"
#include "velmo/descriptors/fftw.h"
#include "velmo/descriptors/stats.h"

int main(int argc, char** argv) {
  velmo::init_logging();
  velmo::init_fft_threads();
  int status = 1;
  // An exception no handler caught ends the run as an error does; unwound
  // first, so that whatever holds the terminal puts it back.
  try {
    status = velmix::run_cli(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", velmo::printable(e.what()).c_str());
  }
  return status;
}
