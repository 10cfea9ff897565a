// velmix: analyse an MPD library and make playlists of similar songs.

#include "velmix/cli/cli.h"
#include "velmo/analysis/batch.h"
#include "velmo/core/log.h"
#include "velmo/decode/tsan_ffmpeg.h"
#include "velmo/descriptors/fftw.h"
#include "velmo/descriptors/stats.h"

int main(int argc, char** argv) {
  velmo::init_logging();
  velmo::init_fft_threads();
  int status = velmix::run_cli(argc, argv);
  // A handler that fails while a batch analysis runs drops its stream; the
  // workers then stop after the file they are on. Wait for them, so that none
  // is still decoding while static objects are destroyed.
  velmo::wait_for_batch_workers();
  return status;
}
