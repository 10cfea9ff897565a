// The song library as the tool uses it: configuration Config, decoder FFmpeg.
// The library update is instantiated apart, in library_update.cpp.
#include "velmix/config/library.h"

#include "velmo/library/library_impl.h"

namespace velmo {

template class Library<velmix::Config, FFmpeg>;

}  // namespace velmo
