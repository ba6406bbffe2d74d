/* pipewire-test-cast: a screen cast as a compositor offers one, for tests. It puts a Video/Source
 * node on the PipeWire daemon of $XDG_RUNTIME_DIR that drives itself at 30 frames a second and
 * fills every frame with one colour; any number of readers may come and go.
 *
 *   pipewire-test-cast [--argb 0xAARRGGBB] [--width 320] [--height 240] [--name velto-test-cast]
 *
 * Prints "node <id>" on standard output once the node exists, and runs until SIGINT or SIGTERM.
 * Written in C: the SPA parameter builders are C macros. */
#include <getopt.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

/* Publishes one BGRx video source on PipeWire and paces it from its own timer, with one struct
   handed to each callback as its userdata. Format negotiation reaches on_param_changed, which
   fixes the frame size and describes the buffers; the streaming state then arms the timer, each
   tick triggers a graph cycle, and the cycle calls on_process to paint a buffer. The callbacks run
   on the one main loop, so the struct needs no lock. */
struct cast {
  struct pw_main_loop *loop;
  struct pw_stream *stream;
  struct spa_hook listener;
  struct spa_source *timer;
  uint32_t argb;
  /* Width and height start as the offered size and are replaced by the negotiated one; stride is
     in bytes and stays 0 until then. */
  int32_t width, height, stride;
  bool announced;
};

static void on_process(void *userdata) {
  struct cast *c = userdata;
  struct pw_buffer *b = pw_stream_dequeue_buffer(c->stream);
  /* With no free buffer this frame is skipped, and the next tick tries again. */
  if (b == NULL) return;
  struct spa_data *d = &b->buffer->datas[0];
  const uint32_t size = (uint32_t)(c->stride * c->height);
  /* An unmapped or too small buffer is left unpainted but still queued below, because a dequeued
     buffer that is not returned is lost to the stream. */
  if (d->data != NULL && d->maxsize >= size) {
    /* BGRx in memory order */
    const uint8_t px[4] = {c->argb & 0xff, (c->argb >> 8) & 0xff, (c->argb >> 16) & 0xff, 0xff};
    uint8_t *row = d->data;
    /* Only the first row is built pixel by pixel; the others are copies of it. The default
       0xff20c040 gives the bytes 40 c0 20 ff, and the top byte of argb is never used. */
    for (int32_t x = 0; x < c->width; x++) memcpy(row + (ptrdiff_t)x * 4, px, 4);
    for (int32_t y = 1; y < c->height; y++) memcpy(row + (ptrdiff_t)y * c->stride, row, (size_t)c->stride);
    d->chunk->offset = 0;
    d->chunk->size = size;
    d->chunk->stride = c->stride;
  }
  pw_stream_queue_buffer(c->stream, b);
}

static void on_timeout(void *userdata, uint64_t expirations) {
  (void)expirations;
  struct cast *c = userdata;
  /* The stream is connected as a driver, so this call starts the cycle that ends in on_process. */
  pw_stream_trigger_process(c->stream);
}

static void set_timer(struct cast *c, bool on) {
  /* A zero value disarms a timer, so 1 ns stands for "fire at once"; the interval is 33333333 ns,
     about 30 frames a second. */
  struct timespec value = {0, on ? 1 : 0}, interval = {0, on ? 1000000000L / 30 : 0};
  pw_loop_update_timer(pw_main_loop_get_loop(c->loop), c->timer, &value, &interval, false);
}

static void on_state_changed(void *userdata, enum pw_stream_state old, enum pw_stream_state state,
                             const char *error) {
  (void)old;
  struct cast *c = userdata;
  /* The error, unconnected and connecting states sort below paused, so the node has its id by now.
     The flag keeps later pauses and resumes from printing again. */
  if (!c->announced && state >= PW_STREAM_STATE_PAUSED) {
    printf("node %u\n", pw_stream_get_node_id(c->stream));
    /* A pipe is block buffered, so without the flush a waiting test would not see the line. */
    fflush(stdout);
    c->announced = true;
  }
  /* Any state other than streaming stops the ticks. */
  set_timer(c, state == PW_STREAM_STATE_STREAMING);
  if (state == PW_STREAM_STATE_ERROR) {
    fprintf(stderr, "pipewire-test-cast: %s\n", error != NULL ? error : "stream error");
    pw_main_loop_quit(c->loop);
  }
}

/* The reader chose the format: tell PipeWire what the buffers hold. */
static void on_param_changed(void *userdata, uint32_t id, const struct spa_pod *param) {
  struct cast *c = userdata;
  /* A null param means the format was cleared. */
  if (param == NULL || id != SPA_PARAM_Format) return;
  struct spa_video_info_raw info;
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  c->width = (int32_t)info.size.width;
  c->height = (int32_t)info.size.height;
  /* At 320x240 the stride is 1280 bytes and a frame 307200. */
  c->stride = SPA_ROUND_UP_N(c->width * 4, 4);
  uint8_t storage[1024];
  struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
  const struct spa_pod *params[1];
  /* One block per buffer matches on_process, which fills only datas[0]. */
  params[0] = spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(8, 2, 16),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(c->stride * c->height),
      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(c->stride), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)));
  pw_stream_update_params(c->stream, params, 1);
}

static const struct pw_stream_events stream_events = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state_changed,
    .param_changed = on_param_changed,
    .process = on_process,
};

/* The loop delivers the signal as an ordinary event, outside signal context, so calling into
   PipeWire is allowed here. */
static void on_quit(void *userdata, int signal_number) {
  (void)signal_number;
  struct cast *c = userdata;
  pw_main_loop_quit(c->loop);
}

int main(int argc, char *argv[]) {
  struct cast c = {.argb = 0xff20c040, .width = 320, .height = 240};
  const char *name = "velto-test-cast";
  static const struct option options[] = {{"argb", required_argument, NULL, 'a'},
                                          {"width", required_argument, NULL, 'w'},
                                          {"height", required_argument, NULL, 'h'},
                                          {"name", required_argument, NULL, 'n'},
                                          {NULL, 0, NULL, 0}};
  int opt;
  while ((opt = getopt_long(argc, argv, "", options, NULL)) != -1) {
    switch (opt) {
      case 'a': c.argb = (uint32_t)strtoul(optarg, NULL, 0); break;
      case 'w': c.width = atoi(optarg); break;
      case 'h': c.height = atoi(optarg); break;
      case 'n': name = optarg; break;
      default:
        fprintf(stderr, "usage: pipewire-test-cast [--argb 0xAARRGGBB] [--width W] [--height H] [--name NAME]\n");
        return 2;
    }
  }
  /* atoi gives 0 for text that is not a number, so that ends here too. */
  if (c.width <= 0 || c.height <= 0) {
    fprintf(stderr, "pipewire-test-cast: bad size\n");
    return 2;
  }

  pw_init(&argc, &argv);
  c.loop = pw_main_loop_new(NULL);
  struct pw_loop *loop = pw_main_loop_get_loop(c.loop);
  pw_loop_add_signal(loop, SIGINT, on_quit, &c);
  pw_loop_add_signal(loop, SIGTERM, on_quit, &c);
  c.timer = pw_loop_add_timer(loop, on_timeout, &c);
  c.stream = pw_stream_new_simple(loop, name,
                                  pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, name,
                                                    PW_KEY_MEDIA_ROLE, "Screen", NULL),
                                  &stream_events, &c);
  uint8_t storage[1024];
  struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
  const struct spa_pod *params[1];
  /* Size and rate are single values, not ranges, so a reader can only take this format or none. */
  params[0] = spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size,
      SPA_POD_Rectangle(&SPA_RECTANGLE((uint32_t)c.width, (uint32_t)c.height)), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_Fraction(&SPA_FRACTION(30, 1)));
  /* The driver flag lets on_timeout start cycles, and mapping the buffers gives on_process its
     data pointer. */
  int res = pw_stream_connect(c.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                              PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS, params, 1);
  if (res < 0) {
    fprintf(stderr, "pipewire-test-cast: cannot connect: %s\n", spa_strerror(res));
  } else {
    pw_main_loop_run(c.loop);
  }
  /* The stream uses the loop, so it has to go first. */
  pw_stream_destroy(c.stream);
  pw_main_loop_destroy(c.loop);
  pw_deinit();
  return res < 0 ? 1 : 0;
}
