/*
 * Replaces pthread_create through the linker's --wrap. A call whose entry is armed and still has
 * refusals left fails with EAGAIN and is counted. Every other call goes to the real function with
 * a heap block carrying entry and argument. run_counted unpacks that block, so g_running tracks
 * each such thread until its entry ends.
 */
#include "support/thread_fault.h"

#include <errno.h>
#include <pthread.h>

#include <atomic>

// Under --wrap=pthread_create the linker binds __real_pthread_create to the real function and
// sends plain calls to __wrap_pthread_create.
extern "C" int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*entry)(void *),
                                     void *arg);
extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*entry)(void *),
                                     void *arg);

namespace {

// The entry to refuse, the refusals it has left, refusals made so far, and wrapped threads not yet
// ended.
std::atomic<thread_entry> g_refusedEntry{nullptr};
std::atomic<int> g_refusalsLeft{0};
std::atomic<int> g_refused{0};
std::atomic<int> g_running{0};

struct counted_start {
    thread_entry entry;
    void *arg;
};

// Counts the thread as running until it returns or exits.
void *run_counted(void *p)
{
    // The block is copied out and freed first; the creator handed its ownership to this thread.
    counted_start start = *(counted_start *)p;
    delete (counted_start *)p;
    struct end_guard {
        ~end_guard() { g_running--; }
    } guard;
    return start.entry(start.arg);
}

bool take_refusal(thread_entry entry)
{
    if (entry != g_refusedEntry.load())
        return false;
    // The compare-exchange takes one refusal only while the count is above 0; a failed attempt
    // reloads left and retries. With count 1 and two racing creators, only one is refused.
    int left = g_refusalsLeft.load();
    while (left > 0)
        if (g_refusalsLeft.compare_exchange_weak(left, left - 1))
            return true;
    return false;
}

}  // namespace

void thread_fault_arm(thread_entry entry, int count)
{
    // Zeroing the count before switching entry keeps a racing creator of the new entry from using
    // the old entry's count.
    g_refusalsLeft = 0;
    g_refusedEntry = entry;
    g_refusalsLeft = count;
}

int thread_fault_refused()
{
    return g_refused.load();
}

int thread_fault_running()
{
    return g_running.load();
}

extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*entry)(void *),
                                     void *arg)
{
    if (take_refusal(entry)) {
        g_refused++;
        return EAGAIN;
    }
    counted_start *start = new counted_start{entry, arg};
    // Counting before the thread exists keeps a thread that ends at once from taking the count
    // below its true value.
    g_running++;
    int rc = __real_pthread_create(thread, attr, run_counted, start);
    // A thread that was never created never runs run_counted, so the count and the block are
    // undone here.
    if (rc != 0) {
        g_running--;
        delete start;
    }
    return rc;
}
