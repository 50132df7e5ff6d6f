/* interface_scan: the C side of bench/python_scan.py. Opens the first scanner, scans
 * one page with the options given (name=value ...) once to warm up and calibrate, then
 * ROUNDS more times, each read in blocks of the lines that fit 256 KiB into a page
 * buffer allocated for that scan, as the Python module reads; prints the process CPU
 * seconds of each timed scan (lk_start to LK_EOF), one a line.
 *   interface_scan ROUNDS name=value ... */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "lumikit/scanner.h"

static double ProcessSeconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* One whole scan into a fresh page buffer; its CPU seconds, or -1. */
static double ScanOnce(lk_device* dev) {
    const double t0 = ProcessSeconds();
    lk_parameters p;
    if (lk_get_parameters(dev, &p) != LK_OK || lk_start(dev, NULL, NULL) != LK_OK) return -1;
    const size_t bpl = (size_t)p.bytes_per_line, total = (size_t)p.height * bpl;
    size_t block = (256 * 1024) / bpl;
    if (block == 0) block = 1;
    unsigned char* page = malloc(total + bpl);
    if (page == NULL) return -1;
    size_t at = 0, lines = 0;
    lk_status s;
    for (;;) {
        size_t want = (total - at) / bpl < block ? (total - at) / bpl : block;
        /* The read that tells the end goes into the spare line after the page. */
        s = lk_read(dev, page + at, want ? want : 1, &lines);
        if (s != LK_OK) break;
        if (want) at += lines * bpl;
    }
    free(page);
    return s == LK_EOF && at == total ? ProcessSeconds() - t0 : -1;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int rounds = atoi(argv[1]);
    lk_context* ctx = NULL;
    lk_device* dev = NULL;
    if (lk_context_new(&ctx) != LK_OK || lk_open(ctx, NULL, &dev) != LK_OK) {
        fprintf(stderr, "interface_scan: %s\n", lk_context_last_error(ctx));
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        char* eq = strchr(argv[i], '=');
        if (eq == NULL) return 2;
        *eq = '\0';
        if (lk_set_option(dev, argv[i], eq + 1) != LK_OK) {
            fprintf(stderr, "interface_scan: %s\n", lk_last_error(dev));
            return 1;
        }
    }
    int status = 0;
    for (int i = 0; i <= rounds && status == 0; ++i) {
        const double cpu = ScanOnce(dev);
        if (cpu < 0) {
            fprintf(stderr, "interface_scan: %s\n", lk_last_error(dev));
            status = 1;
        } else if (i > 0) {
            printf("%.6f\n", cpu);
        }
    }
    lk_close(dev);
    lk_context_free(ctx);
    return status;
}
