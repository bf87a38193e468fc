// The options a ThreadSanitizer build runs with by default (TSAN_OPTIONS in
// the environment adds to them and overrides them flag by flag).
//
// The denoiser library is prebuilt, without instrumentation. ThreadSanitizer
// still intercepts every memcpy, memset and the like that it calls and checks
// each byte range against its shadow memory. On two cores of a 2.6 GHz Xeon
// that made a 20 ms frame take 1.06 of real time (0.22 without the sanitizer),
// so the audio path of a ThreadSanitizer build dropped sound for that reason
// alone; with this option it takes 0.40. ignore_noninstrumented_modules
// skips those checks for calls made from code that was not built with the
// sanitizer. Every access our own code makes is still checked, and locks
// taken inside the libraries still order the accesses around them.
//
// Only the ThreadSanitizer build compiles this file, into every program that
// links bridge_core (CMakeLists.txt).

extern "C" const char *__tsan_default_options();

extern "C" const char *__tsan_default_options()
{
    return "ignore_noninstrumented_modules=1";
}
