/* A stand-in for yt-dlp that prints progress lines as fast as it can.
   FLOOD_LINES sets how many (default one million); when FLOOD_TIMING_FILE is
   set, the seconds from start to the last flushed byte are written there. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(void) {
    const double start = now();
    const char* count_text = getenv("FLOOD_LINES");
    const long lines = count_text ? atol(count_text) : 1000000L;
    static char buffer[1 << 16];
    setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    const long total = 5555462L;
    for (long i = 0; i < lines; ++i) {
        const long done = (long)((double)total * (double)i / (double)lines);
        printf("__P__%5.1f%%|%ld|%ld|NA|%.10f|%ld\n", 100.0 * (double)i / (double)lines, done, total,
               1103342.6765844552 + (double)i, (lines - i) / 1000);
    }
    printf("__FILE__/tmp/flood [flood].mp4\n");
    fflush(stdout);
    const double elapsed = now() - start;
    const char* timing = getenv("FLOOD_TIMING_FILE");
    if (timing) {
        FILE* f = fopen(timing, "w");
        if (f) {
            fprintf(f, "%.6f\n", elapsed);
            fclose(f);
        }
    }
    return 0;
}
