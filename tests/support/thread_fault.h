// pthread_create that fails on demand. Only for programs linked with
// -Wl,--wrap=pthread_create (tests/CMakeLists.txt): there every call that the
// bridge's code and the test's own code make goes through the wrapper; calls
// made inside shared libraries (std::thread, the sound library) do not.
#pragma once

typedef void *(*thread_entry)(void *);

// The next count creations of a thread with this entry fail with EAGAIN;
// other entries are created as usual. Any thread.
void thread_fault_arm(thread_entry entry, int count = 1);
// Creations refused so far.
int thread_fault_refused();
// Threads created through the wrapper that have not ended yet.
int thread_fault_running();
