// A small SPICE server for the tests, on libspice-server: a keyboard that
// records every scancode byte the inputs channel delivers and keeps a lock
// state the way a guest would (a Caps/Num/Scroll Lock make code toggles its
// LED and tells the server), plus a chosen number of usbredir channels.
//
// Usage: spice_test_server [--channels N] [--password P] [--tls CA CERT KEY]
// Listens on 127.0.0.1 on a port of its own choosing (and, with --tls, on a
// TLS port too) and prints, one line each, flushed at once:
//   READY port=<port> [tls-port=<port>]
//   scan <hex byte>            every byte pushed to the keyboard
//   leds <mask>                the lock state after it changed
//   channel <event> type=<t> id=<i>   connected / initialized / disconnected
//   usbredir <index> state=<0|1>      a usbredir channel's client came or went
//   usbredir <index> wrote=<bytes>    the client's usbredir stream reached us
// Ends on SIGTERM, SIGINT or when its standard input closes.

#include <arpa/inet.h>
#include <glib-unix.h>
#include <glib.h>
#include <netinet/in.h>
#include <spice.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static GMainLoop* loop;

// ---- the core interface, on the GLib main loop -------------------------

struct SpiceTimer {
  SpiceTimerFunc func;
  void* opaque;
  // Set while the timer is pending and NULL otherwise. The timer holds its own reference, besides
  // the one the main context takes on attaching.
  GSource* source;
};

static gboolean timer_fired(gpointer data) {
  SpiceTimer* t = data;
  // The source is dropped before the callback runs, because the callback may start this timer
  // again or remove it, which frees t. Nothing may touch t after the call. G_SOURCE_REMOVE ends
  // only the source that fired, not one the callback has just attached.
  g_source_unref(t->source);
  t->source = NULL;
  t->func(t->opaque);
  return G_SOURCE_REMOVE;
}

static SpiceTimer* timer_add(SpiceTimerFunc func, void* opaque) {
  SpiceTimer* t = g_new0(SpiceTimer, 1);
  t->func = func;
  t->opaque = opaque;
  return t;
}

static void timer_cancel(SpiceTimer* t) {
  if (t->source) {
    g_source_destroy(t->source);
    g_source_unref(t->source);
    t->source = NULL;
  }
}

static void timer_start(SpiceTimer* t, uint32_t ms) {
  // Starting a pending timer replaces its timeout, so a timer has at most one source and fires
  // once per start.
  timer_cancel(t);
  t->source = g_timeout_source_new(ms);
  g_source_set_callback(t->source, timer_fired, t, NULL);
  g_source_attach(t->source, NULL);
}

static void timer_remove(SpiceTimer* t) {
  timer_cancel(t);
  g_free(t);
}

struct SpiceWatch {
  int fd;
  int mask;
  SpiceWatchFunc func;
  void* opaque;
  GSource* source;
};

static gboolean watch_fired(gint fd, GIOCondition cond, gpointer data) {
  SpiceWatch* w = data;
  int events = 0;
  // A hang-up or an error is reported as readable, so that the callback's next read meets the end
  // of the stream or the error.
  if (cond & (G_IO_IN | G_IO_HUP | G_IO_ERR)) events |= SPICE_WATCH_EVENT_READ;
  if (cond & G_IO_OUT) events |= SPICE_WATCH_EVENT_WRITE;
  // READ passes even when the mask asks for WRITE alone. Such a watch also polls for G_IO_ERR,
  // which becomes READ above; without this the callback would be called with no event at all. The
  // callback may remove the watch, so w is not used afterwards.
  w->func(fd, events & (w->mask | SPICE_WATCH_EVENT_READ), w->opaque);
  return G_SOURCE_CONTINUE;
}

static void watch_update_mask(SpiceWatch* w, int mask) {
  // A new mask means a new source, so the old one goes first. With mask 0 the function stops after
  // that: the watch stays allocated but idle, and a later call can wake it again.
  if (w->source) {
    g_source_destroy(w->source);
    g_source_unref(w->source);
    w->source = NULL;
  }
  w->mask = mask;
  GIOCondition cond = 0;
  if (mask & SPICE_WATCH_EVENT_READ) cond |= G_IO_IN | G_IO_HUP | G_IO_ERR;
  if (mask & SPICE_WATCH_EVENT_WRITE) cond |= G_IO_OUT | G_IO_ERR;
  if (!cond) return;
  w->source = g_unix_fd_source_new(w->fd, cond);
  // The callback takes the descriptor and condition, unlike a plain GSourceFunc. The cast through
  // void (*)(void) carries it past the compiler's check of function types; the fd source calls it
  // with its real arguments.
  g_source_set_callback(w->source, (GSourceFunc)(void (*)(void))watch_fired, w, NULL);
  g_source_attach(w->source, NULL);
}

static SpiceWatch* watch_add(int fd, int mask, SpiceWatchFunc func, void* opaque) {
  SpiceWatch* w = g_new0(SpiceWatch, 1);
  w->fd = fd;
  w->func = func;
  w->opaque = opaque;
  watch_update_mask(w, mask);
  return w;
}

static void watch_remove(SpiceWatch* w) {
  // Mask 0 detaches the source before the memory it points to is freed. The descriptor itself is
  // left open.
  watch_update_mask(w, 0);
  g_free(w);
}

static void channel_event(int event, SpiceChannelEventInfo* info) {
  const char* name = event == SPICE_CHANNEL_EVENT_CONNECTED     ? "connected"
                     : event == SPICE_CHANNEL_EVENT_INITIALIZED ? "initialized"
                     : event == SPICE_CHANNEL_EVENT_DISCONNECTED ? "disconnected"
                                                                 : "other";
  printf("channel %s type=%d id=%d\n", name, info->type, info->id);
}

// libspice-server gets its timers and socket watches from these functions. They attach to the
// default main context, the one that main's loop runs, so the callbacks run on the main thread.
static SpiceCoreInterface core = {
    .base = {.type = SPICE_INTERFACE_CORE,
             .description = "test core",
             .major_version = SPICE_INTERFACE_CORE_MAJOR,
             .minor_version = SPICE_INTERFACE_CORE_MINOR},
    .timer_add = timer_add,
    .timer_start = timer_start,
    .timer_cancel = timer_cancel,
    .timer_remove = timer_remove,
    .watch_add = watch_add,
    .watch_update_mask = watch_update_mask,
    .watch_remove = watch_remove,
    .channel_event = channel_event,
};

// ---- the keyboard --------------------------------------------------------

static uint8_t leds;
// TRUE from an e0 or e1 byte until the next byte that is not a prefix.
static gboolean after_prefix;

static SpiceKbdInstance kbd;

static gboolean toggle_led(gpointer data) {
  // XOR flips one lock's bit and leaves the others: 0 ^ 4 gives 4, and the next press gives 4 ^ 4
  // = 0. The new state is then told to the server, which passes it to its clients.
  leds ^= (uint8_t)GPOINTER_TO_UINT(data);
  printf("leds %d\n", leds);
  spice_server_kbd_leds(&kbd, leds);
  return G_SOURCE_REMOVE;
}

static void kbd_push_scan(SpiceKbdInstance* sin, uint8_t frag) {
  (void)sin;
  printf("scan %02x\n", frag);
  // A prefix changes the meaning of the byte after it, so that byte is recorded but toggles
  // nothing: e0 46 leaves Scroll Lock alone, while a bare 46 toggles it.
  if (frag == 0xe0 || frag == 0xe1) {
    after_prefix = TRUE;
    return;
  }
  const gboolean extended = after_prefix;
  after_prefix = FALSE;
  if (extended) return;
  uint8_t toggle = 0;
  // Only make codes are compared. The release of Caps Lock is 3a + 80 = ba and matches none of
  // these, so one click toggles once.
  if (frag == 0x3a) toggle = SPICE_KEYBOARD_MODIFIER_FLAGS_CAPS_LOCK;
  if (frag == 0x45) toggle = SPICE_KEYBOARD_MODIFIER_FLAGS_NUM_LOCK;
  if (frag == 0x46) toggle = SPICE_KEYBOARD_MODIFIER_FLAGS_SCROLL_LOCK;
  // Like a guest, the lock state changes after the key, not inside it.
  if (toggle) g_idle_add(toggle_led, GUINT_TO_POINTER(toggle));
}

static uint8_t kbd_get_leds(SpiceKbdInstance* sin) {
  (void)sin;
  return leds;
}

static const SpiceKbdInterface kbd_interface = {
    .base = {.type = SPICE_INTERFACE_KEYBOARD,
             .description = "test keyboard",
             .major_version = SPICE_INTERFACE_KEYBOARD_MAJOR,
             .minor_version = SPICE_INTERFACE_KEYBOARD_MINOR},
    .push_scan_freg = kbd_push_scan,
    .get_leds = kbd_get_leds,
};


// ---- the usbredir channels ----------------------------------------------

typedef struct {
  // Must stay the first member: the vmc functions get a pointer to this instance and cast it to
  // the UsbredirPort around it.
  SpiceCharDeviceInstance sin;
  int index;
} UsbredirPort;

static void vmc_state(SpiceCharDeviceInstance* sin, int connected) {
  printf("usbredir %d state=%d\n", ((UsbredirPort*)sin)->index, connected);
}

static int vmc_write(SpiceCharDeviceInstance* sin, const uint8_t* buf, int len) {
  (void)buf;
  printf("usbredir %d wrote=%d\n", ((UsbredirPort*)sin)->index, len);
  // Claims the whole buffer as taken, so nothing is offered again; the bytes are counted and
  // dropped.
  return len;
}

static int vmc_read(SpiceCharDeviceInstance* sin, uint8_t* buf, int len) {
  (void)sin;
  (void)buf;
  (void)len;
  // Zero means there is nothing to fetch, so no usbredir data goes from this device to the client.
  return 0;
}

static SpiceCharDeviceInterface vmc_interface = {
    .base = {.type = SPICE_INTERFACE_CHAR_DEVICE,
             .description = "test usbredir",
             .major_version = SPICE_INTERFACE_CHAR_DEVICE_MAJOR,
             .minor_version = SPICE_INTERFACE_CHAR_DEVICE_MINOR},
    .state = vmc_state,
    .write = vmc_write,
    .read = vmc_read,
};

// ---- start-up ------------------------------------------------------------

static gboolean quit(gpointer data) {
  (void)data;
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

static gboolean stdin_closed(gint fd, GIOCondition cond, gpointer data) {
  (void)cond;
  char buf[64];
  // Input is read and thrown away. End of file gives 0 and an error gives -1, and both end the
  // loop.
  if (read(fd, buf, sizeof buf) > 0) return G_SOURCE_CONTINUE;
  return quit(data);
}

int main(int argc, char** argv) {
  int channels = 0;
  const char* password = NULL;
  const char *tls_ca = NULL, *tls_cert = NULL, *tls_key = NULL;
  for (int i = 1; i < argc; ++i) {
    // An option that lacks its values fails the argc test and falls through to the usage message.
    if (!strcmp(argv[i], "--channels") && i + 1 < argc) {
      channels = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--password") && i + 1 < argc) {
      password = argv[++i];
    } else if (!strcmp(argv[i], "--tls") && i + 3 < argc) {
      tls_ca = argv[++i];
      tls_cert = argv[++i];
      tls_key = argv[++i];
    } else {
      fprintf(stderr, "usage: %s [--channels N] [--password P] [--tls CA CERT KEY]\n", argv[0]);
      return 2;
    }
  }
  // Standard output is a pipe under the harness and would be fully buffered by default; the READY
  // line would then sit in the buffer while the harness waits for it.
  setvbuf(stdout, NULL, _IOLBF, 0);

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = 0};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose, and getsockname writes the chosen port back into addr for the
  // READY line. As the socket already listens, a client that connects before the loop runs waits
  // in the backlog.
  if (fd < 0 || bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, (struct sockaddr*)&addr, &len) != 0) {
    perror("listen");
    return 1;
  }

  loop = g_main_loop_new(NULL, FALSE);
  SpiceServer* server = spice_server_new();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  spice_server_set_listen_socket_fd(server, fd);
#pragma GCC diagnostic pop
  // libspice-server binds its TLS port itself: give it one that was free.
  int tls_port = 0;
  if (tls_ca) {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in any = {.sin_family = AF_INET, .sin_port = 0};
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t any_len = sizeof any;
    if (probe < 0 || bind(probe, (struct sockaddr*)&any, sizeof any) != 0 ||
        getsockname(probe, (struct sockaddr*)&any, &any_len) != 0) {
      perror("tls port");
      return 1;
    }
    tls_port = ntohs(any.sin_port);
    // The probe must be closed before libspice-server binds the same port.
    close(probe);
    spice_server_set_addr(server, "127.0.0.1", 0);
    if (spice_server_set_tls(server, tls_port, tls_ca, tls_cert, tls_key, NULL, NULL, NULL) != 0) {
      fprintf(stderr, "spice_server_set_tls failed\n");
      return 1;
    }
  }
  if (password) {
    // The first 0 sets no expiry for the password; the other two neither refuse nor drop a client
    // because another is connected.
    spice_server_set_ticket(server, password, 0, 0, 0);
  } else {
    spice_server_set_noauth(server);
  }
  if (spice_server_init(server, &core) != 0) {
    fprintf(stderr, "spice_server_init failed\n");
    return 1;
  }
  kbd.base.sif = &kbd_interface.base;
  spice_server_add_interface(server, &kbd.base);
  // libspice-server keeps pointers to these instances, so they stay in place until the server is
  // destroyed. With no channels one unused element is allocated.
  UsbredirPort* ports = g_new0(UsbredirPort, channels > 0 ? channels : 1);
  for (int i = 0; i < channels; ++i) {
    ports[i].index = i;
    ports[i].sin.base.sif = &vmc_interface.base;
    // This subtype makes libspice-server offer the device to clients as a usbredir channel.
    ports[i].sin.subtype = "usbredir";
    spice_server_add_interface(server, &ports[i].sin.base);
  }

  // GLib runs quit from the loop, not inside the signal handler, so it may call g_main_loop_quit.
  g_unix_signal_add(SIGTERM, quit, NULL);
  g_unix_signal_add(SIGINT, quit, NULL);
  g_unix_fd_add(STDIN_FILENO, G_IO_IN | G_IO_HUP | G_IO_ERR, stdin_closed, NULL);
  // Printed last, when the server and its interfaces are set up, because the harness lets the test
  // connect as soon as it reads this.
  if (tls_port) {
    printf("READY port=%d tls-port=%d\n", ntohs(addr.sin_port), tls_port);
  } else {
    printf("READY port=%d\n", ntohs(addr.sin_port));
  }
  g_main_loop_run(loop);
  spice_server_destroy(server);
  g_free(ports);
  return 0;
}
