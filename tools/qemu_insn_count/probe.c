/* A guest program whose instruction count is known in part: a loop of exactly
 * two instructions run PROBE_ITERATIONS times. Two builds that differ only in
 * the count execute the same start-up and exit code, so their counts differ by
 * exactly twice the difference of the iterations. */
int main(void) {
    unsigned left = PROBE_ITERATIONS;
    __asm__ volatile("1:\n\tsubs %0, %0, #1\n\tbne 1b" : "+r"(left) : : "cc");
    return (int)left;
}
