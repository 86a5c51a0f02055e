/* A stand-in for the Sentry Native SDK: exports the functions velmora
 * resolves and writes one line per call to "<its own path>.calls", so a test
 * can read what it was asked after the library is gone. Once started with a
 * DSN on 127.0.0.1 it also does what the SDK's crash handler does for the
 * program: a crash signal posts one envelope (a fatal event with the release,
 * user and tags it was given) to that collector before the process dies.
 * It never sends anywhere else. Variants:
 *   FAKE_SENTRY_WITHOUT_WAIT_FOR_UPLOAD  lacks sentry_options_set_crashpad_wait_for_upload
 *   FAKE_SENTRY_INIT_STATUS=n            sentry_init answers n (default 0)
 *   FAKE_SENTRY_NO_OPTIONS               sentry_options_new answers NULL */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef FAKE_SENTRY_INIT_STATUS
/* Zero means success, and only then does sentry_init install the crash handler. */
#define FAKE_SENTRY_INIT_STATUS 0
#endif

#define EXPORT __attribute__((visibility("default")))

typedef struct {
  uint64_t bits;
} sentry_value_t;

/* Only its address matters: it is the one options handle given out, and options_name recognises it
   by comparing pointers. */
static int options_object;
static const uint64_t user_value_bits = 0x5553455256414cull; /* "USERVAL" */

static void record(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* What the crash upload needs, composed ahead of time: a signal handler may
 * only copy bytes and make system calls. */
static struct {
  /* Zero until take_dsn accepts a DSN. While it is zero, a crash sends nothing and the process
     just dies of its signal. */
  int have_collector;
  struct sockaddr_in collector;
  char dsn[1024];
  char request_line[512]; /* "POST /api/<project>/envelope/ HTTP/1.1\r\n...X-Sentry-Auth...\r\n" */
  char release[256];
  char dist[128];
  char environment[128];
  char user_id[256];
  char tags[4096]; /* ,"key":"value" pairs */
  /* The body is kept in two halves because the signal's name, which goes between them, is the one
     part unknown until the crash. */
  char before_signal[8192];
  char after_signal[256];
  int installed;
  /* The actions found at installation, in the order of crash_signals, so that removal can put each
     one back. */
  struct sigaction previous[5];
} upload;

static const int crash_signals[5] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
/* Static, so the handler needs neither the heap nor a large stack. The request line, the length
   header and both halves of the body stay under about 9,100 bytes even when their buffers are
   full, so the whole request fits. */
static char crash_buffer[16384];

/* Finds the library's own path from the address of this function, so each copy of the library
   writes its own log. The file is opened for appending and closed on every call, which keeps the
   lines already written when the library is unloaded or the process dies. If the path or file
   can't be had, the call goes unrecorded. */
static void record(const char* format, ...) {
  Dl_info info;
  if (dladdr((void*)&record, &info) == 0 || info.dli_fname == NULL) return;
  char path[4096];
  snprintf(path, sizeof path, "%s.calls", info.dli_fname);
  FILE* file = fopen(path, "a");
  if (file == NULL) return;
  va_list arguments;
  va_start(arguments, format);
  vfprintf(file, format, arguments);
  va_end(arguments);
  fputc('\n', file);
  fclose(file);
}

static const char* options_name(void* options) { return options == &options_object ? "options" : "UNKNOWN-OPTIONS"; }

static void utf16_to_utf8(const uint16_t* wide, char* out, size_t size) {
  size_t used = 0;
  /* Stops while four bytes and the terminator still fit, so a character is never cut in the
     middle. */
  for (; *wide != 0 && used + 4 < size; ++wide) {
    uint32_t scalar = *wide;
    /* Joins a surrogate pair into one scalar: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
       0x1F600, written below as F0 9F 98 80. Reading wide[1] stays inside the text, because
       wide[0] is not the terminator. */
    if (scalar >= 0xD800 && scalar < 0xDC00 && wide[1] >= 0xDC00 && wide[1] < 0xE000) {
      scalar = 0x10000 + ((scalar - 0xD800) << 10) + (wide[1] - 0xDC00);
      ++wide;
    }
    if (scalar < 0x80) {
      out[used++] = (char)scalar;
    } else if (scalar < 0x800) {
      out[used++] = (char)(0xC0 | (scalar >> 6));
      out[used++] = (char)(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
      out[used++] = (char)(0xE0 | (scalar >> 12));
      out[used++] = (char)(0x80 | ((scalar >> 6) & 0x3F));
      out[used++] = (char)(0x80 | (scalar & 0x3F));
    } else {
      out[used++] = (char)(0xF0 | (scalar >> 18));
      out[used++] = (char)(0x80 | ((scalar >> 12) & 0x3F));
      out[used++] = (char)(0x80 | ((scalar >> 6) & 0x3F));
      out[used++] = (char)(0x80 | (scalar & 0x3F));
    }
  }
  out[used] = 0;
}

/* JSON string content of `value`, cut to fit. */
static void json_text(char* out, size_t size, const char* value) {
  size_t used = 0;
  for (; value != NULL && *value != 0 && used + 7 < size; ++value) {
    unsigned char c = (unsigned char)*value;
    if (c == '"' || c == '\\') {
      out[used++] = '\\';
      out[used++] = (char)c;
    } else if (c < 0x20) {
      used += (size_t)snprintf(out + used, size - used, "\\u%04x", c);
    } else {
      out[used++] = (char)c;
    }
  }
  out[used] = 0;
}

/* "http://<key>@127.0.0.1:<port>/<project>"; anything else leaves no collector. */
static void take_dsn(const char* dsn) {
  /* Cleared first, so a DSN that is refused also drops the collector of an earlier one. */
  upload.have_collector = 0;
  if (dsn == NULL) return;
  char key[128], project[64];
  unsigned port = 0;
  /* The loopback address is part of the pattern, so a DSN for any other host fails to match. The
     field widths leave room for the terminators, and the port is checked because %u accepts
     numbers beyond 65535. */
  if (sscanf(dsn, "http://%127[^@]@127.0.0.1:%u/%63[0-9]", key, &port, project) != 3 || port == 0 || port > 65535) {
    return;
  }
  json_text(upload.dsn, sizeof upload.dsn, dsn);
  memset(&upload.collector, 0, sizeof upload.collector);
  upload.collector.sin_family = AF_INET;
  upload.collector.sin_port = htons((uint16_t)port);
  upload.collector.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  /* Ends after the last fixed header without the blank line. The handler adds Content-Length,
     known only at the crash, and then closes the headers. */
  snprintf(upload.request_line, sizeof upload.request_line,
           "POST /api/%s/envelope/ HTTP/1.1\r\nHost: 127.0.0.1:%u\r\nContent-Type: application/x-sentry-envelope\r\n"
           "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=fake-sentry-native/1, sentry_key=%s\r\n"
           "Connection: close\r\n",
           project, port, key);
  upload.have_collector = 1;
}

/* Does the formatting that a signal handler may not do. It runs at installation and again after
   each change of user or tag, so the handler finds finished text. The first half stops inside the
   open quotes of the exception's type, where the signal's name goes. */
static void compose_event(void) {
  char user[300];
  /* Without an id the user member is left out altogether; its leading comma is part of the
     inserted text. */
  if (upload.user_id[0] != 0) {
    snprintf(user, sizeof user, ",\"user\":{\"id\":\"%s\"}", upload.user_id);
  } else {
    user[0] = 0;
  }
  snprintf(upload.before_signal, sizeof upload.before_signal,
           "{\"event_id\":\"fa4e5e0000000000000000000000c0de\",\"dsn\":\"%s\"}\n{\"type\":\"event\"}\n"
           "{\"event_id\":\"fa4e5e0000000000000000000000c0de\",\"level\":\"fatal\",\"platform\":\"native\","
           "\"release\":\"%s\",\"dist\":\"%s\",\"environment\":\"%s\"%s,\"tags\":{\"fake\":\"sdk\"%s},"
           "\"exception\":{\"values\":[{\"type\":\"",
           upload.dsn, upload.release, upload.dist, upload.environment, user, upload.tags);
  snprintf(upload.after_signal, sizeof upload.after_signal,
           "\",\"mechanism\":{\"type\":\"signalhandler\",\"handled\":false}}]}}\n");
}

/* Returns the new length and writes no terminator, since the buffer is sent by length. Text that
   does not fit is cut. */
static size_t append(size_t used, const char* text) {
  while (*text != 0 && used + 1 < sizeof crash_buffer) crash_buffer[used++] = *text++;
  return used;
}

static const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    /* Stands for SIGABRT, the only one left of the five signals the handler is installed for. */
    default: return "SIGABRT";
  }
}

/* Only async-signal-safe calls from here on. */
static void on_crash(int signal_number) {
  if (upload.have_collector) {
    char body_length[24];
    size_t body = 0;
    {
      /* The body goes after the headers; measure it first. */
      const char* parts[3] = {upload.before_signal, signal_name(signal_number), upload.after_signal};
      for (int i = 0; i < 3; ++i) {
        for (const char* c = parts[i]; *c != 0; ++c) ++body;
      }
    }
    char digits[24];
    int count = 0;
    size_t rest = body;
    /* Digits come out last first: 305 is stored as 5, 0, 3 and turned round by the loop below.
       Formatting by hand avoids snprintf, which is not async-signal-safe. */
    do {
      digits[count++] = (char)('0' + rest % 10);
      rest /= 10;
    } while (rest > 0 && count < 23);
    for (int i = 0; i < count; ++i) body_length[i] = digits[count - 1 - i];
    body_length[count] = 0;
    size_t used = append(0, upload.request_line);
    used = append(used, "Content-Length: ");
    used = append(used, body_length);
    used = append(used, "\r\n\r\n");
    used = append(used, upload.before_signal);
    used = append(used, signal_name(signal_number));
    used = append(used, upload.after_signal);
    int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (socket_fd >= 0) {
      /* Two seconds per blocking call, so a collector that stops responding can't keep the
         crashing process alive for ever. */
      struct timeval limit = {2, 0};
      setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      setsockopt(socket_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      if (connect(socket_fd, (const struct sockaddr*)&upload.collector, sizeof upload.collector) == 0) {
        size_t sent = 0;
        while (sent < used) {
          /* MSG_NOSIGNAL turns a closed connection into an error return, where SIGPIPE would end
             the process with a different signal. A send may take only part of the bytes, hence the
             loop. */
          ssize_t wrote = send(socket_fd, crash_buffer + sent, used - sent, MSG_NOSIGNAL);
          if (wrote <= 0) break;
          sent += (size_t)wrote;
        }
        /* Wait for the answer, so the report is in before the process goes. */
        char answer[512];
        /* The request asks for "Connection: close", so the loop ends when the collector closes the
           connection, or at the receive timeout. */
        while (recv(socket_fd, answer, sizeof answer, 0) > 0) {
        }
      }
      close(socket_fd);
    }
  }
  /* SA_RESETHAND put the default action back: die of the same signal. */
  raise(signal_number);
}

static void install_crash_handler(void) {
  /* A second installation would save on_crash itself as the previous action, and removal would
     then put it back. */
  if (upload.installed) return;
  /* Must come before sigaction, so that a crash straight after installation finds the text ready. */
  compose_event();
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_crash;
  /* SA_NODEFER leaves the signal unblocked inside the handler, so the closing raise takes effect
     at once. With SA_RESETHAND, a second fault of the same kind in the handler ends the process
     and does not start the handler again. */
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 5; ++i) sigaction(crash_signals[i], &action, &upload.previous[i]);
  upload.installed = 1;
}

/* Must run before the library is unloaded, or the signals would still point at code that is no
   longer mapped. */
static void remove_crash_handler(void) {
  if (!upload.installed) return;
  for (int i = 0; i < 5; ++i) sigaction(crash_signals[i], &upload.previous[i], NULL);
  upload.installed = 0;
}

EXPORT void* sentry_options_new(void) {
  record("sentry_options_new");
#ifdef FAKE_SENTRY_NO_OPTIONS
  return NULL;
#else
  return &options_object;
#endif
}

/* Defines one exported setter that records the call and then runs `keep`, an expression that uses
   the setter's own `value` parameter. In the record, #name becomes the function's name. */
#define TEXT_OPTION(name, keep)                                             \
  EXPORT void name(void* options, const char* value) {                      \
    record(#name " %s %s", options_name(options), value ? value : "(null)"); \
    keep;                                                                   \
  }
TEXT_OPTION(sentry_options_set_dsn, take_dsn(value))
TEXT_OPTION(sentry_options_set_release, json_text(upload.release, sizeof upload.release, value))
TEXT_OPTION(sentry_options_set_dist, json_text(upload.dist, sizeof upload.dist, value))
TEXT_OPTION(sentry_options_set_environment, json_text(upload.environment, sizeof upload.environment, value))

#define WIDE_OPTION(name)                                      \
  EXPORT void name(void* options, const uint16_t* value) {     \
    char text[4096];                                           \
    utf16_to_utf8(value, text, sizeof text);                   \
    record(#name " %s %s", options_name(options), text);       \
  }
WIDE_OPTION(sentry_options_set_database_pathw)
WIDE_OPTION(sentry_options_set_handler_pathw)

EXPORT void sentry_options_set_auto_session_tracking(void* options, int value) {
  record("sentry_options_set_auto_session_tracking %s %d", options_name(options), value);
}

#ifndef FAKE_SENTRY_WITHOUT_WAIT_FOR_UPLOAD
EXPORT void sentry_options_set_crashpad_wait_for_upload(void* options, int value) {
  record("sentry_options_set_crashpad_wait_for_upload %s %d", options_name(options), value);
}
#endif

EXPORT void sentry_options_set_shutdown_timeout(void* options, uint64_t value) {
  record("sentry_options_set_shutdown_timeout %s %llu", options_name(options), (unsigned long long)value);
}

/* The options must be set before this call: their setters only store text, and the event is
   composed here. With a nonzero status no handler is installed, so crashes go unreported. */
EXPORT int sentry_init(void* options) {
  record("sentry_init %s", options_name(options));
  if (FAKE_SENTRY_INIT_STATUS == 0) install_crash_handler();
  return FAKE_SENTRY_INIT_STATUS;
}

/* Stores the id at once, outside the returned handle, which has the same bits for every user. An
   event already composed keeps its old user until sentry_set_user or sentry_set_tag composes it
   again. */
EXPORT sentry_value_t sentry_value_new_user(const char* id, const char* username, const char* email,
                                            const char* ip_address) {
  record("sentry_value_new_user %s %s %s %s", id ? id : "(null)", username ? username : "(null)",
         email ? email : "(null)", ip_address ? ip_address : "(null)");
  json_text(upload.user_id, sizeof upload.user_id, id);
  sentry_value_t value = {user_value_bits};
  return value;
}

EXPORT void sentry_set_user(sentry_value_t user) {
  record("sentry_set_user %s", user.bits == user_value_bits ? "user-value" : "UNKNOWN-VALUE");
  if (upload.installed) compose_event();
}

/* Appends a pair such as ,"surface":"app" to the stored text. The leading comma always fits,
   because compose_event puts these pairs after a fixed first tag. Tags set before sentry_init are
   picked up when it composes the event. */
EXPORT void sentry_set_tag(const char* key, const char* value) {
  record("sentry_set_tag %s %s", key, value);
  char key_text[128], value_text[512];
  json_text(key_text, sizeof key_text, key);
  json_text(value_text, sizeof value_text, value);
  const size_t used = strlen(upload.tags);
  snprintf(upload.tags + used, sizeof upload.tags - used, ",\"%s\":\"%s\"", key_text, value_text);
  if (upload.installed) compose_event();
}

/* Puts the previous signal actions back, so a crash after this is not reported. Calling it without
   a handler installed changes nothing but the record. */
EXPORT int sentry_close(void) {
  record("sentry_close");
  remove_crash_handler();
  return 0;
}

/* Runs when the library is unloaded or the process exits normally, but not when a signal kills it,
   so the last line of the record tells these endings apart. */
__attribute__((destructor)) static void unloaded(void) { record("unloaded"); }
