/* The least a PipeWire capture client can cost: what the live comparison measures Brevlo against.
 *
 *     floor_client [--target NODE] [--monitor] [--channels N] [--rate HZ] > out.f32
 *
 * One pw_stream, real-time like Brevlo's (its process callback runs on PipeWire's data thread), that
 * copies each cycle into a static ring and nothing more; the main loop wakes every 200 ms and
 * write()s what the ring holds to standard output as f32le. Its data thread runs at the same
 * real-time priority as Brevlo's. --target names the node to record (object.serial or node.name);
 * --monitor records a sink's monitor (the default sink without --target). SIGINT or SIGTERM stop
 * it. */
#include <errno.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include "static_ring.h"

struct floor_client {
    struct pw_main_loop* loop;
    struct pw_context* context;
    struct pw_core* core;
    struct pw_stream* stream;
    struct spa_hook listener;
};

/* Data thread: one copy per cycle, no wakeup of anyone. */
static void on_process(void* data) {
    struct floor_client* client = data;
    struct pw_buffer* b;
    while ((b = pw_stream_dequeue_buffer(client->stream)) != NULL) {
        const struct spa_data* d = &b->buffer->datas[0];
        if (d->data != NULL && d->chunk != NULL) {
            const uint32_t offset = SPA_MIN(d->chunk->offset, d->maxsize);
            const uint32_t size = SPA_MIN(d->chunk->size, d->maxsize - offset);
            ring_put(SPA_PTROFF(d->data, offset, void), size);
        }
        pw_stream_queue_buffer(client->stream, b);
    }
}

/* Main thread, every 200 ms: the ring's contents to standard output. */
static void on_timer(void* data, uint64_t expirations) {
    struct floor_client* client = data;
    (void)expirations;
    if (ring_drain() < 0) pw_main_loop_quit(client->loop);
}

static void on_state_changed(void* data, enum pw_stream_state old, enum pw_stream_state state, const char* error) {
    struct floor_client* client = data;
    (void)old;
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        fprintf(stderr, "floor_client: stream %s%s%s\n", pw_stream_state_as_string(state), error ? ": " : "",
                error ? error : "");
        pw_main_loop_quit(client->loop);
    }
}

static void on_signal(void* data, int signal_number) {
    (void)signal_number;
    pw_main_loop_quit(((struct floor_client*)data)->loop);
}

static const struct pw_stream_events stream_events = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state_changed,
    .process = on_process,
};

int main(int argc, char** argv) {
    const char* target = NULL;
    int monitor = 0;
    uint32_t channels = 2, rate = 48000;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--target") == 0 && i + 1 < argc) {
            target = argv[++i];
        } else if (strcmp(argv[i], "--monitor") == 0) {
            monitor = 1;
        } else if (strcmp(argv[i], "--channels") == 0 && i + 1 < argc) {
            channels = (uint32_t)atoi(argv[++i]);
        } else if (strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
            rate = (uint32_t)atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: floor_client [--target NODE] [--monitor] [--channels N] [--rate HZ]\n");
            return 2;
        }
    }
    if (channels < 1 || channels > 2 || rate == 0) {
        fprintf(stderr, "floor_client: 1 or 2 channels, a rate above 0\n");
        return 2;
    }

    ring_touch();

    pw_init(&argc, &argv);
    struct floor_client client = {0};
    client.loop = pw_main_loop_new(NULL);
    struct pw_loop* loop = pw_main_loop_get_loop(client.loop);
    pw_loop_add_signal(loop, SIGINT, on_signal, &client);
    pw_loop_add_signal(loop, SIGTERM, on_signal, &client);
    struct spa_source* timer = pw_loop_add_timer(loop, on_timer, &client);
    struct timespec period = {0, WRITE_PERIOD_NS};
    pw_loop_update_timer(loop, timer, &period, &period, false);

    struct pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                    PW_KEY_MEDIA_ROLE, "Production", NULL);
    if (target != NULL) pw_properties_set(props, PW_KEY_TARGET_OBJECT, target);
    if (monitor) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    /* client-rt.conf loads libpipewire-module-rt (/usr/share/pipewire/client-rt.conf:43), which makes
     * the data thread SCHED_FIFO as Brevlo's is; the default client.conf leaves it a normal thread. */
    client.context = pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", NULL), 0);
    client.core = client.context ? pw_context_connect(client.context, NULL, 0) : NULL;
    if (client.core == NULL) {
        fprintf(stderr, "floor_client: no connection to PipeWire\n");
        return 1;
    }
    client.stream = pw_stream_new(client.core, "floor-client", props);
    pw_stream_add_listener(client.stream, &client.listener, &stream_events, &client);

    uint8_t buffer[1024];
    struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    struct spa_audio_info_raw info = {.format = SPA_AUDIO_FORMAT_F32, .rate = rate, .channels = channels};
    if (channels == 2) {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    }
    const struct spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    pw_stream_connect(client.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                      PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS, params, 1);

    pw_main_loop_run(client.loop);
    on_timer(&client, 0);
    const size_t dropped = atomic_load(&ring_dropped);
    if (dropped > 0) fprintf(stderr, "floor_client: %zu bytes dropped\n", dropped);

    spa_hook_remove(&client.listener);
    pw_stream_destroy(client.stream);
    pw_core_disconnect(client.core);
    pw_context_destroy(client.context);
    pw_main_loop_destroy(client.loop);
    pw_deinit();
    return 0;
}
