/* lumikit/scanner.h: the scanner interface for applications.
 *
 * A context finds the scanners; a device handle drives one of them: its options, the
 * parameters of the image they give, a scan started with an optional progress callback,
 * its lines read in a loop, a cancel that works from anywhere, and a status with a
 * message for every failure. Plain C, callable from C99 and from C++.
 *
 *     lk_context *ctx;  lk_device *dev;  lk_parameters p;
 *     lk_context_new(&ctx);
 *     lk_open(ctx, NULL, &dev);                        first scanner found
 *     lk_set_option(dev, "mode", "Gray");
 *     lk_set_option(dev, "resolution", "150");
 *     lk_get_parameters(dev, &p);
 *     lk_start(dev, NULL, NULL);
 *     for (;;) { size_t n; lk_status s = lk_read(dev, buf, 16, &n);  ... n lines in buf
 *                if (s == LK_EOF) break; if (s != LK_OK) ... lk_last_error(dev) }
 *     lk_close(dev);  lk_context_free(ctx);
 *
 * Threads. Each device has its own engine, settings, image chain, lock and error state,
 * so several devices can scan at once, each from its own thread. One device is used by
 * one thread at a time (the caller keeps it so); only lk_cancel may be called on it from
 * any thread at any time, and from a signal handler: it sets a flag and nothing else.
 * Progress callbacks run on the thread that called lk_start or lk_read, inside that call.
 * A context is used by one thread at a time; the list lk_list_devices gives stays valid
 * until the next lk_list_devices on the context or lk_context_free.
 *
 * Images. Lines come top first, packed (no padding at the end of a line), exactly
 * bytes_per_line bytes each: colour as red-green-blue, 8 bits per channel; grey one
 * byte per pixel; line art and halftone one bit per pixel, the first pixel in the
 * highest bit, 1 white. A preview (option "preview" = "yes") comes in the same order.
 *
 * The SH_ and SS_ functions of the other headers keep working beside this interface:
 * they drive one default device of their own. A scanner opened here is locked for this
 * handle (by its bus path) against every other program and handle, and the default
 * device honours that lock too. */
#pragma once

#include <stddef.h>

#include "lumikit/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lk_context lk_context;
typedef struct lk_device lk_device;

typedef enum {
    LK_OK = 0,
    LK_EOF,         /* the scan has delivered every line */
    LK_E_INVALID,   /* a bad argument, option name or value, or a call out of order */
    LK_E_NO_DEVICE, /* no scanner attached, or none of that name */
    LK_E_BUSY,      /* the scanner is held by another program or handle */
    LK_E_ACCESS,    /* no permission to open the scanner */
    LK_E_IO,        /* the scanner failed to do what it was asked */
    LK_E_UNPLUGGED, /* the scanner went away */
    LK_E_CANCELLED, /* lk_cancel ended the scan */
    LK_E_SETTINGS,  /* the shipped or written settings cannot be read or written */
    LK_E_NO_MEMORY
} lk_status;

typedef struct {
    const char* name;   /* what lk_open takes, e.g. "virtual:pictaro0" or "usb:1-4.2" */
    const char* vendor; /* "Korvane" */
    const char* model;  /* "Pictaro M470C" */
    const char* bus;    /* where it is attached: "usb:1-4.2", or the name of a virtual scanner */
    int is_virtual;     /* 1 for the virtual scanner */
} lk_device_info;

typedef struct {
    int width, height;    /* pixels, lines */
    int bytes_per_line;   /* exact: no padding */
    int channels;         /* 3 for colour, 1 otherwise */
    int bits_per_channel; /* 8, or 1 for line art and halftone */
    double x_dpi, y_dpi;
} lk_parameters;

/* phase: "warm-up" (the lamp), "calibrate", "scan"; fraction 0 ... 1 within the phase. */
typedef void (*lk_progress_fn)(void* user, const char* phase, double fraction);

/* A context with the folders of the environment (LUMIKIT_DATA_DIR, LUMIKIT_STATE_DIR,
 * LUMIKIT_REGISTRY, XDG_RUNTIME_DIR and the defaults), or as lk_context_set changes them
 * before the first lk_list_devices or lk_open. */
LUMIKIT_API lk_status lk_context_new(lk_context** out);
/* key: "data_dir", "state_dir", "registry" or "runtime_dir". The folders are those of the
 * process: the last context set wins. */
LUMIKIT_API lk_status lk_context_set(lk_context* ctx, const char* key, const char* value);
/* Closes nothing: close the devices first. NULL is ignored. */
LUMIKIT_API void lk_context_free(lk_context* ctx);

/* The scanners attached now (an empty list is LK_OK). */
LUMIKIT_API lk_status lk_list_devices(lk_context* ctx, const lk_device_info** list, size_t* count);
/* Opens and connects one scanner (NULL: the first found). Warms nothing up yet. */
LUMIKIT_API lk_status lk_open(lk_context* ctx, const char* name, lk_device** out);
/* Ends a scan in progress (the carriage goes home) and releases the scanner. NULL ignored. */
LUMIKIT_API void lk_close(lk_device* dev);
/* The name of the scanner this handle drives, as lk_open takes it: the one lk_open(ctx,
 * NULL, ...) found. Lives as long as the handle; "" for NULL. */
LUMIKIT_API const char* lk_device_name(lk_device* dev);

/* Options, by the names of lumiscan's options without dashes ("mode", "resolution",
 * "l", "t", "x", "y" in millimetres, "brightness", "filter", "preview" ...). type is
 * "enum", "int", "float" or "bool"; constraint "a|b|c" for an enum, "lo..hi" for a
 * number, "yes|no" for a bool; value the current one. The texts live as long as the
 * device or until the next call on it. Numbers use the C locale's decimal point. */
LUMIKIT_API size_t lk_option_count(lk_device* dev);
LUMIKIT_API lk_status lk_option_describe(lk_device* dev, size_t index, const char** name, const char** type,
                                         const char** constraint, const char** value);
/* LK_E_INVALID for an unknown name or a value outside its constraint (nothing changes). */
LUMIKIT_API lk_status lk_set_option(lk_device* dev, const char* name, const char* value);
/* The image the current options give (after lk_start: the one being scanned). */
LUMIKIT_API lk_status lk_get_parameters(lk_device* dev, lk_parameters* params);

/* Sets the scan up: lamp, calibration, chain; progress (may be NULL) is told how far. */
LUMIKIT_API lk_status lk_start(lk_device* dev, lk_progress_fn progress, void* user);
/* Up to max_lines whole lines into buf (room for max_lines * bytes_per_line bytes).
 * *lines is set on every return; LK_EOF (with *lines 0) once every line was delivered,
 * after which the scan is over and lk_start may begin the next one. */
LUMIKIT_API lk_status lk_read(lk_device* dev, unsigned char* buf, size_t max_lines, size_t* lines);
/* Asks the scan to stop: the next lk_read (or lk_start in progress) returns
 * LK_E_CANCELLED, reads nothing more from the scanner and sends the carriage home. An
 * lk_start stops between the steps of its calibration. Safe from any thread and from
 * a signal handler. */
LUMIKIT_API lk_status lk_cancel(lk_device* dev);

/* Why the context's last lk_list_devices or lk_open failed (an lk_open that gave no
 * handle: "the scanner virtual:pictaro0 is in use by lumiscan (pid 1234)"); "" when it
 * did not. Lives until the next call on the context. */
LUMIKIT_API const char* lk_context_last_error(lk_context* ctx);

/* A fixed English text for the status. */
LUMIKIT_API const char* lk_strerror(lk_status status);
/* What this device's last failure was, in words (a busy scanner names its holder);
 * "" when nothing failed. Lives until the next call on the device. */
LUMIKIT_API const char* lk_last_error(lk_device* dev);

#ifdef __cplusplus
}
#endif
