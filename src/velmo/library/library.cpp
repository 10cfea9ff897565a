// The song library as the tool uses it: configuration Config, decoder FFmpeg.
// The library update is instantiated apart, in update.cpp, so that code
// using only the database does not need the batch analysis.
#include "velmo/library/library_impl.h"

namespace velmo {

template class Library<Config, FFmpeg>;

}  // namespace velmo
