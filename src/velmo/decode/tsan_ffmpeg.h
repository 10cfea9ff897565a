#pragma once
// Included once per program that decodes with FFmpeg (velmix, and the tests
// through their support library).
//
// Under ThreadSanitizer, FFmpeg's own frame-decoding threads report races on
// buffers that FFmpeg allocates and frees itself: the system's FFmpeg is not
// built with the sanitizer, so the atomic reference counts that order those
// accesses are invisible to it. Those reports are silenced; every access made
// by our own code, on our own threads or FFmpeg's, is still checked.

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:libavcodec.so\n"
         "race:libavutil.so\n";
}
#endif
