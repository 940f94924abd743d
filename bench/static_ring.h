/* What the benchmark's capture clients (floor_client.c, port_sum.c) share: a static ring that the
 * data thread fills with one copy per cycle and wakes no one, and the main loop's drain of it to
 * standard output. One producer, one consumer; the running totals are the only shared state.
 * Header-only, for C programs of one file each. */
#pragma once

#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <spa/utils/defs.h>

/* 4 s of 48 kHz stereo float: the main loop never falls that far behind. */
#define RING_BYTES (4u * 48000u * 2u * 4u)
#define WRITE_PERIOD_NS (200u * 1000u * 1000u)

static unsigned char ring[RING_BYTES];
static atomic_size_t ring_written; /* producer's running total */
static atomic_size_t ring_read;    /* consumer's running total */
static atomic_size_t ring_dropped;

/* Every page is touched before the stream starts, so that the data thread takes no page fault. */
static void ring_touch(void) {
    for (size_t at = 0; at < RING_BYTES; at += 4096) ((volatile unsigned char*)ring)[at] = 0;
}

/* Data thread: the bytes, or nothing but a count when the ring is full. */
static void ring_put(const void* bytes, size_t size) {
    const size_t written = atomic_load_explicit(&ring_written, memory_order_relaxed);
    const size_t read = atomic_load_explicit(&ring_read, memory_order_acquire);
    if (RING_BYTES - (written - read) < size) {
        atomic_fetch_add_explicit(&ring_dropped, size, memory_order_relaxed);
        return;
    }
    const size_t at = written % RING_BYTES;
    const size_t first = SPA_MIN(size, RING_BYTES - at);
    memcpy(ring + at, bytes, first);
    memcpy(ring, (const unsigned char*)bytes + first, size - first);
    atomic_store_explicit(&ring_written, written + size, memory_order_release);
}

static int ring_write_all(const unsigned char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = write(STDOUT_FILENO, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        bytes += n;
        size -= (size_t)n;
    }
    return 0;
}

/* Main thread: what the ring holds, to standard output. -1 once standard output fails. */
static int ring_drain(void) {
    const size_t read = atomic_load_explicit(&ring_read, memory_order_relaxed);
    const size_t written = atomic_load_explicit(&ring_written, memory_order_acquire);
    const size_t at = read % RING_BYTES;
    const size_t size = written - read;
    const size_t first = SPA_MIN(size, RING_BYTES - at);
    if (ring_write_all(ring + at, first) < 0 || ring_write_all(ring, size - first) < 0) return -1;
    atomic_store_explicit(&ring_read, written, memory_order_release);
    return 0;
}
