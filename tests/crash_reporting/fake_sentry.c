/* A stand-in for the Sentry Native SDK: exports the functions velmora
 * resolves and writes one line per call to "<its own path>.calls", so a test
 * can read what it was asked after the library is gone. Variants:
 *   FAKE_SENTRY_WITHOUT_WAIT_FOR_UPLOAD  lacks sentry_options_set_crashpad_wait_for_upload
 *   FAKE_SENTRY_INIT_STATUS=n            sentry_init answers n (default 0)
 *   FAKE_SENTRY_NO_OPTIONS               sentry_options_new answers NULL */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef FAKE_SENTRY_INIT_STATUS
#define FAKE_SENTRY_INIT_STATUS 0
#endif

#define EXPORT __attribute__((visibility("default")))

typedef struct {
  uint64_t bits;
} sentry_value_t;

static int options_object;
static const uint64_t user_value_bits = 0x5553455256414cull; /* "USERVAL" */

static void record(const char* format, ...) __attribute__((format(printf, 1, 2)));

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
  for (; *wide != 0 && used + 4 < size; ++wide) {
    uint32_t scalar = *wide;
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

EXPORT void* sentry_options_new(void) {
  record("sentry_options_new");
#ifdef FAKE_SENTRY_NO_OPTIONS
  return NULL;
#else
  return &options_object;
#endif
}

#define TEXT_OPTION(name)                                                   \
  EXPORT void name(void* options, const char* value) {                      \
    record(#name " %s %s", options_name(options), value ? value : "(null)"); \
  }
TEXT_OPTION(sentry_options_set_dsn)
TEXT_OPTION(sentry_options_set_release)
TEXT_OPTION(sentry_options_set_dist)
TEXT_OPTION(sentry_options_set_environment)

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

EXPORT int sentry_init(void* options) {
  record("sentry_init %s", options_name(options));
  return FAKE_SENTRY_INIT_STATUS;
}

EXPORT sentry_value_t sentry_value_new_user(const char* id, const char* username, const char* email,
                                            const char* ip_address) {
  record("sentry_value_new_user %s %s %s %s", id ? id : "(null)", username ? username : "(null)",
         email ? email : "(null)", ip_address ? ip_address : "(null)");
  sentry_value_t value = {user_value_bits};
  return value;
}

EXPORT void sentry_set_user(sentry_value_t user) {
  record("sentry_set_user %s", user.bits == user_value_bits ? "user-value" : "UNKNOWN-VALUE");
}

EXPORT void sentry_set_tag(const char* key, const char* value) { record("sentry_set_tag %s %s", key, value); }

EXPORT int sentry_close(void) {
  record("sentry_close");
  return 0;
}

__attribute__((destructor)) static void unloaded(void) { record("unloaded"); }
