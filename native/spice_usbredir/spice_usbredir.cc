// libspice-usbredir.so: one SPICE session per instance on spice-client-glib,
// with its USB device manager for redirection and its inputs channel for
// scancodes and lock keys.
//
// Threads. spice-client-glib does all its work in sources of the global
// default main context, so every instance lives on the thread that created
// it (the one running that context, the client's event loop). A call made
// on that thread runs in place; a call from any other thread is handed to
// the loop and waited for. Calls that wait for the network (connecting, and
// redirecting a device) therefore never hold the loop when made from a
// worker thread; made on the loop itself they iterate it until the answer
// is there. Every such wait is bounded by a time-out of its own.
//
// The connection text carries the SPICE password: nothing here writes it,
// or any line of the text, anywhere.

#define G_LOG_DOMAIN "spice-usbredir"

#include <glib.h>
#include <spice-client.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "spice_usbredir_records.h"

// C linkage keeps these names unmangled so callers can look them up by plain name, and default
// visibility keeps them exported even when the build hides other symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr guint kConnectTimeoutMs = 15000;
constexpr guint kDeviceTimeoutMs = 30000;

// Wakes whoever waits for a change, on the loop's thread or another one.
struct Signal {
  std::mutex mutex;
  std::condition_variable changed;
};

// connectSession moves Idle to Connecting; the main channel's events, the deadline or a failed
// start then lead to Up or Failed. Up can later drop to Closed, and teardown returns the link to
// Idle from wherever it stands.
enum class Link { Idle, Connecting, Up, Failed, Closed };

// owner is fixed by spice_usbredir_new and may be read from other threads. link is also read by
// waiting threads, under signal.mutex. The remaining state is touched on the owner thread alone,
// which is why it needs no lock. session, main and inputs hold references; deadline is 0 when no
// timer is pending.
struct Instance {
  GThread* owner = nullptr;
  Signal signal;
  Link link = Link::Idle;  // written on the owner thread under signal.mutex
  SpiceSession* session = nullptr;
  SpiceChannel* main = nullptr;
  SpiceInputsChannel* inputs = nullptr;
  bool inputsOpen = false;
  SpiceUsbDeviceManager* manager = nullptr;
  std::string url;
  guint deadline = 0;
};

bool onOwner(const Instance* in) { return g_thread_self() == in->owner; }

// Runs fn on the instance's thread and returns once it has run.
void runOnOwner(Instance* in, const std::function<void()>& fn) {
  // Running in place is a need, not just a shortcut: a job queued to this thread's own loop would
  // never run while the thread blocks in the wait below.
  if (onOwner(in)) {
    fn();
    return;
  }
  struct Job {
    std::function<void()> fn;
    Signal signal;
    bool done = false;
  };
  // Shared by this frame and the source. The waiter may see done and return before the callback
  // reaches notify_all, so the callback's own reference has to keep the mutex and the condition
  // variable alive.
  auto job = std::make_shared<Job>();
  job->fn = fn;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto& j = *static_cast<std::shared_ptr<Job>*>(data);
        // fn may capture the caller's locals by reference; they are still there because the caller
        // does not return until done is set.
        j->fn();
        {
          std::lock_guard lock(j->signal.mutex);
          j->done = true;
        }
        j->signal.changed.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Job>(job), [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
  // No time limit applies here: the owner thread has to be iterating the default main context, or
  // the calling thread stays blocked.
  std::unique_lock lock(job->signal.mutex);
  job->signal.changed.wait(lock, [&] { return job->done; });
}

// Waits until done() holds. done() is read under signal.mutex off the
// owner thread; the owner thread changes what it reads under that mutex.
void waitFor(Instance* in, Signal& signal, const std::function<bool()>& done) {
  // Blocking would stop the very sources that make done() true, so the loop is iterated instead.
  // Other sources, jobs from other threads among them, can run in between.
  if (onOwner(in)) {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
    return;
  }
  std::unique_lock lock(signal.mutex);
  signal.changed.wait(lock, done);
}

void setLink(Instance* in, Link link) {
  {
    std::lock_guard lock(in->signal.mutex);
    in->link = link;
  }
  in->signal.changed.notify_all();
}

const char* eventName(SpiceChannelEvent event) {
  switch (event) {
    case SPICE_CHANNEL_CLOSED:
      return "closed";
    case SPICE_CHANNEL_ERROR_CONNECT:
      return "cannot connect";
    case SPICE_CHANNEL_ERROR_TLS:
      return "TLS failed";
    case SPICE_CHANNEL_ERROR_LINK:
      return "link failed";
    case SPICE_CHANNEL_ERROR_AUTH:
      return "authentication failed";
    case SPICE_CHANNEL_ERROR_IO:
      return "input/output error";
    default:
      return "unexpected event";
  }
}

void onMainEvent(SpiceChannel*, SpiceChannelEvent event, gpointer data) {
  auto* in = static_cast<Instance*>(data);
  if (event == SPICE_CHANNEL_OPENED) {
    if (in->link == Link::Connecting) setLink(in, Link::Up);
    return;
  }
  // Neither event ends the link: during a migration the channel switches hosts while the session
  // goes on.
  if (event == SPICE_CHANNEL_SWITCHING || event == SPICE_CHANNEL_NONE) return;
  // The same event is a refusal before the channel has opened and an end after it. In Failed,
  // Closed or Idle neither branch applies, so the first outcome stands.
  if (in->link == Link::Connecting) {
    g_message("SPICE connection refused: %s", eventName(event));
    setLink(in, Link::Failed);
  } else if (in->link == Link::Up) {
    g_message("SPICE connection ended: %s", eventName(event));
    setLink(in, Link::Closed);
  }
}

void onInputsEvent(SpiceChannel*, SpiceChannelEvent event, gpointer data) {
  // Any event but OPENED shuts this gate, so withInputs sends nothing while the channel is
  // switching, failed or closed.
  static_cast<Instance*>(data)->inputsOpen = event == SPICE_CHANNEL_OPENED;
}

void onChannelNew(SpiceSession*, SpiceChannel* channel, gpointer data) {
  auto* in = static_cast<Instance*>(data);
  // The first channel of each kind is kept and later ones are passed over while it is held. The
  // added reference keeps the pointer valid until we drop it.
  if (SPICE_IS_MAIN_CHANNEL(channel) && !in->main) {
    in->main = SPICE_CHANNEL(g_object_ref(channel));
    g_signal_connect(channel, "channel-event", G_CALLBACK(onMainEvent), in);
  } else if (SPICE_IS_INPUTS_CHANNEL(channel) && !in->inputs) {
    in->inputs = SPICE_INPUTS_CHANNEL(g_object_ref(channel));
    in->inputsOpen = false;
    g_signal_connect(channel, "channel-event", G_CALLBACK(onInputsEvent), in);
    // The library connects the usbredir channels itself; the inputs channel
    // is left to whoever wants keys, which is us.
    spice_channel_connect(channel);
  }
}

void onChannelDestroy(SpiceSession*, SpiceChannel* channel, gpointer data) {
  auto* in = static_cast<Instance*>(data);
  // Clearing inputs lets onChannelNew take a later inputs channel. The main channel is left alone
  // here: its reference lasts until teardown, and its end is reported through onMainEvent.
  if (in->inputs && SPICE_CHANNEL(in->inputs) == channel) {
    g_signal_handlers_disconnect_by_data(in->inputs, in);
    g_object_unref(in->inputs);
    in->inputs = nullptr;
    in->inputsOpen = false;
  }
}

// Ends the session of an instance; on the owner thread.
void teardown(Instance* in) {
  // The timer and each object are tested, then cleared, so teardown can run on an instance that is
  // half set up, already torn down or never connected.
  if (in->deadline) {
    g_source_remove(in->deadline);
    in->deadline = 0;
  }
  if (in->inputs) {
    g_signal_handlers_disconnect_by_data(in->inputs, in);
    g_object_unref(in->inputs);
    in->inputs = nullptr;
  }
  in->inputsOpen = false;
  if (in->main) {
    g_signal_handlers_disconnect_by_data(in->main, in);
    g_object_unref(in->main);
    in->main = nullptr;
  }
  if (in->session) {
    // The handlers go before the disconnect, so signals it raises do not come back into an
    // instance that is being taken apart.
    g_signal_handlers_disconnect_by_data(in->session, in);
    spice_session_disconnect(in->session);
    g_object_unref(in->session);
    in->session = nullptr;
  }
  in->manager = nullptr;  // owned by the session
  in->url.clear();
  // This also wakes a connectSession waiting on another thread: it finds the link neither
  // Connecting nor Up and answers 0.
  if (in->link != Link::Idle) setLink(in, Link::Idle);
}

// ---- the connection text ------------------------------------------------

struct Target {
  std::string host, port, tlsPort, password, proxy, ca, hostSubject;
  // Tells an absent password from an empty one: an empty one that was present is still set on the
  // session.
  bool hasPassword = false;
};

bool isPortNumber(const std::string& s) {
  // At most five characters, digits only, keep strtol far from overflow. "65535" passes, "65536"
  // and "0" fail the range test, and "00080" passes as 80.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  const long n = std::strtol(s.c_str(), nullptr, 10);
  return n > 0 && n < 65536;
}

std::string readKey(GKeyFile* file, const char* key, bool* present = nullptr) {
  // GKeyFile resolves escapes here, so a certificate written on one line with \n sequences comes
  // back as several lines. A missing key gives null, which turns into an empty string with present
  // set to false.
  gchar* value = g_key_file_get_string(file, "virt-viewer", key, nullptr);
  if (present) *present = value != nullptr;
  std::string out = value ? value : "";
  if (value) {
    std::memset(value, 0, std::strlen(value));
    g_free(value);
  }
  return out;
}

// Reads a "[virt-viewer]" connection file. The reason given on failure
// names what is wrong, never a value: GKeyFile's own messages quote the
// offending line, which may be the password's, so they are not passed on.
bool parseConnectionText(const char* text, Target& out, const char*& why) {
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  bool ok = false;
  if (!g_key_file_load_from_data(file, text, static_cast<gsize>(-1), G_KEY_FILE_NONE, &error)) {
    why = "the connection text is not a valid key file";
  } else if (!g_key_file_has_group(file, "virt-viewer")) {
    why = "the connection text has no [virt-viewer] group";
  } else {
    bool hasType = false;
    const std::string type = readKey(file, "type", &hasType);
    out.host = readKey(file, "host");
    // One of the two ports is enough, but each one given has to be valid: a good port beside a bad
    // tls-port still fails.
    out.port = readKey(file, "port");
    out.tlsPort = readKey(file, "tls-port");
    out.password = readKey(file, "password", &out.hasPassword);
    out.proxy = readKey(file, "proxy");
    out.ca = readKey(file, "ca");
    out.hostSubject = readKey(file, "host-subject");
    // A file without a type is accepted; only one that names another type is refused.
    if (hasType && type != "spice") {
      why = "the connection text is not for SPICE";
    } else if (out.host.empty()) {
      why = "the connection text names no host";
    } else if (out.port.empty() && out.tlsPort.empty()) {
      why = "the connection text names no port";
    } else if ((!out.port.empty() && !isPortNumber(out.port)) ||
               (!out.tlsPort.empty() && !isPortNumber(out.tlsPort))) {
      why = "the connection text has a port that is not a port number";
    } else {
      ok = true;
    }
  }
  if (error) g_error_free(error);
  g_key_file_free(file);
  return ok;
}

std::string addressOf(SpiceSession* session) {
  gchar *host = nullptr, *port = nullptr, *tls = nullptr;
  // Host and ports are read back from the session, so a password inside a uri does not get into
  // the result. Host vm1 with port 5900 and tls-port 5901 ends as vm1:5900?tls-port=5901; with no
  // plain port it ends as vm1?tls-port=5901.
  g_object_get(session, "host", &host, "port", &port, "tls-port", &tls, nullptr);
  std::string url = std::string("spice://") + (host ? host : "");
  if (port && *port) url += std::string(":") + port;
  if (tls && *tls) url += std::string("?tls-port=") + tls;
  g_free(host);
  g_free(port);
  g_free(tls);
  return url;
}

gboolean onDeadline(gpointer data) {
  auto* in = static_cast<Instance*>(data);
  // Returning G_SOURCE_REMOVE ends this source, so its id is cleared first; otherwise teardown or
  // connectSession would try to remove an id that is gone.
  in->deadline = 0;
  if (in->link == Link::Connecting) {
    g_message("SPICE connection refused: no answer within %u ms", kConnectTimeoutMs);
    setLink(in, Link::Failed);
  }
  return G_SOURCE_REMOVE;
}

// Connects a fresh session that configure() has set up, and waits for the
// main channel to open or fail. Answers 1 when it is up.
int32_t connectSession(Instance* in, const std::function<bool(SpiceSession*)>& configure) {
  bool started = false;
  runOnOwner(in, [&] {
    // The session pointer decides, not the link: a session whose link has gone to Closed still
    // occupies the instance until it is disconnected. A failed attempt is torn down, so another
    // can follow.
    if (in->session) {
      g_message("SPICE connection refused: the instance is connected already");
      return;
    }
    in->session = spice_session_new();
    g_object_set(in->session, "enable-usbredir", TRUE, "enable-audio", FALSE, nullptr);
    if (!configure(in->session)) {
      teardown(in);
      return;
    }
    g_signal_connect(in->session, "channel-new", G_CALLBACK(onChannelNew), in);
    g_signal_connect(in->session, "channel-destroy", G_CALLBACK(onChannelDestroy), in);
    GError* error = nullptr;
    in->manager = spice_usb_device_manager_get(in->session, &error);
    // A missing manager is not fatal: the session still serves keys and pointer, deviceCall
    // answers 0 because findDevice finds nothing, and the status lists no devices.
    if (!in->manager) {
      g_message("no USB devices can be redirected: %s", error ? error->message : "no device manager");
    }
    if (error) g_error_free(error);
    in->url = addressOf(in->session);
    // Set before the session starts, because onMainEvent ignores an opening unless the link is
    // Connecting.
    setLink(in, Link::Connecting);
    in->deadline = g_timeout_add(kConnectTimeoutMs, onDeadline, in);
    if (!spice_session_connect(in->session)) {
      g_message("SPICE connection refused: the session cannot start");
      // There is no early return: started is still set, the wait below ends at once and the common
      // exit tears the session down.
      setLink(in, Link::Failed);
    }
    started = true;
  });
  if (!started) return 0;
  waitFor(in, in->signal, [&] { return in->link != Link::Connecting; });
  bool up = false;
  // The link is read again on the owner thread, since it may have moved on after the wait ended.
  // Whatever is not Up is torn down.
  runOnOwner(in, [&] {
    if (in->deadline) {
      g_source_remove(in->deadline);
      in->deadline = 0;
    }
    up = in->link == Link::Up;
    if (!up) teardown(in);
  });
  return up ? 1 : 0;
}

// ---- USB devices ----------------------------------------------------------

struct DeviceFacts {
  std::string id;
  std::string description;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
};

// What spice-client-glib tells of a device through its description format:
// manufacturer, product, "[vvvv:pppp]", bus and address.
DeviceFacts factsOf(SpiceUsbDevice* device) {
  DeviceFacts facts;
  gchar* parts = spice_usb_device_get_description(device, "%1$s\x1f%2$s\x1f%3$s\x1f%4$d\x1f%5$d");
  gchar** fields = g_strsplit(parts ? parts : "", "\x1f", -1);
  const guint n = g_strv_length(fields);
  // Fields are counted from the end because the manufacturer or product text could hold the
  // separator itself: with one extra separator n is 6, yet the last three fields are still the
  // ids, bus and address.
  if (n >= 5) {
    const char* ids = fields[n - 3];
    unsigned vendor = 0, product = 0;
    if (std::sscanf(ids, "[%x:%x]", &vendor, &product) == 2) {
      facts.vendorId = static_cast<uint16_t>(vendor);
      facts.productId = static_cast<uint16_t>(product);
    }
    // Bus 1 and address 4 give "1-4". The id says where the device is attached, so two devices of
    // the same model still differ.
    facts.id = std::string(fields[n - 2]) + "-" + fields[n - 1];
  }
  g_strfreev(fields);
  g_free(parts);
  gchar* description = spice_usb_device_get_description(device, nullptr);
  if (description) facts.description = description;
  g_free(description);
  return facts;
}

// The device with this id, with a reference the caller drops.
SpiceUsbDevice* findDevice(Instance* in, const char* id) {
  if (!in->manager || !id) return nullptr;
  GPtrArray* devices = spice_usb_device_manager_get_devices(in->manager);
  SpiceUsbDevice* found = nullptr;
  for (guint i = 0; devices && i < devices->len && !found; ++i) {
    auto* device = static_cast<SpiceUsbDevice*>(g_ptr_array_index(devices, i));
    // The array's hold on the device may end with the unref below, so the match is copied first;
    // deviceCall gives the copy back with g_boxed_free.
    if (factsOf(device).id == id) found = static_cast<SpiceUsbDevice*>(g_boxed_copy(SPICE_TYPE_USB_DEVICE, device));
  }
  if (devices) g_ptr_array_unref(devices);
  return found;
}

// One connect or disconnect request, shared by the waiting caller, the library's callback and the
// timer. Whichever lets go last releases the cancellable.
struct DeviceOp {
  Signal signal;
  bool finished = false;
  bool ok = false;
  GCancellable* cancellable = g_cancellable_new();
  ~DeviceOp() { g_object_unref(cancellable); }
};

void finishOp(const std::shared_ptr<DeviceOp>& op, bool ok) {
  {
    std::lock_guard lock(op->signal.mutex);
    // The callback and the timer can both report; the first decides ok and the later one changes
    // nothing.
    if (op->finished) return;
    op->finished = true;
    op->ok = ok;
  }
  op->signal.changed.notify_all();
}

int32_t deviceCall(Instance* in, const char* id, bool connect) {
  auto op = std::make_shared<DeviceOp>();
  guint timer = 0;
  runOnOwner(in, [&] {
    SpiceUsbDevice* device = findDevice(in, id);
    if (!device) {
      finishOp(op, false);
      return;
    }
    // A device already in the wanted state, connected or not, counts as success without asking the
    // library.
    if (spice_usb_device_manager_is_device_connected(in->manager, device) == connect) {
      g_boxed_free(SPICE_TYPE_USB_DEVICE, device);
      finishOp(op, true);
      return;
    }
    // The callback gets a reference of its own on the heap: after a time-out deviceCall returns
    // while the library may still report, and op must exist then. The callback deletes the box.
    auto* box = new std::shared_ptr<DeviceOp>(op);
    // The unary plus turns each lambda into a plain function pointer, which gives both arms of the
    // choice one type and the library a callback it can take.
    auto done = connect ? +[](GObject* source, GAsyncResult* result, gpointer data) {
      std::unique_ptr<std::shared_ptr<DeviceOp>> box(static_cast<std::shared_ptr<DeviceOp>*>(data));
      GError* error = nullptr;
      const bool ok = spice_usb_device_manager_connect_device_finish(SPICE_USB_DEVICE_MANAGER(source), result, &error);
      if (error) {
        g_message("USB device not redirected: %s", error->message);
        g_error_free(error);
      }
      finishOp(*box, ok);
    }
                        : +[](GObject* source, GAsyncResult* result, gpointer data) {
                            std::unique_ptr<std::shared_ptr<DeviceOp>> box(
                                static_cast<std::shared_ptr<DeviceOp>*>(data));
                            GError* error = nullptr;
                            const bool ok = spice_usb_device_manager_disconnect_device_finish(
                                SPICE_USB_DEVICE_MANAGER(source), result, &error);
                            if (error) {
                              g_message("USB device not released: %s", error->message);
                              g_error_free(error);
                            }
                            finishOp(*box, ok);
                          };
    if (connect) {
      spice_usb_device_manager_connect_device_async(in->manager, device, op->cancellable, done, box);
    } else {
      spice_usb_device_manager_disconnect_device_async(in->manager, device, op->cancellable, done, box);
    }
    g_boxed_free(SPICE_TYPE_USB_DEVICE, device);
    timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kDeviceTimeoutMs,
        [](gpointer data) -> gboolean {
          auto& o = *static_cast<std::shared_ptr<DeviceOp>*>(data);
          g_cancellable_cancel(o->cancellable);
          // Cancelling alone would leave the caller waiting for the library to report. Finishing
          // here ends the wait now, and a callback that comes later finds finished set.
          finishOp(o, false);
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<DeviceOp>(op), [](gpointer data) { delete static_cast<std::shared_ptr<DeviceOp>*>(data); });
  });
  waitFor(in, op->signal, [&] { return op->finished; });
  if (timer) runOnOwner(in, [&] { g_source_remove(timer); });
  // ok is written on the owner thread, so a caller on another thread reads it under the same
  // mutex.
  std::lock_guard lock(op->signal.mutex);
  return op->ok ? 1 : 0;
}

// ---- keys -------------------------------------------------------------------

// The inputs channel of spice-client-glib takes a set-1 make code, with an
// extended key's 0xe0 prefix dropped and 0x100 set. Callers may write an
// extended key that way or as the two bytes in one number (0xe048 for Up);
// anything else (a Pause sequence, a stray high byte, 0) is no key.
guint channelScancode(uint32_t code) {
  // 0xe048 matches on its upper bytes, keeps the low byte 0x48 and gains 0x100, giving 0x148.
  if ((code & 0xffffff00u) == 0xe000u && (code & 0xffu) != 0) return 0x100u | (code & 0xffu);
  if (code >= 0x100u && code <= 0x1ffu && (code & 0xffu) != 0) return code;
  // A plain make code such as 0x1e passes unchanged. Its release form 0x9e is refused, since press
  // and release are separate calls here.
  if (code > 0 && code < 0x80u) return code;
  return 0;
}

template <class F>
void withInputs(Instance* in, F&& fn) {
  if (!in) return;
  // Input is dropped silently while no inputs channel is open. The call returns only after this
  // has run, so events sent one after another from one thread keep their order.
  runOnOwner(in, [&] {
    if (in->inputs && in->inputsOpen) fn(in->inputs);
  });
}

void freeDevice(gpointer data) {
  auto* device = static_cast<SpiceUsbredirDevice*>(data);
  g_free(device->id);
  g_free(device->description);
  g_free(device);
}

}  // namespace

// ---- the exported table -------------------------------------------------------

EXPORT void* spice_usbredir_new(void) {
  auto* in = new (std::nothrow) Instance;
  if (!in) return nullptr;
  // The creating thread stays the owner for good, so it has to be the one that runs the default
  // main context.
  in->owner = g_thread_self();
  return in;
}

EXPORT void spice_usbredir_free(void* instance) {
  auto* in = static_cast<Instance*>(instance);
  if (!in) return;
  // The handlers and the deadline are gone before the delete. The delete follows at once on the
  // calling thread, so no other call on this instance may still be in progress.
  runOnOwner(in, [&] { teardown(in); });
  delete in;
}

// Answers 1 once the main channel is open and 0 on failure. The reason goes to the log only, and
// slot is left untouched.
EXPORT int32_t spice_usbredir_connect_vv_content(void* instance, const char* content, void** slot) {
  (void)slot;
  auto* in = static_cast<Instance*>(instance);
  if (!in || !content) return 0;
  Target target;
  const char* why = nullptr;
  if (!parseConnectionText(content, target, why)) {
    g_message("SPICE connection refused: %s", why);
    return 0;
  }
  const int32_t result = connectSession(in, [&](SpiceSession* session) {
    g_object_set(session, "host", target.host.c_str(), nullptr);
    if (!target.port.empty()) g_object_set(session, "port", target.port.c_str(), nullptr);
    if (!target.tlsPort.empty()) g_object_set(session, "tls-port", target.tlsPort.c_str(), nullptr);
    if (target.hasPassword) g_object_set(session, "password", target.password.c_str(), nullptr);
    if (!target.proxy.empty()) g_object_set(session, "proxy", target.proxy.c_str(), nullptr);
    if (!target.hostSubject.empty()) g_object_set(session, "cert-subject", target.hostSubject.c_str(), nullptr);
    if (!target.ca.empty()) {
      GByteArray* ca = g_byte_array_new();
      g_byte_array_append(ca, reinterpret_cast<const guint8*>(target.ca.data()), target.ca.size());
      g_object_set(session, "ca", ca, nullptr);
      g_byte_array_unref(ca);
    }
    return true;
  });
  std::fill(target.password.begin(), target.password.end(), '\0');
  return result;
}

EXPORT int32_t spice_usbredir_connect_uri(void* instance, const char* uri, void** slot) {
  (void)slot;
  auto* in = static_cast<Instance*>(instance);
  if (!in || !uri || !g_str_has_prefix(uri, "spice://")) return 0;
  return connectSession(in, [&](SpiceSession* session) {
    g_object_set(session, "uri", uri, nullptr);
    gchar* host = nullptr;
    // Setting the uri reports no error to us, so the host is read back to see whether the library
    // found one in it.
    g_object_get(session, "host", &host, nullptr);
    const bool ok = host && *host;
    g_free(host);
    if (!ok) g_message("SPICE connection refused: the address names no host");
    return ok;
  });
}

EXPORT void spice_usbredir_disconnect(void* instance) {
  auto* in = static_cast<Instance*>(instance);
  if (!in) return;
  runOnOwner(in, [&] { teardown(in); });
}

EXPORT int32_t spice_usbredir_is_connected(void* instance) {
  auto* in = static_cast<Instance*>(instance);
  if (!in) return 0;
  int32_t up = 0;
  runOnOwner(in, [&] { up = in->link == Link::Up ? 1 : 0; });
  return up;
}

EXPORT int32_t spice_usbredir_connect_device(void* instance, const char* id, void** slot) {
  (void)slot;
  auto* in = static_cast<Instance*>(instance);
  if (!in || !id) return 0;
  return deviceCall(in, id, true);
}

EXPORT int32_t spice_usbredir_disconnect_device(void* instance, const char* id, void** slot) {
  (void)slot;
  auto* in = static_cast<Instance*>(instance);
  if (!in || !id) return 0;
  return deviceCall(in, id, false);
}

EXPORT SpiceUsbredirStatus* spice_usbredir_get_status(void* instance) {
  auto* in = static_cast<Instance*>(instance);
  if (!in) return nullptr;
  SpiceUsbredirStatus* status = nullptr;
  runOnOwner(in, [&] {
    // Null means there is no session; a session whose link has closed still gives a record, with
    // connected 0.
    if (!in->session) return;
    status = g_new0(SpiceUsbredirStatus, 1);
    status->connected = in->link == Link::Up ? 1 : 0;
    status->url = in->url.empty() ? nullptr : g_strdup(in->url.c_str());
    GList* channels = spice_session_get_channels(in->session);
    for (GList* c = channels; c; c = c->next)
      if (SPICE_IS_USBREDIR_CHANNEL(c->data)) ++status->max_channels;
    g_list_free(channels);
    // This value stands when there is no manager to ask: every usbredir channel then counts as
    // free.
    status->available_channels = status->max_channels;
    if (!in->manager) return;
    gint freeChannels = 0;
    g_object_get(in->manager, "free-channels", &freeChannels, nullptr);
    // Keeps the figure within the channels counted above: with 4 of them, 5 becomes 4 and -1
    // becomes 0. max_channels is a count from zero, so the bounds are in the order std::clamp
    // needs.
    status->available_channels = std::clamp(freeChannels, 0, status->max_channels);
    GPtrArray* devices = spice_usb_device_manager_get_devices(in->manager);
    for (guint i = 0; devices && i < devices->len; ++i) {
      auto* device = static_cast<SpiceUsbDevice*>(g_ptr_array_index(devices, i));
      const DeviceFacts facts = factsOf(device);
      auto* record = g_new0(SpiceUsbredirDevice, 1);
      record->id = g_strdup(facts.id.c_str());
      record->vendor_id = facts.vendorId;
      record->product_id = facts.productId;
      record->description = facts.description.empty() ? nullptr : g_strdup(facts.description.c_str());
      record->connected = spice_usb_device_manager_is_device_connected(in->manager, device) ? 1 : 0;
      ++status->total_devices;
      if (record->connected) ++status->connected_devices;
      // Prepending, with one reversal at the end, keeps the manager's order without walking the
      // list for each device.
      status->devices = g_list_prepend(status->devices, record);
    }
    status->devices = g_list_reverse(status->devices);
    if (devices) g_ptr_array_unref(devices);
  });
  return status;
}

EXPORT void spice_usbredir_status_free(SpiceUsbredirStatus* status) {
  if (!status) return;
  g_free(status->url);
  g_list_free_full(status->devices, freeDevice);
  g_free(status);
}

EXPORT int32_t spice_usbredir_inputs_available(void* instance) {
  auto* in = static_cast<Instance*>(instance);
  if (!in) return 0;
  int32_t available = 0;
  runOnOwner(in, [&] { available = in->inputs && in->inputsOpen ? 1 : 0; });
  return available;
}

EXPORT void spice_usbredir_key_press(void* instance, uint32_t scancode) {
  const guint code = channelScancode(scancode);
  if (!code) return;
  withInputs(static_cast<Instance*>(instance),
             [&](SpiceInputsChannel* inputs) { spice_inputs_channel_key_press(inputs, code); });
}

EXPORT void spice_usbredir_key_release(void* instance, uint32_t scancode) {
  const guint code = channelScancode(scancode);
  if (!code) return;
  withInputs(static_cast<Instance*>(instance),
             [&](SpiceInputsChannel* inputs) { spice_inputs_channel_key_release(inputs, code); });
}

EXPORT void spice_usbredir_key_click(void* instance, uint32_t scancode) {
  const guint code = channelScancode(scancode);
  if (!code) return;
  withInputs(static_cast<Instance*>(instance),
             [&](SpiceInputsChannel* inputs) { spice_inputs_channel_key_press_and_release(inputs, code); });
}

EXPORT void spice_usbredir_mouse_motion(void* instance, int32_t dx, int32_t dy, int32_t buttons) {
  // dx and dy are relative steps, unlike the absolute x and y of spice_usbredir_mouse_position;
  // buttons reaches the library unchanged as its mask of held buttons.
  withInputs(static_cast<Instance*>(instance),
             [&](SpiceInputsChannel* inputs) { spice_inputs_channel_motion(inputs, dx, dy, buttons); });
}

EXPORT void spice_usbredir_mouse_position(void* instance, int32_t x, int32_t y, int32_t display, int32_t buttons) {
  withInputs(static_cast<Instance*>(instance),
             [&](SpiceInputsChannel* inputs) { spice_inputs_channel_position(inputs, x, y, display, buttons); });
}

EXPORT void spice_usbredir_button_press(void* instance, int32_t button, int32_t buttons) {
  withInputs(static_cast<Instance*>(instance),
             [&](SpiceInputsChannel* inputs) { spice_inputs_channel_button_press(inputs, button, buttons); });
}

EXPORT void spice_usbredir_button_release(void* instance, int32_t button, int32_t buttons) {
  withInputs(static_cast<Instance*>(instance),
             [&](SpiceInputsChannel* inputs) { spice_inputs_channel_button_release(inputs, button, buttons); });
}

EXPORT void spice_usbredir_set_key_locks(void* instance, uint32_t locks) {
  // locks is one mask for the lock keys together, so a clear bit asks for that lock to be off.
  withInputs(static_cast<Instance*>(instance),
             [&](SpiceInputsChannel* inputs) { spice_inputs_channel_set_key_locks(inputs, locks); });
}
