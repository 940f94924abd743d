/* Who sums the apps a capture node taps: PipeWire's port mixers, or one pass of our own.
 *
 *     port_sum --mode mixer|own [--apps N] > out.f32
 *
 * A real-time pw_filter capture node like Brevlo's, whose data thread writes each cycle's stereo
 * frames, interleaved, into a static ring; the main loop wakes every 200 ms and write()s what the
 * ring holds to standard output as f32le. It makes no links: bench/port_sum.py links the players.
 *
 *   --mode mixer  two input ports, input_FL and input_FR; every app links to both, so each port's
 *                 mixer in our process sums N links (mixer-dsp.c:680-763 in PipeWire 0.3.65), and
 *                 the data thread weaves the two sums into frames.
 *   --mode own    2N input ports, input_FL_K and input_FR_K for K in 0..N-1; app K links to its own
 *                 pair alone, so every port's mixer hands the app's buffer through without a copy
 *                 (mixer-dsp.c:746-747), and the data thread reads every app's buffers once, in
 *                 one pass over the cycle that weaves the sums into frames.
 *
 * Both write the same frames for the same apps. SIGINT or SIGTERM stop it. */
#include <errno.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/node/io.h>

#include "static_ring.h"

/* 4 s of 48 kHz stereo float: the main loop never falls that far behind. */
#define RING_BYTES (4u * 48000u * 2u * 4u)
#define WRITE_PERIOD_NS (200u * 1000u * 1000u)
#define MAX_APPS 64u
/* Longer cycles than PipeWire's largest quantum are cut to it. */
#define MAX_FRAMES 8192u
/* The own sum's chunk: its two channels' sums fit the registers (8 of SSE's 16, 4 of AVX's 16). */
#define CHUNK_FRAMES 16u

/* Data thread only. */
static float frames_out[MAX_FRAMES * 2];
/* What the own sum reads for an app that sends nothing this cycle. */
static const float silence[MAX_FRAMES];

enum mode { MODE_MIXER, MODE_OWN };

struct port_sum {
    struct pw_main_loop* loop;
    struct pw_context* context;
    struct pw_core* core;
    struct pw_filter* filter;
    struct spa_hook listener;
    enum mode mode;
    uint32_t apps;
    uint32_t n_ports;
    /* In mixer mode [FL, FR]; in own mode [FL_0, FR_0, FL_1, FR_1, ...]. */
    void* ports[2 * MAX_APPS];
    const float* inputs[2 * MAX_APPS]; /* data thread: this cycle's samples, NULL for silence */
};

/* The port's samples for this cycle, or NULL when it has none; cuts *frames to what it holds. The
 * buffer is queued back at once: the port keeps it until the next cycle, and we read it before
 * the process callback returns. */
static const float* take_port(void* port, uint32_t* frames) {
    struct pw_buffer* b = pw_filter_dequeue_buffer(port);
    if (b == NULL) return NULL;
    const float* samples = NULL;
    const struct spa_buffer* buf = b->buffer;
    if (buf->n_datas > 0 && buf->datas[0].data != NULL && buf->datas[0].chunk != NULL &&
        !SPA_FLAG_IS_SET(buf->datas[0].chunk->flags, SPA_CHUNK_FLAG_EMPTY)) {
        const struct spa_data* d = &buf->datas[0];
        const uint32_t offset = SPA_MIN(d->chunk->offset, d->maxsize);
        const uint32_t size = SPA_MIN(d->chunk->size, d->maxsize - offset);
        *frames = SPA_MIN(*frames, size / (uint32_t)sizeof(float));
        samples = SPA_PTROFF(d->data, offset, const float);
    }
    pw_filter_queue_buffer(port, b);
    return samples;
}

static void weave(const float* left, const float* right, float* out, uint32_t frames) {
    for (uint32_t i = 0; i < frames; ++i) {
        out[2 * i] = left ? left[i] : 0.0f;
        out[2 * i + 1] = right ? right[i] : 0.0f;
    }
}

/* Eight floats, added as one: SSE's two registers, or one of AVX's. */
typedef float v8sf __attribute__((vector_size(32)));

static inline void add8(v8sf* sum, const float* at) {
    v8sf v;
    memcpy(&v, at, sizeof v);
    *sum += v;
}

/* Every app's buffer is read once, in one pass over the cycle: each chunk's sums stay in
 * registers while the apps are added to them, as PipeWire's own mixer does (mix-ops-sse.c:60-75
 * in 0.3.65), and are woven into frames when the last app is in. Built for AVX2 too and chosen
 * when the processor has it, as the mixer's functions are chosen by the CPU's flags. */
__attribute__((target_clones("avx2", "default"))) static void sum_apps(const float* const* inputs, uint32_t apps,
                                                                         float* out, uint32_t frames) {
    uint32_t first = 0;
    for (; first + CHUNK_FRAMES <= frames; first += CHUNK_FRAMES) {
        v8sf l0 = {0}, l1 = {0}, r0 = {0}, r1 = {0};
        for (uint32_t k = 0; k < apps; ++k) {
            const float* l = inputs[2 * k] + first;
            const float* r = inputs[2 * k + 1] + first;
            add8(&l0, l);
            add8(&l1, l + 8);
            add8(&r0, r);
            add8(&r1, r + 8);
        }
        float left[CHUNK_FRAMES], right[CHUNK_FRAMES];
        memcpy(left, &l0, sizeof l0);
        memcpy(left + 8, &l1, sizeof l1);
        memcpy(right, &r0, sizeof r0);
        memcpy(right + 8, &r1, sizeof r1);
        weave(left, right, out + 2 * first, CHUNK_FRAMES);
    }
    for (; first < frames; ++first) {
        float left = 0.0f, right = 0.0f;
        for (uint32_t k = 0; k < apps; ++k) {
            left += inputs[2 * k][first];
            right += inputs[2 * k + 1][first];
        }
        out[2 * first] = left;
        out[2 * first + 1] = right;
    }
}

/* Data thread: the cycle is the position's clock.duration frames, as in Brevlo's capture node. */
static void on_process(void* data, struct spa_io_position* position) {
    struct port_sum* ps = data;
    uint32_t frames = position ? (uint32_t)SPA_MIN(position->clock.duration, (uint64_t)MAX_FRAMES) : 0;
    for (uint32_t p = 0; p < ps->n_ports; ++p) ps->inputs[p] = take_port(ps->ports[p], &frames);
    if (frames == 0) return;
    if (ps->mode == MODE_MIXER)
        weave(ps->inputs[0], ps->inputs[1], frames_out, frames);
    else {
        for (uint32_t p = 0; p < ps->n_ports; ++p)
            if (ps->inputs[p] == NULL) ps->inputs[p] = silence;
        sum_apps(ps->inputs, ps->apps, frames_out, frames);
    }
    ring_put(frames_out, (size_t)frames * 2 * sizeof(float));
}

/* Main thread, every 200 ms: the ring's contents to standard output. */
static void on_timer(void* data, uint64_t expirations) {
    struct port_sum* ps = data;
    (void)expirations;
    if (ring_drain() < 0) pw_main_loop_quit(ps->loop);
}

static void on_state_changed(void* data, enum pw_filter_state old, enum pw_filter_state state, const char* error) {
    struct port_sum* ps = data;
    (void)old;
    if (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED) {
        fprintf(stderr, "port_sum: filter %s%s%s\n", pw_filter_state_as_string(state), error ? ": " : "",
                error ? error : "");
        pw_main_loop_quit(ps->loop);
    }
}

static void on_signal(void* data, int signal_number) {
    (void)signal_number;
    pw_main_loop_quit(((struct port_sum*)data)->loop);
}

static const struct pw_filter_events filter_events = {
    PW_VERSION_FILTER_EVENTS,
    .state_changed = on_state_changed,
    .process = on_process,
};

static void* add_port(struct pw_filter* filter, const char* name, const char* channel) {
    /* A mono float port, as Brevlo's capture node and a sink's adapter in DSP mode offer. */
    struct pw_properties* props = pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                                    name, PW_KEY_AUDIO_CHANNEL, channel, NULL);
    return pw_filter_add_port(filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0, props, NULL, 0);
}

int main(int argc, char** argv) {
    struct port_sum ps = {.mode = MODE_MIXER, .apps = 1};
    const char* mode = NULL;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--mode") == 0 && i + 1 < argc) {
            mode = argv[++i];
        } else if (strcmp(argv[i], "--apps") == 0 && i + 1 < argc) {
            ps.apps = (uint32_t)atoi(argv[++i]);
        } else {
            mode = NULL;
            break;
        }
    }
    if (mode == NULL || (strcmp(mode, "mixer") != 0 && strcmp(mode, "own") != 0)) {
        fprintf(stderr, "usage: port_sum --mode mixer|own [--apps N]\n");
        return 2;
    }
    ps.mode = strcmp(mode, "own") == 0 ? MODE_OWN : MODE_MIXER;
    if (ps.apps < 1 || ps.apps > MAX_APPS) {
        fprintf(stderr, "port_sum: 1 to %u apps\n", MAX_APPS);
        return 2;
    }

    ring_touch();
    memset(frames_out, 0, sizeof frames_out);

    pw_init(&argc, &argv);
    ps.loop = pw_main_loop_new(NULL);
    struct pw_loop* loop = pw_main_loop_get_loop(ps.loop);
    pw_loop_add_signal(loop, SIGINT, on_signal, &ps);
    pw_loop_add_signal(loop, SIGTERM, on_signal, &ps);
    struct spa_source* timer = pw_loop_add_timer(loop, on_timer, &ps);
    struct timespec period = {0, WRITE_PERIOD_NS};
    pw_loop_update_timer(loop, timer, &period, &period, false);

    /* client-rt.conf makes the data thread SCHED_FIFO, as Brevlo's is (see floor_client.c). */
    ps.context = pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", NULL), 0);
    ps.core = ps.context ? pw_context_connect(ps.context, NULL, 0) : NULL;
    if (ps.core == NULL) {
        fprintf(stderr, "port_sum: no connection to PipeWire\n");
        return 1;
    }
    /* The node's properties are those of Brevlo's capture node: nothing links it but the bench,
     * and it is scheduled with no link. */
    struct pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Production",
        PW_KEY_MEDIA_CLASS, "Stream/Input/Audio", PW_KEY_NODE_NAME, "port-sum", PW_KEY_NODE_AUTOCONNECT, "false",
        PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_NODE_ALWAYS_PROCESS, "true", NULL);
    ps.filter = pw_filter_new(ps.core, "port-sum", props);
    pw_filter_add_listener(ps.filter, &ps.listener, &filter_events, &ps);

    static const char* const channels[2] = {"FL", "FR"};
    const uint32_t pairs = ps.mode == MODE_MIXER ? 1 : ps.apps;
    for (uint32_t k = 0; k < pairs; ++k) {
        for (uint32_t c = 0; c < 2; ++c) {
            char name[32];
            if (ps.mode == MODE_MIXER)
                snprintf(name, sizeof name, "input_%s", channels[c]);
            else
                snprintf(name, sizeof name, "input_%s_%u", channels[c], k);
            ps.ports[ps.n_ports] = add_port(ps.filter, name, channels[c]);
            if (ps.ports[ps.n_ports] == NULL) {
                fprintf(stderr, "port_sum: no port %s\n", name);
                return 1;
            }
            ++ps.n_ports;
        }
    }
    if (pw_filter_connect(ps.filter, PW_FILTER_FLAG_RT_PROCESS, NULL, 0) < 0) {
        fprintf(stderr, "port_sum: the filter did not connect\n");
        return 1;
    }

    pw_main_loop_run(ps.loop);
    on_timer(&ps, 0);
    const size_t dropped = atomic_load(&ring_dropped);
    if (dropped > 0) fprintf(stderr, "port_sum: %zu bytes dropped\n", dropped);

    spa_hook_remove(&ps.listener);
    pw_filter_destroy(ps.filter);
    pw_core_disconnect(ps.core);
    pw_context_destroy(ps.context);
    pw_main_loop_destroy(ps.loop);
    pw_deinit();
    return 0;
}
