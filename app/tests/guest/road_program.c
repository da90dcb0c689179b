/* The boot program of the start-up road's test: counts for ever, so that a
 * run ends only by its watchdog. */

volatile unsigned counter;

void _start(void) {
    for (;;) {
        counter = counter + 1;
    }
}
