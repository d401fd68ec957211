/* A threaded guest program whose instruction count is known in part: two
 * threads each run a loop of exactly two instructions PROBE_ITERATIONS times,
 * at the same moment on two host threads under qemu-user. Two builds that
 * differ only in the count execute the same start-up, thread creation, join
 * and exit, so their counts differ by twice the difference of the iterations
 * per thread; a counter that loses the additions of threads running together
 * falls short of it by thousands. */
#include <pthread.h>
#include <stdint.h>

static void *loop(void *unused) {
    (void)unused;
    unsigned left = PROBE_ITERATIONS;
    __asm__ volatile("1:\n\tsubs %0, %0, #1\n\tbne 1b" : "+r"(left) : : "cc");
    return (void *)(uintptr_t)left;
}

int main(void) {
    pthread_t other;
    if (pthread_create(&other, NULL, loop, NULL) != 0) {
        return 2;
    }
    void *mine = loop(NULL);
    void *theirs = NULL;
    if (pthread_join(other, &theirs) != 0) {
        return 2;
    }
    return (int)((uintptr_t)mine | (uintptr_t)theirs);
}
