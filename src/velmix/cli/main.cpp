// velmix: analyse an MPD library and make playlists of similar songs.

#include "velmix/cli/cli.h"
#include "velmo/descriptors/stats.h"
#include "velmo/song/log.h"

int main(int argc, char** argv) {
  velmo::init_logging();
  velmo::init_fft_threads();
  return velmix::run_cli(argc, argv);
}
